#pragma once
// DNS-SD service registration and browsing. Every report arrives on the thread that
// created the object, queued, never synchronously inside a call.
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QString>
#include <memory>
#include <optional>

namespace dnssd {

// The longest instance name label and the longest single TXT string, in bytes.
constexpr int maxLabelBytes = 63;
constexpr int maxTxtStringBytes = 255;

// text cut to at most maxBytes of UTF-8 without splitting a character.
QString truncateUtf8(const QString& text, int maxBytes);

enum class State { setup, waiting, ready, failed, cancelled };

struct Error {
    int code = 0;
    QString message;
    // The discovery service itself cannot be reached (its daemon is not running).
    bool serviceDown = false;
    // "-15: Local name collision", as log lines print it.
    QString description() const;
};

enum class Protocol { unspecified, ipv4, ipv6 };

using TxtRecord = QList<QPair<QByteArray, QByteArray>>;

// One sighting of a service: the same service seen on another interface or protocol
// is another sighting.
struct ServiceResult {
    QString name;
    QString type;
    QString domain;
    int interfaceIndex = -1;
    QString interfaceName;
    Protocol protocol = Protocol::unspecified;
    // Published by the same client that browses (this process's own registration).
    bool isOwn = false;
    // From resolving the sighting; absent when it could not be resolved.
    std::optional<TxtRecord> txt;
    QString hostName;
    QHostAddress address;
    quint16 port = 0;

    std::optional<QByteArray> txtValue(const QByteArray& key) const;
    bool sameSighting(const ServiceResult& o) const;
};

struct BrowseChange {
    enum class Kind { added, changed, removed };
    Kind kind = Kind::added;
    ServiceResult result;
};

struct ServiceInfo {
    QString name;
    QString type;
    QString domain; // empty: the default domain
    quint16 port = 0;
    TxtRecord txt;
};

// Publishes one service. After start(): waiting while the daemon cannot be reached,
// ready once the service is established (registeredName() then holds the name in use,
// which differs from the requested one after a collision), failed on an error the
// registration cannot recover from, cancelled after cancel().
class Registration : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void start() = 0;
    virtual void cancel() = 0;
    virtual QString registeredName() const = 0;

signals:
    void stateChanged(dnssd::State state, const dnssd::Error& error);
    // The name in use changed after a collision.
    void renamed(const QString& name);
};

// Watches for services of one type. ready once browsing runs; waiting while the daemon
// cannot be reached (sightings seen before are reported removed); failed, cancelled
// as for Registration.
class Browser : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void start() = 0;
    virtual void cancel() = 0;

signals:
    void stateChanged(dnssd::State state, const dnssd::Error& error);
    void resultsChanged(const QList<dnssd::BrowseChange>& changes);
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::unique_ptr<Registration> createRegistration(const ServiceInfo& info) = 0;
    virtual std::unique_ptr<Browser> createBrowser(const QString& type, const QString& domain = {}) = 0;
};

} // namespace dnssd

Q_DECLARE_METATYPE(dnssd::State)
Q_DECLARE_METATYPE(dnssd::Error)
Q_DECLARE_METATYPE(dnssd::BrowseChange)
