#pragma once
// What the ping road needs of the local network: whether a friend has an established
// connection, the name local pings go out under, sending one message, and the slot received
// pings come through. The application installs one (LANConnectionLink); without one nobody
// is connected and no local ping arrives.
#include "lan/LANConnectionManager.h"
#include "lan/LANMessage.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class LocalPingLink {
public:
    using Receiver = std::function<void(const LANMessage& message, const QString& senderId)>;

    virtual ~LocalPingLink() = default;

    // The installed link; null when none is.
    static LocalPingLink* shared();
    static void setShared(LocalPingLink* link); // not owned

    virtual bool isConnected(const QString& peerId) const = 0;
    virtual std::optional<QString> currentUserId() const = 0;
    virtual std::optional<QString> currentUserName() const = 0;
    // Nothing on success, else the connection's error (notConnected, sendFailed) or the
    // framing's (encodingFailed).
    virtual QCoro::Task<LANSendResult> send(LANMessage message, QString peerId) = 0;
    // Replaces the receiver; an empty one stops delivery.
    virtual void setOnMessageReceived(Receiver receiver) = 0;
};
