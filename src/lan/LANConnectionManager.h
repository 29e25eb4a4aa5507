#pragma once
// Owns every local connection of this instance: accepted ones and the ones it opens to
// friends. A connection is filed under a temporary id until its handshake passes, then
// under the peer's user id. Only pings from such an established connection, in the name
// of the user it was established for, reach onMessageReceived.
//
// Each connection is tracked by its own record, so a late state report or read of a
// connection that is no longer held never touches a newer one filed under the same id.
// On a connection this side opens, nothing is read before the acceptor's key is proven and
// our handshake is out.
#include "lan/LANMessage.h"
#include "lan/LANMessageProtocol.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class LANIdentity;
class LANPeerRegistry;
class LANServiceManager;
class LANTrustValidator;
class NetConnection;
class QTimer;

class LANConnectionError {
public:
    enum class Code {
        connectionFailed,
        sendFailed,
        notAFriend,
        handshakeFailed,
        handshakeTimeout,
        alreadyConnected,
        notConnected,
        peerNotFound,
    };

    LANConnectionError(Code code, QString underlying = {}) : m_code(code), m_underlying(std::move(underlying)) {}

    Code code() const { return m_code; }
    // The carried error's description (connectionFailed, sendFailed).
    const QString& underlying() const { return m_underlying; }
    // "Connection failed: ...", "Not connected to peer", ...
    QString localizedDescription() const;

    // The error a waiting handshake ends with when its connection goes.
    static LANConnectionError lanConnectionFailed();

    friend bool operator==(const LANConnectionError& a, const LANConnectionError& b) { return a.m_code == b.m_code; }

private:
    Code m_code;
    QString m_underlying;
};

// What a send ends in: nothing (success), a connection error, or the framing's error.
struct LANSendResult {
    std::optional<LANConnectionError> connectionError;
    std::optional<LANMessageProtocolError> protocolError;
    bool ok() const { return !connectionError && !protocolError; }
    QString description() const;
};

class LANConnectionManager : public QObject {
    Q_OBJECT
public:
    enum class ConnectionState { connecting, handshaking, connected, disconnected, failed };

    // A recorded state; failed carries its error. Equal by case alone.
    struct StateEntry {
        ConnectionState state = ConnectionState::handshaking;
        QString error;
        friend bool operator==(const StateEntry& a, const StateEntry& b) { return a.state == b.state; }
    };

    // The outcome of opening a connection: accepted, refused, or an error.
    struct HandshakeResult {
        bool accepted = false;
        std::optional<LANConnectionError> error;
    };
    using HandshakeCompletion = std::function<void(const HandshakeResult&)>;

    struct Options {
        int handshakeTimeoutMs = 5000;
        // How often the keys of established links are checked against what their users
        // still publish; a link whose key was withdrawn or replaced ends (0: never).
        int keyRecheckMs = 15000;
    };

    static constexpr qsizetype readMaximum = 65536;
    // The largest frame taken from a connection whose handshake has not passed.
    static constexpr qsizetype preHandshakeFrameLimit = 65536;

    // service: its accepted connections come here (null: none). validator decides who passes;
    // identity gives the TLS certificate and checks the peers' keys against what their
    // users published (without one, accepted sockets are closed and keys are not checked).
    LANConnectionManager(LANServiceManager* service, LANTrustValidator* validator, LANPeerRegistry* registry,
                         LANIdentity* identity, const Options& options, QObject* parent = nullptr);
    LANConnectionManager(LANServiceManager* service, LANTrustValidator* validator, LANPeerRegistry* registry,
                         LANIdentity* identity, QObject* parent = nullptr);
    ~LANConnectionManager() override;

    static LANConnectionManager* shared();

    std::optional<QString> currentUserId;
    std::optional<QString> currentUserName;
    // Received pings, with the message's senderId.
    std::function<void(const LANMessage&, const QString&)> onMessageReceived;
    double handshakeTimeout() const { return m_options.handshakeTimeoutMs / 1000.0; }

