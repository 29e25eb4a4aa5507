#pragma once
// Another instance found on the local network, or the remote end of an accepted
// connection. Equal and hashed by userId alone.
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QMetaType>
#include <QString>

// Where a peer was found: a DNS-SD service (name, type, domain, interface), or a host
// address and port.
class LANEndpoint {
public:
    enum class Kind { none, service, hostPort };

    static LANEndpoint service(const QString& name, const QString& type, const QString& domain,
                               const QString& interfaceName);
    static LANEndpoint hostPort(const QHostAddress& host, quint16 port);

    Kind kind() const { return m_kind; }
    bool isService() const { return m_kind == Kind::service; }
    QString name() const { return m_name; }
    QString type() const { return m_type; }
    QString domain() const { return m_domain; }
    QString interfaceName() const { return m_interface; }
    QHostAddress host() const { return m_host; }
    quint16 port() const { return m_port; }

    // "talvek-abc._talvek._tcp.local.%lo", "192.168.1.4:50312", "[fe80::1%eth0]:50312".
    QString description() const;

    bool operator==(const LANEndpoint& o) const;

private:
    Kind m_kind = Kind::none;
    QString m_name, m_type, m_domain, m_interface;
    QHostAddress m_host;
    quint16 m_port = 0;
};

struct LANPeer {
    QString id;
    QString userId;
    QString serviceName;
    LANEndpoint endpoint;
    QString appVersion;
    QDateTime lastSeen;
    bool isConnected = false;

    // "LANPeer(userId: u1, service: talvek-u1, connected: true, version: 1.0)"
    QString debugDescription() const;

    bool operator==(const LANPeer& o) const { return userId == o.userId; }
};

inline size_t qHash(const LANPeer& p, size_t seed = 0) { return qHash(p.userId, seed); }

using LANPeerMap = QHash<QString, LANPeer>;

Q_DECLARE_METATYPE(LANPeer)
