// The handshake of LANConnectionManager: a connection from its start (accepted or opened to a
// friend) through the acceptor's key, the handshake and its acknowledgement, with a deadline,
// to its filing under the peer's id; the frames a link takes in each state; and the later
// checks that keep only friends with their published keys.
#include "lan/LANConnectionManager.h"

#include "lan/LANConnectionRecord.h"
#include "lan/LANIdentity.h"
#include "lan/LANPeerRegistry.h"
#include "lan/LANTrustValidator.h"
#include "platform/log/Log.h"

#include <QTimer>
#include <QUuid>

using lanconnection::kLog;

namespace {

const QString kNotAFriend = QStringLiteral("Not a friend");
// Within this a dead link has been found (keepalive and user timeout of the connection).
constexpr qint64 kSilentLinkMs = 10000;

} // namespace

void LANConnectionManager::handleIncomingConnection(NetConnection* connection)
{
    logLine(kLog + QStringLiteral("Accepting incoming connection"));
    adopt(connection);
    auto r = std::make_shared<Record>();
    r->connection = connection;
    const QString temp = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    connect(connection, &NetConnection::stateChanged, this,
            [this, r](NetConnection::State s, const QString& e) { handleStateUpdate(r, int(s), e); });
    connection->start();
    file(r, temp);
    setState(temp, ConnectionState::handshaking);
    // A connection that never identifies itself is not kept.
    QTimer::singleShot(m_options.handshakeTimeoutMs, this, [this, w = std::weak_ptr<Record>(r)] {
        if (RecordPtr r = w.lock())
            onHandshakeTimeout(r);
    });
    startReceiving(r);
}

void LANConnectionManager::connectToPeer(const QString& userId, NetConnection* connection,
                                         HandshakeCompletion completion)
{
    adopt(connection);
    if (!currentUserId || !currentUserName) {
        connection->deleteLater();
        if (completion)
            QTimer::singleShot(0, this, [completion] {
                completion({false, LANConnectionError(LANConnectionError::Code::notConnected)});
            });
        return;
    }
    auto r = std::make_shared<Record>();
    r->connection = connection;
    r->state = Record::State::opening;
    r->targetUserId = userId;
    r->initiatorId = *currentUserId;
    const QString temp = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    connect(connection, &NetConnection::stateChanged, this,
            [this, r](NetConnection::State s, const QString& e) { handleStateUpdate(r, int(s), e); });
    file(r, temp);
    setState(temp, ConnectionState::connecting);
    m_pending.insert(temp, Pending{r, std::move(completion)});
    QTimer::singleShot(m_options.handshakeTimeoutMs, this, [this, w = std::weak_ptr<Record>(r)] {
        if (RecordPtr r = w.lock())
            onHandshakeTimeout(r);
    });
    logLine(kLog + QStringLiteral("Connecting to ") + userId + QStringLiteral(" at ")
            + connection->remoteDescription());
    // Nothing is read from it before the acceptor's key is proven and our handshake is out:
    // what an impostor sends first stays unread.
    connection->start();
}

QCoro::Task<void> LANConnectionManager::verifyAcceptor(RecordPtr r)
{
    QPointer<LANConnectionManager> self(this);
    // Nothing, not even the handshake, goes to a host whose key is not the friend's.
    bool proven = !m_identity;
    if (m_identity) {
        // The handshake deadline runs on meanwhile.
        const QByteArray peerKey = r->connection ? r->connection->peerKeyHash() : QByteArray();
        QCoro::Task<bool> verifying = m_identity->isPublishedKey(r->targetUserId, peerKey);
        proven = co_await verifying;
        if (!self)
            co_return;
    }
    if (!isHeld(r) || r->state == Record::State::closed)
        co_return;
    if (!proven) {
        logLine(kLog + QStringLiteral("Unverified key of ") + r->targetUserId);
        resolvePending(r, {false, LANConnectionError(LANConnectionError::Code::handshakeFailed)});
        closeRecord(r);
        co_return;
    }
    sendOutgoingHandshake(r);
}

void LANConnectionManager::recheckKeys()
{
    const QList<RecordPtr> records = m_active.values();
    for (const RecordPtr& r : records) {
        if (r->state == Record::State::established && !r->peerKey.isEmpty())
            recheckKey(r);
    }
}

