#pragma once
// Internal to LANConnectionManager.cpp and LANConnectionHandshake.cpp: the record of one
// connection and the prefix of the lines they log.
#include "lan/LANConnectionManager.h"
#include "platform/net/TcpConnection.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

namespace lanconnection {

inline const QString kLog = QStringLiteral("LANConnectionManager: ");

} // namespace lanconnection

struct LANConnectionManager::Record {
    // Where the connection is. The handshake deadline runs in the first three.
    enum class State {
        opening,           // opened to a friend: the acceptor's key, our handshake, its answer
        awaitingHandshake, // accepted: the peer's handshake is awaited
        validating,        // accepted: the peer's handshake is being checked
        established,       // passed, filed under the peer's user id
        rechecking,        // established, its key being checked against what the user publishes
        setAside,          // passed, but the pair's other connection stays: closed once answered
        closed,            // cancel was asked for
    };

    QPointer<NetConnection> connection;
    QString id;             // the id it is filed under, or was last filed under
    State state = State::awaitingHandshake;
    QString targetUserId;   // opened to a friend: that friend
    QString initiatorId;    // the user who opened it
    QByteArray peerKey;     // the key the link was established with
    LANReceiveBuffer buffer;

    bool isEstablished() const { return state == State::established || state == State::rechecking; }
    bool hasDeadline() const
    {
        return state == State::opening || state == State::awaitingHandshake || state == State::validating;
    }
};
