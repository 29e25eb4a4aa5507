/*
 * Implements LocalPingLink by forwarding every call to a LANConnectionManager it only points to.
 */
#pragma once
// The ping road's local link over the application's connection manager.
#include "arrival/LocalPingLink.h"

#include <QPointer>

class LANConnectionManager;

class LANConnectionLink : public LocalPingLink {
public:
    explicit LANConnectionLink(LANConnectionManager* manager);

    bool isConnected(const QString& peerId) const override;
    std::optional<QString> currentUserId() const override;
    std::optional<QString> currentUserName() const override;
    QCoro::Task<std::optional<QString>> send(LANMessage message, QString peerId) override;
    void setOnMessageReceived(Receiver receiver) override;

private:
    // A QPointer turns null once the manager is destroyed, which is why each method checks it
    // before use.
    QPointer<LANConnectionManager> m_manager;
};