    // The tables.
    QStringList activeConnectionIds() const { return m_active.keys(); }
    NetConnection* activeConnection(const QString& id) const;
    const QHash<QString, StateEntry>& connectionStates() const { return m_states; }
    std::optional<ConnectionState> stateOf(const QString& id) const;

    // True while an established connection is held for the peer.
    bool isConnected(const QString& peerId) const;
    // True while a connection this side opened to the user waits for its handshake.
    bool isConnecting(const QString& userId) const;

    // Closes and forgets the connection filed under id; an established one is told first.
    void disconnectFrom(const QString& id);
    void disconnectAll();

    // Sends over an established connection only; succeeds once the peer's side acknowledged
    // the bytes, fails when the link fails or closes before.
    QCoro::Task<LANSendResult> send(LANMessage message, QString peerId);
    // Sends on the connection filed under peerId, whatever its state.
    QCoro::Task<LANSendResult> sendRaw(LANMessage message, QString peerId);

    // Takes over an accepted connection (owned from now on).
    void handleIncomingConnection(NetConnection* connection);
    // Opens a connection to a friend (owned from now on): handshake, then established under
    // userId once its key is the friend's and the acknowledgement is accepted.
    void connectToPeer(const QString& userId, NetConnection* connection, HandshakeCompletion completion = {});

signals:
    void connectionStatesChanged();
    void activeConnectionsChanged();
    // An established connection for the user was filed / the one held went.
    void peerConnected(const QString& userId);
    void peerDisconnected(const QString& userId);

private:
    struct Record;
    using RecordPtr = std::shared_ptr<Record>;
    struct Pending {
        RecordPtr record;
        HandshakeCompletion completion;
    };

    void file(const RecordPtr& r, const QString& id);
    bool isHeld(const RecordPtr& r) const;
    void setState(const QString& id, ConnectionState state, const QString& error = {});
    void startReceiving(const RecordPtr& r);
    void receiveNext(const RecordPtr& r);
    void handleStateUpdate(const RecordPtr& r, int state, const QString& error);
    void handleReceivedData(const RecordPtr& r, const QByteArray& data);
    void dispatch(const RecordPtr& r, const LANMessage& m);
    QCoro::Task<void> handleHandshake(RecordPtr r, LANMessage m);
    void handleAck(const RecordPtr& r, const Pending& pending, const LANMessage& m);
    bool isFriend(const QString& userId) const;
    void dropNonFriends(const QSet<QString>& friends);
    void forgetTemporaryState(const RecordPtr& r, bool established);
    void establish(const RecordPtr& r, const QString& userId, const QString& initiatorId);
    // Ends a record: its connection is cancelled (once), a waiting handshake fails, and a
    // record still filed is taken out of the table. cleanup fails the handshake first.
    void cleanup(const RecordPtr& r);
    void closeRecord(const RecordPtr& r);
    void cancelConnection(const RecordPtr& r);
    void unfile(const RecordPtr& r, bool established);
    void resolvePending(const RecordPtr& r, const HandshakeResult& result);
    void onHandshakeTimeout(const RecordPtr& r);
    QCoro::Task<void> verifyAcceptor(RecordPtr r);
    void recheckKeys();
    QCoro::Task<void> recheckKey(RecordPtr r);
    void sendOutgoingHandshake(const RecordPtr& r);
    std::optional<QByteArray> frameOf(const LANMessage& m, LANSendResult* error) const;
    QCoro::Task<LANSendResult> sendOn(RecordPtr r, QByteArray frame, bool acknowledged = false);
    void adopt(NetConnection* c);

    LANServiceManager* m_service;
    QPointer<LANTrustValidator> m_validator;
    QPointer<LANPeerRegistry> m_registry;
    QPointer<LANIdentity> m_identity;
    Options m_options;
    QHash<QString, RecordPtr> m_active;
    QHash<QString, StateEntry> m_states;
    QHash<QString, Pending> m_pending;
    QTimer* m_keyTimer = nullptr;
};