QCoro::Task<void> LANConnectionManager::recheckKey(RecordPtr r)
{
    if (!m_identity)
        co_return;
    QPointer<LANConnectionManager> self(this);
    const QString user = r->id;
    r->state = Record::State::rechecking;
    QCoro::Task<std::optional<bool>> checking = m_identity->publishedKeyState(user, r->peerKey);
    const std::optional<bool> published = co_await checking;
    if (!self)
        co_return;
    if (r->state == Record::State::rechecking)
        r->state = Record::State::established;
    // An unreadable document proves nothing either way: the link stays.
    if (!published || *published || !isHeld(r) || !r->isEstablished() || r->id != user)
        co_return;
    logLine(kLog + QStringLiteral("Key no longer published by ") + user);
    disconnectFrom(user);
}

void LANConnectionManager::sendOutgoingHandshake(const RecordPtr& r)
{
    if (!isHeld(r) || r->isEstablished() || !currentUserId || !currentUserName)
        return;
    setState(r->id, ConnectionState::handshaking);
    LANMessage m(LANMessage::MessageType::handshake, *currentUserId, *currentUserName,
                 QDateTime::currentDateTimeUtc(), LANMessage::MessagePayload::handshakeContent(*currentUserId));
    LANSendResult error;
    const auto frame = frameOf(m, &error);
    if (!frame) {
        resolvePending(r, {false, LANConnectionError(LANConnectionError::Code::handshakeFailed)});
        closeRecord(r);
        return;
    }
    QPointer<LANConnectionManager> self(this);
    r->connection->send(*frame, [self, r](const std::optional<QString>& error) {
        if (!self || !self->isHeld(r) || r->state == Record::State::closed)
            return;
        if (error) {
            self->resolvePending(r, {false, LANConnectionError(LANConnectionError::Code::handshakeFailed)});
            self->closeRecord(r);
            return;
        }
        self->startReceiving(r);
    });
}

bool LANConnectionManager::isFriend(const QString& userId) const
{
    return !m_validator || m_validator->friendUserIds().contains(userId);
}

void LANConnectionManager::dropNonFriends(const QSet<QString>& friends)
{
    const QList<RecordPtr> records = m_active.values();
    for (const RecordPtr& r : records) {
        QString user; // whose friendship the connection stands on, once known
        if (r->isEstablished())
            user = r->id;
        else if (r->state == Record::State::opening)
            user = r->targetUserId;
        if (user.isEmpty() || friends.contains(user) || !isHeld(r))
            continue;
        logLine(kLog + QStringLiteral("No longer a friend: ") + user);
        disconnectFrom(r->id);
    }
}

void LANConnectionManager::dispatch(const RecordPtr& r, const LANMessage& m)
{
    const bool established =
        isHeld(r) && r->isEstablished() && stateOf(r->id) == ConnectionState::connected && m.senderId == r->id;
    switch (m.type) {
    case LANMessage::MessageType::ping:
        if (established && onMessageReceived)
            onMessageReceived(m, m.senderId);
        break;
    case LANMessage::MessageType::handshake:
        // Only the accepting side answers handshakes, one at a time per connection, and
        // never again once established (no read is spent on them).
        if (r->state != Record::State::awaitingHandshake)
            break;
        handleHandshake(r, m);
        break;
    case LANMessage::MessageType::handshakeAck: {
        const auto* content = m.payload.asHandshakeAckContent();
        if (!content)
            break;
        const auto it = m_pending.find(r->id);
        if (it == m_pending.end() || it->record != r)
            break;
        Pending pending = *it;
        m_pending.erase(it);
        if (content->accepted) {
            handleAck(r, pending, m);
        } else {
            logLine(kLog + QStringLiteral("Handshake rejected - ")
                    + content->reason.value_or(QStringLiteral("Unknown reason")));
            closeRecord(r);
            if (pending.completion)
                pending.completion({false, std::nullopt});
        }
        break;
    }
    case LANMessage::MessageType::presence:
        break;
    case LANMessage::MessageType::disconnect:
        if (established)
            disconnectFrom(r->id);
        break;
    }
}

