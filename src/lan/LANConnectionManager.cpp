#include "lan/LANConnectionManager.h"

#include "lan/LANConnector.h"
#include "lan/LANIdentity.h"
#include "lan/LANPeerRegistry.h"
#include "lan/LANServiceManager.h"
#include "lan/LANTrustValidator.h"
#include "platform/log/Log.h"
#include "platform/net/TcpConnection.h"

#include <QSslSocket>
#include <QTimer>
#include <QUuid>

#include <coroutine>

namespace {

const QString kLog = QStringLiteral("LANConnectionManager: ");
const QString kNotAFriend = QStringLiteral("Not a friend");
// Within this a dead link has been found (keepalive and user timeout of the connection).
constexpr qint64 kSilentLinkMs = 10000;

// Waits for one send's completion.
struct SendAwaiter {
    QPointer<NetConnection> connection;
    QByteArray data;
    bool acknowledged = false;
    std::optional<QString> error;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h)
    {
        if (!connection) {
            error = QStringLiteral("Connection is gone");
            QTimer::singleShot(0, [h] { h.resume(); });
            return;
        }
        auto done = [this, h](const std::optional<QString>& e) {
            error = e;
            h.resume();
        };
        if (acknowledged)
            connection->sendAcknowledged(data, done);
        else
            connection->send(data, done);
    }
    std::optional<QString> await_resume() const { return error; }
};

} // namespace

QString LANConnectionError::localizedDescription() const
{
    switch (m_code) {
    case Code::connectionFailed: return QStringLiteral("Connection failed: ") + m_underlying;
    case Code::sendFailed: return QStringLiteral("Send failed: ") + m_underlying;
    case Code::notAFriend: return QStringLiteral("User is not a friend");
    case Code::handshakeFailed: return QStringLiteral("Handshake failed");
    case Code::handshakeTimeout: return QStringLiteral("Handshake timed out");
    case Code::alreadyConnected: return QStringLiteral("Already connected to peer");
    case Code::notConnected: return QStringLiteral("Not connected to peer");
    case Code::peerNotFound: return QStringLiteral("Peer not found");
    }
    return {};
}

LANConnectionError LANConnectionError::lanConnectionFailed()
{
    return LANConnectionError(Code::connectionFailed, QStringLiteral("The operation couldn't be completed. (LAN error -1.)"));
}

QString LANSendResult::description() const
{
    if (connectionError)
        return connectionError->localizedDescription();
    if (protocolError)
        return LANMessageProtocolErrors::localizedDescription(*protocolError);
    return {};
}

struct LANConnectionManager::Record {
    QPointer<NetConnection> connection;
    QString id;             // the id it is filed under, or was last filed under
    bool held = false;
    bool outgoing = false;
    QString targetUserId;   // outgoing: the friend it was opened to
    QString initiatorId;    // the user who opened it
    bool established = false;
    bool validating = false;
    bool closed = false;    // cancel was asked for
    bool loser = false;     // a second connection of a pair, to be closed
    bool deadlineActive = false;
    bool rechecking = false;
    QByteArray peerKey;     // the key the link was established with
    LANReceiveBuffer buffer;
};

LANConnectionManager::LANConnectionManager(LANServiceManager* service, LANTrustValidator* validator,
                                           LANPeerRegistry* registry, LANIdentity* identity, QObject* parent)
    : LANConnectionManager(service, validator, registry, identity, Options(), parent)
{
}

