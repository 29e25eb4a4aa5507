#pragma once
// DNS-SD over the Avahi daemon (libavahi-client) on the Qt event loop. One client
// serves every registration and browser; it survives the daemon starting late,
// stopping and restarting: objects then report waiting and come back by themselves.
#include "platform/dnssd/AvahiQtPoll.h"
#include "platform/dnssd/DnsSd.h"

#include <QList>
#include <QObject>
#include <QTimer>

struct AvahiClient;
class AvahiRegistration;
class AvahiBrowser;

class AvahiBackend : public QObject, public dnssd::Backend {
    Q_OBJECT
public:
    explicit AvahiBackend(QObject* parent = nullptr);
    ~AvahiBackend() override;

    static AvahiBackend* shared();

    std::unique_ptr<dnssd::Registration> createRegistration(const dnssd::ServiceInfo& info) override;
    std::unique_ptr<dnssd::Browser> createBrowser(const QString& type, const QString& domain = {}) override;

    // Internal: used by the registration and browser objects.
    AvahiClient* runningClient() const;
    dnssd::Error waitingReason() const;
    void attachObject(QObject* o);
    void detachObject(QObject* o);

    void onClientState(AvahiClient* c, int state);

private:
    void connectClient();
    void dropClient();
    void notifyRunning();
    void notifyDown(bool failed, const dnssd::Error& error);

    AvahiQtPoll m_poll;
    AvahiClient* m_client = nullptr;
    bool m_running = false;
    dnssd::Error m_waiting;
    QTimer m_reconnect;
    QList<AvahiRegistration*> m_registrations;
    QList<AvahiBrowser*> m_browsers;
};
