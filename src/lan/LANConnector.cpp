#include "lan/LANConnector.h"

#include "lan/LANConnectionManager.h"
#include "lan/LANIdentity.h"
#include "lan/LANServiceManager.h"
#include "lan/LANTrustValidator.h"
#include "platform/net/TcpConnection.h"

#include <QSet>
#include <QTimer>

LANConnector::LANConnector(LANConnectionManager* manager, LANServiceManager* service, LANTrustValidator* validator,
                           LANIdentity* identity, const Options& options, ConnectionFactory factory,
                           QObject* parent)
    : QObject(parent), m_manager(manager), m_service(service), m_validator(validator), m_identity(identity),
      m_options(options), m_factory(std::move(factory))
{
    if (!m_factory) {
        m_factory = [this](const QHostAddress& host, quint16 port) -> NetConnection* {
            return new TcpConnection(host, port, m_identity ? m_identity->tlsConfiguration() : QSslConfiguration());
        };
    }
    if (m_manager)
        connect(m_manager, &LANConnectionManager::peerDisconnected, this, &LANConnector::onPeerDisconnected);
    if (m_service) {
        connect(m_service, &LANServiceManager::discoveredPeersChanged, this, &LANConnector::onPeersChanged);
        connect(m_service, &LANServiceManager::peerSighted, this, &LANConnector::scheduleEvaluate);
    }
    if (m_validator)
        connect(m_validator, &LANTrustValidator::friendUserIdsChanged, this, &LANConnector::scheduleEvaluate);
    if (m_identity)
        connect(m_identity, &LANIdentity::keyPublished, this, &LANConnector::scheduleEvaluate);
}

void LANConnector::scheduleEvaluate()
{
    if (m_evaluateQueued)
        return;
    m_evaluateQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_evaluateQueued = false;
        evaluate();
    });
}

void LANConnector::onPeersChanged()
{
    // A friend no longer seen starts afresh when it is found again.
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        ++m_work.idsExamined;
        if (!m_service->isClaimed(it.key()) && !it->inFlight)
            it = m_peers.erase(it);
        else
            ++it;
    }
    scheduleEvaluate();
}

bool LANConnector::wanted(const QString& userId) const
{
    if (!m_manager || !m_service || !m_validator || !m_manager->currentUserId)
        return false;
    if (userId == *m_manager->currentUserId)
        return false;
    if (!m_service->isClaimed(userId) || !m_validator->friendUserIds().contains(userId))
        return false;
    return !m_manager->isConnected(userId) && !m_manager->isConnecting(userId);
}

void LANConnector::evaluate()
{
    if (!m_manager || !m_service || !m_manager->currentUserId)
        return;
    const QString own = *m_manager->currentUserId;
    if ((m_identity && !m_identity->isPublishedFor(own)) || !m_validator)
        return;
    ++m_work.evaluations;
    // A friend's name taken by someone else first ("talvek-bob" squatted, the friend renamed
    // "talvek-bob #2") still leads to the friend: every service claiming the id is tried.
    // Only friends are looked at; whether a service claims one is a lookup.
    const QSet<QString> friends = m_validator->friendUserIds();
    for (const QString& userId : friends) {
        ++m_work.idsExamined;
        if (!wanted(userId))
            continue;
        PeerState& p = m_peers[userId];
        if (p.inFlight || p.scheduled || p.done)
            continue;
        // Both sides find each other at about the same time; the larger id gives way.
        const int delay = own > userId ? m_options.yieldDelayMs : 0;
        p.scheduled = true;
        QTimer::singleShot(delay, this, [this, userId] {
            auto it = m_peers.find(userId);
            if (it == m_peers.end())
                return;
            it->scheduled = false;
            attempt(userId);
        });
    }
}

struct LANConnector::Round {
    QString userId;
    QList<QPair<QHostAddress, quint16>> addresses;
    int next = 0;    // the next address to try
    int running = 0; // attempts under way
    bool over = false;
    QTimer stagger;
    QList<QPointer<NetConnection>> opened; // the round's connections, cancelled once it is over
    QSet<const NetConnection*> answered;   // those whose handshake has ended (the manager's now)
};