LANConnectionManager::LANConnectionManager(LANServiceManager* service, LANTrustValidator* validator,
                                           LANPeerRegistry* registry, LANIdentity* identity,
                                           const Options& options, QObject* parent)
    : QObject(parent), m_service(service), m_validator(validator), m_registry(registry), m_identity(identity),
      m_options(options)
{
    if (m_service) {
        QPointer<LANConnectionManager> self(this);
        m_service->onConnectionAccepted = [self](QTcpSocket* socket, const LANPeer&) {
            // Without an identity there is no TLS, and nothing is spoken in the clear.
            if (!self || !self->m_identity || !self->m_identity->isValid()) {
                socket->abort();
                socket->deleteLater();
                return;
            }
            self->handleIncomingConnection(new TcpConnection(socket, self->m_identity->tlsConfiguration()));
        };
    }
    if (m_validator)
        connect(m_validator, &LANTrustValidator::friendUserIdsChanged, this, &LANConnectionManager::dropNonFriends);
    if (m_identity && m_options.keyRecheckMs > 0) {
        m_keyTimer = new QTimer(this);
        connect(m_keyTimer, &QTimer::timeout, this, &LANConnectionManager::recheckKeys);
        m_keyTimer->start(m_options.keyRecheckMs);
    }
}

LANConnectionManager::~LANConnectionManager()
{
    if (m_service)
        m_service->onConnectionAccepted = nullptr;
}

LANConnectionManager* LANConnectionManager::shared()
{
    static LANConnectionManager* instance = [] {
        auto* manager = new LANConnectionManager(LANServiceManager::shared(), LANTrustValidator::shared(),
                                                 LANPeerRegistry::shared(), LANIdentity::shared());
        // The connecting side lives with the manager.
        new LANConnector(manager, LANServiceManager::shared(), LANTrustValidator::shared(), LANIdentity::shared(),
                         LANConnector::Options(), {}, manager);
        return manager;
    }();
    return instance;
}

NetConnection* LANConnectionManager::activeConnection(const QString& id) const
{
    const RecordPtr r = m_active.value(id);
    return r ? r->connection.data() : nullptr;
}

std::optional<LANConnectionManager::ConnectionState> LANConnectionManager::stateOf(const QString& id) const
{
    const auto it = m_states.constFind(id);
    if (it == m_states.constEnd())
        return std::nullopt;
    return it->state;
}

bool LANConnectionManager::isConnected(const QString& peerId) const
{
    // A recorded "connected" counts only while its connection is still held.
    const RecordPtr r = m_active.value(peerId);
    return r && r->established && stateOf(peerId) == ConnectionState::connected;
}

bool LANConnectionManager::isConnecting(const QString& userId) const
{
    for (const RecordPtr& r : m_active) {
        if (r->outgoing && !r->established && r->targetUserId == userId)
            return true;
    }
    return false;
}

bool LANConnectionManager::isHeld(const RecordPtr& r) const
{
    return r->held && m_active.value(r->id) == r;
}

void LANConnectionManager::setState(const QString& id, ConnectionState state, const QString& error)
{
    m_states.insert(id, StateEntry{state, error});
    emit connectionStatesChanged();
}

void LANConnectionManager::file(const RecordPtr& r, const QString& id)
{
    r->id = id;
    r->held = true;
    m_active.insert(id, r);
    emit activeConnectionsChanged();
}

void LANConnectionManager::adopt(NetConnection* c)
{
    c->setParent(this);
}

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
    r->deadlineActive = true;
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
    r->outgoing = true;
    r->targetUserId = userId;
    r->initiatorId = *currentUserId;
    const QString temp = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    connect(connection, &NetConnection::stateChanged, this,
            [this, r](NetConnection::State s, const QString& e) { handleStateUpdate(r, int(s), e); });
    file(r, temp);
    setState(temp, ConnectionState::connecting);
    m_pending.insert(temp, Pending{r, std::move(completion)});
    r->deadlineActive = true;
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
    if (!isHeld(r) || r->closed)
        co_return;
    if (!proven) {
        logLine(kLog + QStringLiteral("Unverified key of ") + r->targetUserId);
        r->deadlineActive = false;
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
        if (r->established && !r->rechecking && !r->peerKey.isEmpty())
            recheckKey(r);
    }
}