QCoro::Task<void> LANConnectionManager::handleHandshake(RecordPtr r, LANMessage m)
{
    QPointer<LANConnectionManager> self(this);
    r->state = Record::State::validating;
    bool accepted = false;
    if (m_validator) {
        const QByteArray peerKey = r->connection ? r->connection->peerKeyHash() : QByteArray();
        QCoro::Task<bool> validating = m_validator->validateHandshake(m, peerKey);
        accepted = co_await validating;
    }
    if (!self)
        co_return;
    if (r->state == Record::State::validating)
        r->state = Record::State::awaitingHandshake;
    // Unfriended while the check was under way.
    accepted = accepted && isFriend(m.senderId);
    if (!currentUserId || !currentUserName)
        co_return;
    const QString temp = r->id;
    const QString sender = m.senderId;
    if (accepted) {
        // A connection that went while it was being checked is not reported connected.
        if (!isHeld(r))
            co_return;
        establish(r, sender, sender);
        LANMessage ack(LANMessage::MessageType::handshakeAck, *currentUserId, *currentUserName,
                       QDateTime::currentDateTimeUtc(), LANMessage::MessagePayload::handshakeAckContent(true));
        LANSendResult error;
        QByteArray bytes = frameOf(ack, &error).value_or(QByteArray());
        if (!bytes.isEmpty()) {
            QCoro::Task<LANSendResult> sending = sendOn(r, std::move(bytes));
            co_await sending;
        }
        if (!self)
            co_return;
        logLine(kLog + QStringLiteral("Accepted handshake from ") + sender);
        if (r->state == Record::State::setAside)
            closeRecord(r);
        co_return;
    }
    LANMessage refusal(LANMessage::MessageType::handshakeAck, *currentUserId, *currentUserName,
                       QDateTime::currentDateTimeUtc(),
                       LANMessage::MessagePayload::handshakeAckContent(false, kNotAFriend));
    LANSendResult error;
    QByteArray bytes = frameOf(refusal, &error).value_or(QByteArray());
    if (!bytes.isEmpty()) {
        QCoro::Task<LANSendResult> sending = sendOn(r, std::move(bytes));
        co_await sending;
    }
    if (!self)
        co_return;
    if (isHeld(r) && r->id == temp)
        closeRecord(r);
    logLine(kLog + QStringLiteral("Rejected handshake from ") + m.senderId);
}

void LANConnectionManager::handleAck(const RecordPtr& r, const Pending& pending, const LANMessage& m)
{
    // The TLS peer's key was the friend's; the answer must be in the friend's name too.
    if (m.senderId != r->targetUserId) {
        logLine(kLog + QStringLiteral("Unverified handshake acknowledgement from ") + r->targetUserId);
        closeRecord(r);
        if (pending.completion)
            pending.completion({false, LANConnectionError(LANConnectionError::Code::handshakeFailed)});
        return;
    }
    const QString target = r->targetUserId;
    establish(r, target, r->initiatorId);
    logLine(kLog + QStringLiteral("Connected to ") + target);
    if (r->state == Record::State::setAside)
        closeRecord(r);
    if (pending.completion)
        pending.completion({true, std::nullopt});
}

void LANConnectionManager::establish(const RecordPtr& r, const QString& userId, const QString& initiatorId)
{
    const QString temp = r->id;
    r->initiatorId = initiatorId;
    const RecordPtr existing = m_active.value(userId);
    // A link silent for longer than a dead one takes to be found is never kept over a new one.
    const bool stale = existing && existing->connection && existing->connection->silentForMs() > kSilentLinkMs;
    if (existing && existing != r && existing->isEstablished() && !stale) {
        // One connection per pair of users: the one opened by the smaller user id stays,
        // on both sides alike.
        const QString own = currentUserId.value_or(QString());
        const QString keeper = std::min(own, userId);
        if (existing->initiatorId == keeper && initiatorId != keeper) {
            // It stays known by its temporary id, under which its end is logged.
            m_active.remove(temp);
            m_states.remove(temp);
            r->state = Record::State::setAside;
            emit activeConnectionsChanged();
            emit connectionStatesChanged();
            return;
        }
        // The older connection is replaced and closed, without a notice (that would
        // end the pair's connection on the other side).
        existing->state = Record::State::closed;
        if (existing->connection)
            existing->connection->cancel();
    } else if (stale && existing != r) {
        existing->state = Record::State::closed;
        existing->connection->cancel();
    }
    m_active.remove(temp);
    m_states.remove(temp);
    r->state = Record::State::established;
    r->peerKey = r->connection ? r->connection->peerKeyHash() : QByteArray();
    file(r, userId);
    setState(userId, ConnectionState::connected);
    if (m_registry)
        m_registry->updateConnectionStatus(userId, true);
    emit peerConnected(userId);
}

void LANConnectionManager::resolvePending(const RecordPtr& r, const HandshakeResult& result)
{
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->record == r) {
            HandshakeCompletion c = std::move(it->completion);
            m_pending.erase(it);
            if (c)
                c(result);
            return;
        }
    }
}

void LANConnectionManager::onHandshakeTimeout(const RecordPtr& r)
{
    // The deadline holds while a check is under way too: a slow read keeps nobody waiting.
    if (!r->hasDeadline() || !isHeld(r))
        return;
    logLine(kLog + QStringLiteral("Handshake timed out for ")
            + (r->state == Record::State::opening ? r->targetUserId : r->id));
    resolvePending(r, {false, LANConnectionError(LANConnectionError::Code::handshakeTimeout)});
    closeRecord(r);
}
