#pragma once
// The local link the application installs at launch. It reaches the local-network
// connection manager only once the local-network services start (activate()), so a profile
// with the switch off or nobody signed in never touches the local network; until then
// nobody is connected and the receiver is kept for later.
#include "arrival/LocalPingLink.h"

#include <functional>
#include <memory>

class LANConnectionManager;

class LazyLANLink : public LocalPingLink {
public:
    // manager: gives the manager on activation (LANConnectionManager::shared() when empty).
    explicit LazyLANLink(std::function<LANConnectionManager*()> manager = {});
    ~LazyLANLink() override;

    // From now on the link is the manager's; the receiver set so far goes to it.
    void activate();
    bool isActive() const { return m_link != nullptr; }
    // The manager once active, else null.
    LANConnectionManager* manager() const { return m_manager; }

    bool isConnected(const QString& peerId) const override;
    std::optional<QString> currentUserId() const override;
    std::optional<QString> currentUserName() const override;
    QCoro::Task<std::optional<QString>> send(LANMessage message, QString peerId) override;
    void setOnMessageReceived(Receiver receiver) override;

private:
    std::function<LANConnectionManager*()> m_makeManager;
    LANConnectionManager* m_manager = nullptr;
    std::unique_ptr<LocalPingLink> m_link;
    Receiver m_receiver;
};
