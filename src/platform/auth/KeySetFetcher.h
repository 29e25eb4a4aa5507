#pragma once
// The providers' key sets (JWKS), fetched from their "jwks_uri" and kept per address for as
// long as the answer's "Cache-Control: max-age" says. A key id the cached set lacks sends one
// more fetch, and no address is fetched more often than once a minute, whatever the cause.
// Only https addresses (or http on loopback) are fetched. One class serves the client's
// embedded auth service and the server alike. Main thread only.
#include "platform/auth/AuthError.h"
#include "platform/auth/TokenVerifier.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSslConfiguration>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QNetworkAccessManager;

class KeySetFetcher : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMinIntervalSeconds = 60;
    static constexpr int kTimeoutMs = 15000;
    static constexpr qsizetype kMaxBytes = 256 * 1024;
    using Keys = QHash<QString, VerificationKey>;
    using Clock = std::function<QDateTime()>;

    explicit KeySetFetcher(QSslConfiguration ssl = QSslConfiguration::defaultConfiguration(),
                           QObject* parent = nullptr);
    ~KeySetFetcher() override;

    // The keys at `uri` for a token signed with `kid`: the cached set while it is fresh and
    // knows `kid`; otherwise a fetch, when the last one is a minute old. Fails only when no
    // set can be had at all.
    QCoro::Task<AuthResult<Keys>> keys(QString uri, QString kid);

    // How many requests went out (for the log and for tests).
    int fetchCount() const { return m_fetches; }
    void setClock(Clock clock) { m_clock = std::move(clock); }

signals:
    void fetched(const QString& uri);

private:
    struct Entry {
        Keys keys;
        bool hasKeys = false;
        QDateTime fetchedAt;  // the last attempt, successful or not
        QDateTime freshUntil;
        bool inFlight = false;
    };

    QDateTime now() const { return m_clock ? m_clock() : QDateTime::currentDateTimeUtc(); }
    QCoro::Task<> fetch(QString uri);

    QSslConfiguration m_ssl;
    QNetworkAccessManager* m_network;
    QHash<QString, Entry> m_entries;
    Clock m_clock;
    int m_fetches = 0;
};

// The policies for verifying `token`, the one the verifier will pick (the first naming the
// token's issuer) with the keys of its key set added, fetched first when it does not know
// the token's key and has a "jwks_uri". Fails when that key set cannot be had.
QCoro::Task<AuthResult<QList<IssuerPolicy>>> withFetchedKeys(std::shared_ptr<KeySetFetcher> fetcher, QByteArray token,
                                                             QList<IssuerPolicy> policies);