void LANConnector::attempt(const QString& userId)
{
    if (!wanted(userId))
        return;
    QList<QPair<QHostAddress, quint16>> addresses = m_service->resolvedAddresses(userId);
    if (addresses.isEmpty())
        return; // tried again when a sighting resolves
    // IPv4 first, and before all the address where the friend's key was last proven.
    std::stable_sort(addresses.begin(), addresses.end(), [](const auto& a, const auto& b) {
        return a.first.protocol() == QAbstractSocket::IPv4Protocol
            && b.first.protocol() != QAbstractSocket::IPv4Protocol;
    });
    const auto proven = m_lastProven.constFind(userId);
    if (proven != m_lastProven.cend()) {
        const qsizetype at = addresses.indexOf(*proven);
        if (at > 0)
            addresses.move(at, 0);
    }
    m_peers[userId].inFlight = true;
    auto round = std::make_shared<Round>();
    round->userId = userId;
    round->addresses = addresses;
    round->stagger.setInterval(qMax(1, m_options.staggerMs));
    connect(&round->stagger, &QTimer::timeout, this, [this, w = std::weak_ptr<Round>(round)] {
        if (const std::shared_ptr<Round> r = w.lock())
            tryNext(r);
    });
    for (int i = 0; i < qMax(1, m_options.firstParallel) && round->next < round->addresses.size(); ++i)
        tryNext(round);
    if (round->next < round->addresses.size() && !round->over)
        round->stagger.start();
}

void LANConnector::tryNext(const std::shared_ptr<Round>& round)
{
    if (round->over || !m_manager || round->next >= round->addresses.size()
        || round->running >= qMax(1, m_options.maxParallel)) {
        if (round->next >= round->addresses.size())
            round->stagger.stop();
        return;
    }
    const QPair<QHostAddress, quint16> address = round->addresses[round->next++];
    ++round->running;
    NetConnection* connection = m_factory(address.first, address.second);
    round->opened.append(connection);
    QPointer<LANConnector> self(this);
    // The round is held by its attempts until the last of them ends.
    m_manager->connectToPeer(round->userId, connection,
                             [self, round, address, connection](const LANConnectionManager::HandshakeResult& result) {
        round->answered.insert(connection);
        --round->running;
        if (!self || round->over)
            return;
        if (result.accepted) {
            self->m_lastProven.insert(round->userId, address);
            self->finishRound(round, true);
            return;
        }
        // Unreachable, or not holding the friend's key: the next service claiming the friend.
        if (self->m_manager && self->m_manager->isConnected(round->userId)) {
            self->finishRound(round, true);
            return;
        }
        if (round->next < round->addresses.size()) {
            self->tryNext(round);
            return;
        }
        if (round->running == 0)
            self->finishRound(round, false);
    });
}

void LANConnector::finishRound(const std::shared_ptr<Round>& round, bool accepted)
{
    round->over = true;
    round->stagger.stop();
    // The others still under way (squatters that never answer) are not waited for. One whose
    // handshake has ended is the manager's: the link kept, or already ended by it.
    QTimer::singleShot(0, this, [this, round, opened = std::exchange(round->opened, {}), userId = round->userId] {
        for (const QPointer<NetConnection>& c : opened)
            if (c && !round->answered.contains(c.data()) && (!m_manager || m_manager->activeConnection(userId) != c))
                c->cancel();
    });
    PeerState& p = m_peers[round->userId];
    p.inFlight = false;
    if (accepted) {
        p.done = true;
        p.failures = 0;
    } else {
        scheduleRetry(round->userId);
    }
    emit attemptFinished(round->userId, accepted);
}

void LANConnector::scheduleRetry(const QString& userId)
{
    PeerState& p = m_peers[userId];
    ++p.failures;
    const int shift = qMin(p.failures - 1, 10);
    const int delay = qMin(m_options.maxRetryMs, m_options.firstRetryMs << shift);
    p.scheduled = true;
    QPointer<LANConnector> self(this);
    QTimer::singleShot(delay, this, [self, userId] {
        auto it = self->m_peers.find(userId);
        if (it == self->m_peers.end())
            return;
        it->scheduled = false;
        self->evaluate();
    });
}

void LANConnector::onPeerDisconnected(const QString& userId)
{
    // A connection lost while the friend is still seen is made again, on the retry
    // schedule (the friend's side may be making it too; the pair keeps one).
    auto it = m_peers.find(userId);
    if (it == m_peers.end() || !it->done)
        return;
    it->done = false;
    it->failures = 0;
    if (!it->scheduled && !it->inFlight)
        scheduleRetry(userId);
}
