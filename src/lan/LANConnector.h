#pragma once
// The connecting side: opens a connection to every discovered peer that is a friend, at
// its resolved address, and hands it to the connection manager for the handshake. Of two
// instances that find each other, the one with the larger user id waits a moment first,
// so that usually only one connection is made per pair. A failed attempt is retried
// with a growing delay while the friend is still seen, and so is a connection that was
// lost while both stay discovered; a friend that disappears and is found again is
// connected again. Every service claiming the friend's id (its renamed forms too) is tried,
// side by side: one at first, one more each staggerMs while none has proven the key (a friend
// that answers at once is reached over one connection, not one per address), the
// address where the key was last proven first, then in the order seen; the first that proves
// the friend's key wins, so squatters on the name cost at most one handshake deadline. The
// work of each look is proportional to the friends, never to the services seen.
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QPointer>

#include <functional>
#include <memory>

class LANIdentity;
class LANConnectionManager;
class LANServiceManager;
class LANTrustValidator;
class NetConnection;

class LANConnector : public QObject {
    Q_OBJECT
public:
    using ConnectionFactory = std::function<NetConnection*(const QHostAddress& host, quint16 port)>;

    struct Options {
        int yieldDelayMs = 1500;
        int firstRetryMs = 2000;
        int maxRetryMs = 30000;
        // Of the services claiming one friend: tried at once, and one more every staggerMs
        // while none has proven the key, up to maxParallel at a time. Two handshakes with the
        // same friend at once can end each other, so a friend's answer comes before the second.
        int firstParallel = 1;
        int staggerMs = 200;
        int maxParallel = 24;
    };

    // factory: makes outgoing connections; TLS over TCP under identity's certificate by
    // default. identity may be null; when set, nothing is opened before this profile's key is
    // published (a friend could not check it before).
    LANConnector(LANConnectionManager* manager, LANServiceManager* service, LANTrustValidator* validator,
                 LANIdentity* identity, const Options& options, ConnectionFactory factory = {},
                 QObject* parent = nullptr);

    // Looks at every discovered friend now (otherwise done on every change).
    void evaluate();

    // What discovery has cost so far: evaluations, and user ids looked at in them. Each
    // looks at the friends only, so a stranger's service adds no work but its sighting.
    struct Work {
        qint64 evaluations = 0;
        qint64 idsExamined = 0;
    };
    const Work& work() const { return m_work; }

signals:
    // One attempt ended; accepted when the pair holds an established connection.
    void attemptFinished(const QString& userId, bool accepted);

private:
    struct PeerState {
        bool inFlight = false;
        bool scheduled = false;
        bool done = false; // connected once since it was discovered
        int failures = 0;
    };

    void scheduleEvaluate();
    void onPeersChanged();
    void attempt(const QString& userId);
    void onPeerDisconnected(const QString& userId);
    void scheduleRetry(const QString& userId);
    struct Round; // one attempt over the services claiming a friend
    void tryNext(const std::shared_ptr<Round>& round);
    void finishRound(const std::shared_ptr<Round>& round, bool accepted);
    bool wanted(const QString& userId) const;

    QPointer<LANConnectionManager> m_manager;
    QPointer<LANServiceManager> m_service;
    QPointer<LANTrustValidator> m_validator;
    QPointer<LANIdentity> m_identity;
    Options m_options;
    ConnectionFactory m_factory;
    QHash<QString, PeerState> m_peers;
    QHash<QString, QPair<QHostAddress, quint16>> m_lastProven; // where each friend's key was last proven
    bool m_evaluateQueued = false;
    Work m_work;
};
