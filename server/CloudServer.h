#pragma once
// The server: one WebSocket session per client connection, the store operations and
// listeners over PostgreSQL, the auth operations, per-session limits. Stateless between
// restarts: everything that must last lives in the database.
#include "DbPool.h"
#include "ListenerMap.h"
#include "Metrics.h"
#include "Pg.h"
#include "PgAccounts.h"
#include "PgDocStore.h"
#include "ServerClock.h"
#include "ServerConfig.h"

#include "platform/auth/KeySetFetcher.h"
#include "platform/auth/LocalIssuer.h"
#include "platform/auth/TokenVerifier.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

class HttpFront;
class Mailer;
class ZohoCodeExchange;
class QSocketNotifier;
class QTimer;
class QWebSocket;

class CloudServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kProtocolVersion = 1;
    static constexpr const char* kChangesChannel = "brelvo_changes";
    // Carries the key of a session that ended, so every server unbinds its connections.
    static constexpr const char* kSessionsChannel = "brelvo_sessions";
    // Frames of a connection that is not signed in.
    static constexpr qint64 kSignedOutMessageBytes = 16 * 1024;
    // Writes in one request (commit).
    static constexpr int kMaxBatchWrites = 500;

    explicit CloudServer(ServerConfig config, QObject* parent = nullptr);
    ~CloudServer() override;

    bool start(QString* error);
    quint16 port() const;
    HttpFront* front() const { return m_front; }
    // From now on "/readyz" answers 503, so a load balancer sends new clients elsewhere;
    // everything else goes on until the process quits.
    void beginShutdown();

