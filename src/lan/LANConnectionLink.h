#pragma once
// The ping road's local link over the connection manager. Made lazy (the application's), it
// reaches the manager only at activate(), once the local-network services start, so a
// profile with the switch off or nobody signed in never touches the local network; until
// then nobody is connected and the receiver is kept for later.
#include "lan/LocalPingLink.h"

#include <QPointer>

#include <functional>
#include <memory>

class LANConnectionLink : public LocalPingLink {
public:
    // Over `manager` from the start.
    explicit LANConnectionLink(LANConnectionManager* manager);
    // Inactive until activate(); `manager` gives the manager then (LANConnectionManager::shared()
    // when empty).
    static std::unique_ptr<LANConnectionLink> lazy(std::function<LANConnectionManager*()> manager = {});

    // From now on the link is the manager's; the receiver set so far goes to it.
    void activate();
    bool isActive() const { return m_active; }

    bool isConnected(const QString& peerId) const override;
    std::optional<QString> currentUserId() const override;
    std::optional<QString> currentUserName() const override;
    QCoro::Task<LANSendResult> send(LANMessage message, QString peerId) override;
    void setOnMessageReceived(Receiver receiver) override;

private:
    explicit LANConnectionLink(std::function<LANConnectionManager*()> manager);

    std::function<LANConnectionManager*()> m_makeManager;
    bool m_active = false;
    QPointer<LANConnectionManager> m_manager;
    Receiver m_receiver;
};
