// The table of LANConnectionManager: the records filed by id with their states, reading and
// sending on their connections, and closing them. The handshake is in LANConnectionHandshake.cpp.
#include "lan/LANConnectionManager.h"

#include "lan/LANConnectionRecord.h"
#include "lan/LANConnector.h"
#include "lan/LANIdentity.h"
#include "lan/LANPeerRegistry.h"
#include "lan/LANServiceManager.h"
#include "lan/LANTrustValidator.h"
#include "platform/log/Log.h"
#include "platform/net/TcpConnection.h"

#include <QSslSocket>
#include <QTimer>

#include <coroutine>

using lanconnection::kLog;

namespace {

// Waits for one send's completion.
struct SendAwaiter {
    // A QPointer, so a connection deleted before the awaiter suspends is seen as gone rather than
    // used.
    QPointer<NetConnection> connection;
    QByteArray data;
    bool acknowledged = false;
    std::optional<QString> error;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h)
    {
        // With no connection the error is set and resumption is queued on the event loop, rather
        // than being done from inside await_suspend.
        if (!connection) {
            error = QStringLiteral("Connection is gone");
            QTimer::singleShot(0, [h] { h.resume(); });
            return;
        }
        // Capturing this is sound because the awaiter lives in the suspended coroutine's frame
        // until resumption; the callback stores the error before resuming, so await_resume sees
        // it.
        auto done = [this, h](const std::optional<QString>& e) {
            error = e;
            h.resume();
        };
        // The acknowledged form is what send() requests, so a message counts as sent only once the
        // peer has confirmed it.
        if (acknowledged)
            connection->sendAcknowledged(data, done);
        else
            connection->send(data, done);
    }
    // No value means the send succeeded.
    std::optional<QString> await_resume() const { return error; }
};

} // namespace

QString LANConnectionError::localizedDescription() const
{
    // Only connectionFailed and sendFailed append the underlying text; every other code has a
    // fixed message.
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
    // The generic failure given to pending handshakes by cleanup, closeRecord and disconnectFrom.
    return LANConnectionError(Code::connectionFailed, QStringLiteral("The operation couldn't be completed. (LAN error -1.)"));
}

QString LANSendResult::description() const
{
    // A connection error takes precedence over a protocol error; an empty text means neither is
    // set, that is, success.
    if (connectionError)
        return connectionError->localizedDescription();
    if (protocolError)
        return LANMessageProtocolErrors::localizedDescription(*protocolError);
    return {};
}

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
        // Each accepted socket is wrapped in a TcpConnection with the identity's TLS
        // configuration. The QPointer guards against a callback that still runs after this manager
        // is gone.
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
    // A change in the friend list runs dropNonFriends, which closes established and still-opening
    // links to users no longer listed.
    if (m_validator)
        connect(m_validator, &LANTrustValidator::friendUserIdsChanged, this, &LANConnectionManager::dropNonFriends);
    // Periodic key rechecks run only with an identity and a positive interval; zero or a negative
    // value disables them.
    if (m_identity && m_options.keyRecheckMs > 0) {
        m_keyTimer = new QTimer(this);
        connect(m_keyTimer, &QTimer::timeout, this, &LANConnectionManager::recheckKeys);
        m_keyTimer->start(m_options.keyRecheckMs);
    }
}

LANConnectionManager::~LANConnectionManager()
{
    // Clears the callback so the service no longer holds a lambda bound to this manager.
    if (m_service)
        m_service->onConnectionAccepted = nullptr;
}

LANConnectionManager* LANConnectionManager::shared()
{
    // The function-local static is initialised once, and the manager is never deleted. The
    // connector is parented to the manager, so both live equally long.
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
    // Null for an unknown id. Records still handshaking are filed under their temporary id and can
    // be found by it.
    const RecordPtr r = m_active.value(id);
    return r ? r->connection.data() : nullptr;
}

std::optional<LANConnectionManager::ConnectionState> LANConnectionManager::stateOf(const QString& id) const
{
    // States are kept apart from the records: an established link's entry, such as disconnected or
    // failed, can outlive its record.
    const auto it = m_states.constFind(id);
    if (it == m_states.constEnd())
        return std::nullopt;
    return it->state;
}