private:
    struct Listener {
        CloudQuery query;
        QString parent;
        qint64 position = 0; // of its last snapshot, or where it started (the pumped position may be past it)
        QHash<QString, QByteArray> known; // id -> stored form last sent (empty: not known)
    };
    struct Session {
        QPointer<QWebSocket> socket;
        std::optional<Account> account;
        QString accessToken;
        qint64 accessExpires = 0;
        QString sessionKey; // of the bound session
        QString peerAddress;
        QTimer* signInDeadline = nullptr; // runs while the connection is neither signed in nor trusted
        bool admin = false;
        std::map<qint64, Listener> listeners;
        double tokens = 0;
        double byteTokens = 0; // of bytes_per_second
        std::chrono::steady_clock::time_point refilled;
        // Requests without their reply yet: id -> operation and when it came.
        QHash<qint64, QPair<QString, std::chrono::steady_clock::time_point>> pending;
        // A connection's requests run in the order they came: one on the database at a time
        // (awaiting), the later ones waiting.
        std::deque<std::function<void()>> waiting;
        bool awaiting = false;
    };
    using Id = QJsonValue; // the request's id, or null

    void onConnected(QWebSocket* socket);
    void onMessage(Session& s, const QString& text);
    // Queues the request behind the connection's earlier ones.
    void dispatch(Session& s, const Id& id, const QString& op, const QJsonObject& req);
    void perform(Session& s, const Id& id, const QString& op, const QJsonObject& req);
    // Starts the waiting requests until one goes to the database.
    void runWaiting(Session& s);
    // The session of a socket, when both are still there.
    Session* sessionOf(const QPointer<QWebSocket>& socket);
    // One request of `bytes` from the buckets: false (and nothing taken) when either is short.
    bool takeToken(Session& s, qint64 bytes);

    void reply(Session& s, const Id& id, QJsonObject result = {});
    void fail(Session& s, const Id& id, const CloudError& error);
    void failAuth(Session& s, const Id& id, const AuthError& error);
    void send(Session& s, QJsonObject frame);
    // Counts the reply to `id` under its operation and `result`.
    void answered(Session& s, const Id& id, const QString& result);

    // Store operations.
    // The user the rules check (nullopt: a trusted admin connection); false, with the error
    // sent, when the session may not act now.
    bool acting(Session& s, const Id& id, std::optional<CloudUser>& user);
    void opGet(Session& s, const Id& id, const QJsonObject& req);
    void opQuery(Session& s, const Id& id, const QJsonObject& req);
    // Runs a read on the pool and answers the session with `answer` of its result (or the
    // error); the session's next request waits until then.
    template<class R>
    void runRead(Session& s, const Id& id, std::function<CloudResult<R>(PgDocStore&)> read,
                 std::function<QJsonObject(const R&)> answer);
    void opWrite(Session& s, const Id& id, const QString& op, const QJsonObject& req);
    void opListen(Session& s, const Id& id, const QJsonObject& req);
    void opAdmin(Session& s, const Id& id, const QString& op, const QJsonObject& req);
    static int poolConnections();
    void written(qint64 position);
    // Writes wait here for the next group commit: one transaction for all that came meanwhile.
    struct QueuedWrite {
        QPointer<QWebSocket> socket;
        Id id;
        QJsonObject reply;
        PgDocStore::WriteItem item;
    };
    void queueWrite(QueuedWrite write);
    void flushWrites();
    void runGroup(QList<QueuedWrite> queued, bool alone);

    // Listener deliveries.
    void watchNotices();
    void takeNotices();
    void schedulePump();
    void pump();
    // Every document the listener may now match: the current result and what it holds. With
    // `cache`, what was read goes there (for this listener's query only).
    static CloudResult<QSet<QString>> allIds(PgDocStore& docs, const Listener& l, int maxDocuments,
                                             QHash<QString, cloudplan::Stored>* cache);
    // Applies the state of `ids` to the listener; the changes to send, or an error that ends it.
    static CloudResult<QJsonArray> evaluate(PgDocStore& docs, const CloudUser* user, Listener& l, const QSet<QString>& ids,
                                            QHash<QString, cloudplan::Stored>& cache);
    // A new or resumed listener's first changes, in one read-only transaction; its position
    // becomes the log's end as that saw it.
    static CloudResult<QJsonArray> startListener(PgDocStore& docs, const CloudUser* user, Listener& l, bool resuming,
                                                 int maxDocuments);
    // Whom a session's listeners read for (nullopt: a trusted admin connection).
    static std::optional<CloudUser> listenerUser(const Session& s);
    void deliver(Session& s, qint64 listenerId, Listener& l, const QJsonArray& changes);
    void endListener(Session& s, qint64 listenerId, const CloudError& error);
    // A session's listeners change only through these, which keep m_watching in step.
    Listener& watch(Session& s, qint64 listenerId, Listener l);
    void unwatch(Session& s, qint64 listenerId);
    void unwatchAll(Session& s);
    // Brings one listener up to `last` with the changes of its collection (`group`: id ->
    // newest position and when it was written), or in full. False when the database is away.
    using ChangeGroup = QHash<QString, QPair<qint64, qint64>>;
    bool pumpListener(Session& s, qint64 listenerId, Listener& l, const ChangeGroup* group, bool full, qint64 last,
                      QHash<QString, cloudplan::Stored>& cache, QList<std::pair<qint64, CloudError>>& errors);

    // Auth operations.
    void opAuth(Session& s, const Id& id, const QString& op, const QJsonObject& req);
    // Verifies a provider or custom token (its key set fetched first where needed) and signs in.
    QCoro::Task<> signInWithToken(QPointer<QWebSocket> socket, Id id, QByteArray token,
                                  QList<IssuerPolicy> policies, VerifyOptions verify, QString fullName);
    void signedIn(Session& s, const Id& id, const AuthResult<Account>& account);
    void bind(Session& s, const Account& account, const SessionTokens& tokens);
    // Signed in or trusted: full-size frames, no deadline to sign in.
    void trusted(Session& s);
    // Back to signed out: listeners end, small frames, the deadline runs again.
    void unbind(Session& s);
    // A session ended (here or on another server): its connections are told and unbound.
    void sessionEnded(const QString& key);
    // Listeners of connections whose access token has expired end.
    void endExpired();
    QJsonObject sessionJson(const Session& s, const std::optional<SessionTokens>& tokens) const;
    QList<IssuerPolicy> policiesFor(const QString& provider) const;
    void sendVerification(const Account& account);
    // Mails a link that proves `address` (of `kind`) to be the account's; false when none went.
    bool mailLink(const QString& uid, const QString& address, const QString& kind, const QString& subject,
                  const QString& body);
    // auth.confirm_contact: the profile's contact address proven, or a link to prove it mailed.
    void confirmContact(Session& s, const Id& id);
    // Records in the users document the contact address its owner proved.
    std::optional<CloudError> recordProvenContact(const QString& uid, const QString& address);
    static inline const QString kProvenContactField = QStringLiteral("verified_contact_email");
    static constexpr qint64 kContactMailSeconds = 600;
    void accountChanged(const QString& uid);

    // Takes the offset of the database's clock from a few round trips.
    void measureClock();
    static constexpr int kClockMeasureMs = 60000;
    static constexpr int kClockSamples = 5;

    // Health, readiness and metrics on the HTTP front.
    void addServiceRoutes();
    bool ready();

    ServerConfig m_config;
    Pg m_pg;
    PgDocStore m_docs{m_pg};
    PgAccounts m_accounts{m_pg};
    // Signs emulated providers' tokens (when on) and the custom tokens of Zoho sign-in.
    std::optional<LocalIssuer> m_issuer;
    std::shared_ptr<KeySetFetcher> m_keySets;
    ZohoCodeExchange* m_zoho = nullptr;
    HttpFront* m_front = nullptr;
    Mailer* m_mailer = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    std::map<QWebSocket*, std::unique_ptr<Session>> m_sessions;
    // Every live listener by the collection it watches.
    ListenerMap<QWebSocket*> m_watching;
    qint64 m_pumped = 0;
    bool m_pumpScheduled = false;
    bool m_noticesScheduled = false;
    bool m_stopping = false;
    Metrics m_metrics;
    QList<QueuedWrite> m_writeQueue;
    QList<QueuedWrite> m_retryQueue; // of groups that failed as a whole: each on its own
    int m_groupsRunning = 0; // group commits on the pool
    qint64 m_prunedAt = 0; // the newest position at the last trim of the log
    int m_listensRunning = 0;
    bool m_pumpWaiting = false; // a pump came while listeners were starting
    // Declared last: its threads stop before anything else goes.
    DbPool m_pool;
};
