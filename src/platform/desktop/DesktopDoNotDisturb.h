#pragma once
// The desktop's own do-not-disturb switches:
// - GNOME's notification banners turned off (org.gnome.desktop.notifications show-banners),
//   read with the gsettings tool once the schema is known to be installed, then followed
//   by one long-running "gsettings monitor";
// - the "Inhibited" property of the org.freedesktop.Notifications service on the session bus.
// Both read asynchronously and never start anything that is not running.
#include "platform/desktop/FocusSources.h"

#include <QDBusConnection>
#include <QPointer>
#include <QString>

class QProcess;

class GnomeBannersDoNotDisturb : public DoNotDisturbSource {
    Q_OBJECT
public:
    static constexpr const char* kSchema = "org.gnome.desktop.notifications";
    static constexpr const char* kKey = "show-banners";

    // program: the gsettings tool, looked up in PATH when it has no slash.
    explicit GnomeBannersDoNotDisturb(QString program = QStringLiteral("gsettings"),
                                      QObject* parent = nullptr);
    ~GnomeBannersDoNotDisturb() override;

    bool isActive() const override { return m_active; }
    void refresh() override;

    enum class Schema { unknown, present, absent };
    Schema schema() const { return m_schema; }
    // A read is under way.
    bool isReading() const { return !m_running.isNull(); }
    // Changes are being followed.
    bool isFollowing() const { return !m_monitor.isNull(); }

private:
    void run(const QStringList& args, std::function<void(bool ok, const QByteArray& out)> done);
    void startMonitor();
    void readMonitor();
    void setActive(bool on);

    QString m_program;
    Schema m_schema = Schema::unknown;
    bool m_active = false;
    QPointer<QProcess> m_running;
    QPointer<QProcess> m_monitor;
};

class NotificationsInhibitedDoNotDisturb : public DoNotDisturbSource {
    Q_OBJECT
public:
    explicit NotificationsInhibitedDoNotDisturb(QDBusConnection bus = QDBusConnection::sessionBus(),
                                                QObject* parent = nullptr);

    bool isActive() const override { return m_active; }
    void refresh() override;

private:
    void setActive(bool on);

    QDBusConnection m_bus;
    bool m_active = false;
    bool m_pending = false;
    bool m_reportedNoBus = false;
};