bool LANConnectionManager::isConnected(const QString& peerId) const
{
    // A recorded "connected" counts only while its connection is still held.
    const RecordPtr r = m_active.value(peerId);
    // All three must hold: a record is filed, it is established, and its recorded state is
    // connected.
    return r && r->isEstablished() && stateOf(peerId) == ConnectionState::connected;
}

bool LANConnectionManager::isConnecting(const QString& userId) const
{
    // A linear scan, since an opening record is filed under its temporary id, not under the user
    // it targets.
    for (const RecordPtr& r : m_active) {
        if (r->state == Record::State::opening && r->targetUserId == userId)
            return true;
    }
    return false;
}

bool LANConnectionManager::isHeld(const RecordPtr& r) const
{
    // Identity of the pointer, not of the id: a record removed or replaced under its id reads as
    // not held. Callers check this after every await before touching the tables.
    return m_active.value(r->id) == r;
}

void LANConnectionManager::setState(const QString& id, ConnectionState state, const QString& error)
{
    // Overwrites any earlier state for the id and notifies listeners.
    m_states.insert(id, StateEntry{state, error});
    emit connectionStatesChanged();
}

void LANConnectionManager::file(const RecordPtr& r, const QString& id)
{
    // Does not remove the record's previous key; establish removes the temporary id itself before
    // refiling under the user id.
    r->id = id;
    m_active.insert(id, r);
    emit activeConnectionsChanged();
}

void LANConnectionManager::adopt(NetConnection* c)
{
    // Parenting to the manager makes each connection deleted with it at the latest.
    c->setParent(this);
}

void LANConnectionManager::startReceiving(const RecordPtr& r)
{
    receiveNext(r);
}

void LANConnectionManager::receiveNext(const RecordPtr& r)
{
    // Reads are chained one at a time: each callback requests the next, and the chain stops once
    // the record is closed or its connection is gone.
    if (!r->connection || r->state == Record::State::closed)
        return;
    QPointer<LANConnectionManager> self(this);
    // Each read asks for at least one byte and at most readMaximum.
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
                               // Data is handled before the end of stream is acted on, so bytes
                               // arriving together with the end are still dispatched.
                               if (!data.isEmpty())
                                   self->handleReceivedData(r, data);
                               // Handling the data can run callbacks that destroy the manager, so
                               // the guard is checked again.
                               if (!self)
                                   return;
                               if (endOfStream) {
                                   self->cleanup(r);
                                   return;
                               }
                               // The next read is requested only after this chunk is handled, so
                               // frames are processed in arrival order.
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
        // A failed state is recorded only for a held, established link; a temporary entry is
        // dropped by cleanup instead.
        if (isHeld(r) && r->isEstablished())
            setState(r->id, ConnectionState::failed, error);
        cleanup(r);
        // cleanup only cancels the connection; the object itself is released here, on the event
        // loop.
        if (r->connection)
            r->connection->deleteLater();
        break;
    case NetConnection::State::ready:
        logLine(kLog + QStringLiteral("Connection ready for ") + r->id);
        // Only the side that opened the connection verifies the acceptor's key on ready; an
        // accepted connection is already reading.
        if (r->state == Record::State::opening)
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
    // Once the buffer has failed, later data for the record is ignored.
    if (!isHeld(r) || r->buffer.hasFailed())
        return;
    // Before its handshake has passed a connection gets no more room than a handshake needs.
    r->buffer.setFrameLimit(r->isEstablished() ? LANMessageProtocol::maxFrameLength : preHandshakeFrameLimit);
    r->buffer.append(data);
    auto messages = r->buffer.extractMessages();
    // Only a buffer that has failed ends the connection; other extraction errors are logged and
    // the stream stays open.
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
        // A dispatched message can close, replace or refile the record, so the remaining messages
        // are dropped once it is no longer held.
        if (!isHeld(r))
            break;
        dispatch(r, m);
    }
}

void LANConnectionManager::forgetTemporaryState(const RecordPtr& r, bool established)
{
    // Established links keep their state entry; only a temporary entry is removed, and listeners
    // are told only if one existed.
    if (!established && m_states.remove(r->id) > 0)
        emit connectionStatesChanged();
}

