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