QCoro::Task<void> LANConnectionManager::recheckKey(RecordPtr r)
{
    if (!m_identity)
        co_return;
    QPointer<LANConnectionManager> self(this);
    const QString user = r->id;
    r->rechecking = true;
    QCoro::Task<std::optional<bool>> checking = m_identity->publishedKeyState(user, r->peerKey);
    const std::optional<bool> published = co_await checking;
    if (!self)
        co_return;
    r->rechecking = false;
    // An unreadable document proves nothing either way: the link stays.
    if (!published || *published || !isHeld(r) || !r->established || r->id != user)
        co_return;
    logLine(kLog + QStringLiteral("Key no longer published by ") + user);
    disconnectFrom(user);
}

void LANConnectionManager::sendOutgoingHandshake(const RecordPtr& r)
{
    if (!isHeld(r) || r->established || !currentUserId || !currentUserName)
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
        if (!self || !self->isHeld(r) || r->closed)
            return;
        if (error) {
            self->resolvePending(r, {false, LANConnectionError(LANConnectionError::Code::handshakeFailed)});
            self->closeRecord(r);
            return;
        }
        self->startReceiving(r);
    });
}

void LANConnectionManager::startReceiving(const RecordPtr& r)
{
    receiveNext(r);
}

void LANConnectionManager::receiveNext(const RecordPtr& r)
{
    if (!r->connection || r->closed)
        return;
    QPointer<LANConnectionManager> self(this);
    r->connection->receive(1, readMaximum,
                           [self, r](const QByteArray& data, bool endOfStream, const std::optional<QString>& error) {
                               if (!self)
                                   return;
                               if (error) {
                                   logLine(kLog + QStringLiteral("Receive error for ") + r->id
                                           + QStringLiteral(" - ") + *error);
                                   self->cleanup(r);
                                   return;
                               }
                               if (!data.isEmpty())
                                   self->handleReceivedData(r, data);
                               if (!self)
                                   return;
                               if (endOfStream) {
                                   self->cleanup(r);
                                   return;
                               }
                               self->receiveNext(r);
                           });
}

void LANConnectionManager::handleStateUpdate(const RecordPtr& r, int stateValue, const QString& error)
{
    const auto state = NetConnection::State(stateValue);
    switch (state) {
    case NetConnection::State::waiting:
        logLine(kLog + QStringLiteral("Connection waiting for ") + r->id + QStringLiteral(" - ") + error);
        break;
    case NetConnection::State::failed:
        logLine(kLog + QStringLiteral("Connection failed for ") + r->id + QStringLiteral(" - ") + error);
        if (isHeld(r) && r->established)
            setState(r->id, ConnectionState::failed, error);
        cleanup(r);
        if (r->connection)
            r->connection->deleteLater();
        break;
    case NetConnection::State::ready:
        logLine(kLog + QStringLiteral("Connection ready for ") + r->id);
        if (r->outgoing && !r->closed)
            verifyAcceptor(r);
        break;
    case NetConnection::State::cancelled:
        logLine(kLog + QStringLiteral("Connection cancelled for ") + r->id);
        cleanup(r);
        if (r->connection)
            r->connection->deleteLater();
        break;
    case NetConnection::State::setup:
    case NetConnection::State::preparing:
        break;
    }
}

void LANConnectionManager::handleReceivedData(const RecordPtr& r, const QByteArray& data)
{
    if (!isHeld(r) || r->buffer.hasFailed())
        return;
    // Before its handshake has passed a connection gets no more room than a handshake needs.
    r->buffer.setFrameLimit(r->established ? LANMessageProtocol::maxFrameLength : preHandshakeFrameLimit);
    r->buffer.append(data);
    auto messages = r->buffer.extractMessages();
    if (!messages) {
        logLine(kLog + QStringLiteral("Error extracting messages - ")
                + LANMessageProtocolErrors::caseName(messages.error()));
        if (r->buffer.hasFailed()) {
            // Nothing more could ever be read from this stream: it is closed, not left open.
            r->buffer.release();
            disconnectFrom(r->id);
        }
        return;
    }
    for (const LANMessage& m : *messages) {
        if (!isHeld(r))
            break;
        dispatch(r, m);
    }
}

