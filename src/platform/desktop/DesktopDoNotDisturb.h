#pragma once
// The desktop's own do-not-disturb switches:
// - GNOME's notification banners turned off (org.gnome.desktop.notifications show-banners),
//   read and followed inside this process through GSettings;
// - the "Inhibited" property of the org.freedesktop.Notifications service on the session bus,
//   asked only while some program owns that name.
// Neither starts a program or a service that is not running.
#include "platform/desktop/FocusSources.h"

#include <QDBusConnection>
#include <QString>

#include <memory>

class GSettingsKey;
class QDBusServiceWatcher;

class GnomeBannersDoNotDisturb : public DoNotDisturbSource {
    Q_OBJECT
public:
    static constexpr const char* kSchema = "org.gnome.desktop.notifications";
    static constexpr const char* kKey = "show-banners";

    explicit GnomeBannersDoNotDisturb(QObject* parent = nullptr);
    ~GnomeBannersDoNotDisturb() override;

    bool isActive() const override { return m_active; }
    // The first call opens the key; from then on every change arrives by itself and later
    // calls have nothing to do.
    void refresh() override;

    enum class Schema { unknown, present, absent };
    Schema schema() const { return m_schema; }

private:
    void open();
    void setActive(bool on);

    Schema m_schema = Schema::unknown;
    bool m_opening = false;
    bool m_active = false;
    std::unique_ptr<GSettingsKey> m_key;
};

class NotificationsInhibitedDoNotDisturb : public DoNotDisturbSource {
    Q_OBJECT
public:
    explicit NotificationsInhibitedDoNotDisturb(QDBusConnection bus = QDBusConnection::sessionBus(),
                                                QObject* parent = nullptr);

    bool isActive() const override { return m_active; }
    // Asks the service, when one runs; without one the switch is off until a service
    // appears on the bus (which is read at once).
    void refresh() override;

private:
    void watchOwner();
    void read();
    void setActive(bool on);

    QDBusConnection m_bus;
    QDBusServiceWatcher* m_owner = nullptr;
    bool m_serviceRunning = true; // until the bus says otherwise
    bool m_active = false;
    bool m_pending = false;
    bool m_reportedNoBus = false;
};