void LANConnectionManager::cancelConnection(const RecordPtr& r)
{
    // Idempotent: a record already closed is not cancelled twice.
    if (r->state == Record::State::closed)
        return;
    r->state = Record::State::closed;
    if (r->connection)
        r->connection->cancel();
}

void LANConnectionManager::cleanup(const RecordPtr& r)
{
    // Read before cancelConnection sets the record's state to closed.
    const bool established = r->isEstablished();
    resolvePending(r, {false, LANConnectionError::lanConnectionFailed()});
    // After an end of stream or a read error the socket is closed here, not leaked.
    cancelConnection(r);
    unfile(r, established);
}

void LANConnectionManager::closeRecord(const RecordPtr& r)
{
    const bool established = r->isEstablished();
    cancelConnection(r);
    resolvePending(r, {false, LANConnectionError::lanConnectionFailed()});
    unfile(r, established);
}

void LANConnectionManager::unfile(const RecordPtr& r, bool established)
{
    // A record no longer held is left alone, so a stale record never removes the newer one filed
    // under the same id or reports a disconnection for it.
    if (!isHeld(r))
        return;
    m_active.remove(r->id);
    emit activeConnectionsChanged();
    forgetTemporaryState(r, established);
    // The registry and peerDisconnected hear only of links that had been established.
    if (m_registry && established)
        m_registry->updateConnectionStatus(r->id, false);
    if (established)
        emit peerDisconnected(r->id);
}

void LANConnectionManager::disconnectFrom(const QString& id)
{
    const RecordPtr r = m_active.value(id);
    if (!r)
        return;
    const bool established = r->isEstablished();
    // A disconnect notice goes out only on an established, connected link while a user is signed
    // in; otherwise the connection is cancelled at once.
    const bool notify = stateOf(id) == ConnectionState::connected && established && currentUserId && currentUserName;
    r->state = Record::State::closed;
    QPointer<NetConnection> c = r->connection;
    if (notify && c) {
        LANMessage notice(LANMessage::MessageType::disconnect, *currentUserId, *currentUserName,
                          QDateTime::currentDateTimeUtc(), LANMessage::MessagePayload::empty());
        LANSendResult error;
        if (const auto frame = frameOf(notice, &error)) {
            // The connection is cancelled once the notice's send completes, whether it failed or
            // not, so the notice is written before the close; the QPointer skips a connection
            // already deleted.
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
    // Removal is by id, so whatever record is filed under it goes, even one never held by the
    // caller.
    m_active.remove(id);
    emit activeConnectionsChanged();
    // An established link's id keeps a disconnected entry; a temporary id's entry is dropped.
    if (established)
        setState(id, ConnectionState::disconnected);
    else
        forgetTemporaryState(r, established);
    resolvePending(r, {false, LANConnectionError::lanConnectionFailed()});
    if (m_registry && established)
        m_registry->updateConnectionStatus(id, false);
    logLine(kLog + QStringLiteral("Disconnected from ") + id);
    if (established)
        emit peerDisconnected(id);
}

void LANConnectionManager::disconnectAll()
{
    // The ids are copied first because disconnectFrom removes entries from m_active during the
    // loop.
    const QStringList ids = m_active.keys();
    for (const QString& id : ids)
        disconnectFrom(id);
}

std::optional<QByteArray> LANConnectionManager::frameOf(const LANMessage& m, LANSendResult* error) const
{
    // error must be non-null whenever framing can fail; it receives the protocol error.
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
    // Suspends until the connection reports the send's completion.
    const std::optional<QString> error = co_await awaiter;
    if (error)
        co_return LANSendResult{LANConnectionError(LANConnectionError::Code::sendFailed, *error), std::nullopt};
    co_return LANSendResult{};
}

QCoro::Task<LANSendResult> LANConnectionManager::send(LANMessage message, QString peerId)
{
    // Requires an established, connected record; a link still handshaking is refused.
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
    // Unlike send, any filed record qualifies, including one still under its temporary id, and the
    // send is not acknowledged.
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
