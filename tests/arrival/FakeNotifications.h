#pragma once
// A notification service on a session bus exposing only the Inhibited property (the
// desktop's do-not-disturb).
#include <QDBusConnection>
#include <QObject>

class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
    Q_PROPERTY(bool Inhibited READ inhibited)
public:
    bool value = false;
    mutable int reads = 0;
    bool inhibited() const
    {
        ++reads;
        return value;
    }

    bool registerOn(QDBusConnection bus)
    {
        return bus.registerObject("/org/freedesktop/Notifications", this, QDBusConnection::ExportAllProperties)
            && bus.registerService("org.freedesktop.Notifications");
    }
};