bool LANConnectionManager::isFriend(const QString& userId) const
{
    return !m_validator || m_validator->friendUserIds().contains(userId);
}

void LANConnectionManager::dropNonFriends(const QSet<QString>& friends)
{
    const QList<RecordPtr> records = m_active.values();
    for (const RecordPtr& r : records) {
        const QString user = r->established ? r->id : r->outgoing ? r->targetUserId : QString();
        if (user.isEmpty() || friends.contains(user) || !isHeld(r))
            continue;
        logLine(kLog + QStringLiteral("No longer a friend: ") + user);
        disconnectFrom(r->id);
    }
}

void LANConnectionManager::dispatch(const RecordPtr& r, const LANMessage& m)
{
    const bool established = isHeld(r) && r->established && stateOf(r->id) == ConnectionState::connected
        && m.senderId == r->id;
    switch (m.type) {
    case LANMessage::MessageType::ping:
        if (established && onMessageReceived)
            onMessageReceived(m, m.senderId);
        break;
    case LANMessage::MessageType::handshake:
        // Only the accepting side answers handshakes, one at a time per connection, and
        // never again once established (no read is spent on them).
        if (r->outgoing || r->validating || r->established)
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
            r->deadlineActive = false;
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
    r->validating = true;
    bool accepted = false;
    if (m_validator) {
        const QByteArray peerKey = r->connection ? r->connection->peerKeyHash() : QByteArray();
        QCoro::Task<bool> validating = m_validator->validateHandshake(m, peerKey);
        accepted = co_await validating;
    }
    if (!self)
        co_return;
    r->validating = false;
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
        r->deadlineActive = false;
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
        if (r->loser)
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
    r->deadlineActive = false;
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
    if (r->loser)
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
    if (existing && existing != r && existing->established && !stale) {
        // One connection per pair of users: the one opened by the smaller user id stays,
        // on both sides alike.
        const QString own = currentUserId.value_or(QString());
        const QString keeper = std::min(own, userId);
        if (existing->initiatorId == keeper && initiatorId != keeper) {
            // It stays known by its temporary id, under which its end is logged.
            m_active.remove(temp);
            m_states.remove(temp);
            r->held = false;
            r->loser = true;
            emit activeConnectionsChanged();
            emit connectionStatesChanged();
            return;
        }
        // The older connection is replaced and closed, without a notice (that would
        // end the pair's connection on the other side).
        existing->held = false;
        existing->closed = true;
        existing->deadlineActive = false;
        if (existing->connection)
            existing->connection->cancel();
    } else if (stale && existing != r) {
        existing->held = false;
        existing->closed = true;
        existing->deadlineActive = false;
        existing->connection->cancel();
    }
    m_active.remove(temp);
    m_states.remove(temp);
    r->established = true;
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
    if (!r->deadlineActive || r->established || !isHeld(r))
        return;
    r->deadlineActive = false;
    logLine(kLog + QStringLiteral("Handshake timed out for ")
            + (r->outgoing ? r->targetUserId : r->id));
    resolvePending(r, {false, LANConnectionError(LANConnectionError::Code::handshakeTimeout)});
    closeRecord(r);
}

void LANConnectionManager::forgetTemporaryState(const RecordPtr& r)
{
    if (!r->established && m_states.remove(r->id) > 0)
        emit connectionStatesChanged();
}

void LANConnectionManager::cleanup(const RecordPtr& r)
{
    r->deadlineActive = false;
    resolvePending(r, {false, LANConnectionError::lanConnectionFailed()});
    if (!r->closed) {
        // After an end of stream or a read error the socket is closed here, not leaked.
        r->closed = true;
        if (r->connection)
            r->connection->cancel();
    }
    if (!isHeld(r))
        return;
    m_active.remove(r->id);
    r->held = false;
    emit activeConnectionsChanged();
    forgetTemporaryState(r);
    if (m_registry && r->established)
        m_registry->updateConnectionStatus(r->id, false);
    if (r->established)
        emit peerDisconnected(r->id);
}

void LANConnectionManager::closeRecord(const RecordPtr& r)
{
    if (!r->closed) {
        r->closed = true;
        if (r->connection)
            r->connection->cancel();
    }
    cleanup(r);
}

void LANConnectionManager::disconnectFrom(const QString& id)
{
    const RecordPtr r = m_active.value(id);
    if (!r)
        return;
    const bool notify = stateOf(id) == ConnectionState::connected && r->established && currentUserId
        && currentUserName;
    r->closed = true;
    r->deadlineActive = false;
    QPointer<NetConnection> c = r->connection;
    if (notify && c) {
        LANMessage notice(LANMessage::MessageType::disconnect, *currentUserId, *currentUserName,
                          QDateTime::currentDateTimeUtc(), LANMessage::MessagePayload::empty());
        LANSendResult error;
        if (const auto frame = frameOf(notice, &error)) {
            c->send(*frame, [c](const std::optional<QString>&) {
                if (c)
                    c->cancel();
            });
        } else {
            c->cancel();
        }
    } else if (c) {
        c->cancel();
    }
    m_active.remove(id);
    r->held = false;
    emit activeConnectionsChanged();
    if (r->established)
        setState(id, ConnectionState::disconnected);
    else
        forgetTemporaryState(r);
    resolvePending(r, {false, LANConnectionError::lanConnectionFailed()});
    if (m_registry && r->established)
        m_registry->updateConnectionStatus(id, false);
    logLine(kLog + QStringLiteral("Disconnected from ") + id);
    if (r->established)
        emit peerDisconnected(id);
}

void LANConnectionManager::disconnectAll()
{
    const QStringList ids = m_active.keys();
    for (const QString& id : ids)
        disconnectFrom(id);
}

std::optional<QByteArray> LANConnectionManager::frameOf(const LANMessage& m, LANSendResult* error) const
{
    auto frame = LANMessageProtocol::frame(m);
    if (!frame) {
        error->protocolError = frame.error();
        return std::nullopt;
    }
    return frame.value();
}

QCoro::Task<LANSendResult> LANConnectionManager::sendOn(RecordPtr r, QByteArray frame, bool acknowledged)
{
    if (!r->connection)
        co_return LANSendResult{LANConnectionError(LANConnectionError::Code::notConnected), std::nullopt};
    SendAwaiter awaiter;
    awaiter.connection = r->connection;
    awaiter.data = std::move(frame);
    awaiter.acknowledged = acknowledged;
    const std::optional<QString> error = co_await awaiter;
    if (error)
        co_return LANSendResult{LANConnectionError(LANConnectionError::Code::sendFailed, *error), std::nullopt};
    co_return LANSendResult{};
}

QCoro::Task<LANSendResult> LANConnectionManager::send(LANMessage message, QString peerId)
{
    if (!isConnected(peerId))
        co_return LANSendResult{LANConnectionError(LANConnectionError::Code::notConnected), std::nullopt};
    LANSendResult error;
    QByteArray bytes = frameOf(message, &error).value_or(QByteArray());
    if (bytes.isEmpty())
        co_return error;
    // Reported sent only once the friend's side acknowledged it: a link that dies first
    // reports the failure, and the caller takes the cloud instead.
    QCoro::Task<LANSendResult> sending = sendOn(m_active.value(peerId), std::move(bytes), true);
    LANSendResult result = co_await sending;
    co_return result;
}

QCoro::Task<LANSendResult> LANConnectionManager::sendRaw(LANMessage message, QString peerId)
{
    const RecordPtr r = m_active.value(peerId);
    if (!r)
        co_return LANSendResult{LANConnectionError(LANConnectionError::Code::notConnected), std::nullopt};
    LANSendResult error;
    QByteArray bytes = frameOf(message, &error).value_or(QByteArray());
    if (bytes.isEmpty())
        co_return error;
    QCoro::Task<LANSendResult> sending = sendOn(r, std::move(bytes));
    LANSendResult result = co_await sending;
    co_return result;
}
