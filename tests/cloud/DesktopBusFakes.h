#pragma once
// Desktop services as a test plays them on its private buses: the session's idle monitor, an
// MPRIS player, a screensaver and logind's manager and session. Each lives on its own
// connection, so the code under test talks to it through the bus daemon.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QSet>
#include <QVariantMap>

#include <gtest/gtest.h>

// One named connection per fake; registers the service name and the object.
inline QDBusConnection fakeServiceConnection(QDBusConnection::BusType bus, const QString& connectionName,
                                             const QString& service, const QString& path, QObject* object,
                                             QDBusConnection::RegisterOptions options)
{
    QDBusConnection c = QDBusConnection::connectToBus(bus, connectionName);
    EXPECT_TRUE(c.isConnected()) << connectionName.toStdString();
    EXPECT_TRUE(c.registerObject(path, object, options)) << path.toStdString();
    EXPECT_TRUE(c.registerService(service)) << service.toStdString();
    return c;
}

class FakeIdleMonitor : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Mutter.IdleMonitor")
public:
    quint64 idle = 0;
    QSet<uint> activeWatches;
    uint nextId = 1;

    // Input: the idle time resets and every user-active watch fires once.
    void userInput()
    {
        idle = 0;
        const QSet<uint> fired = activeWatches;
        activeWatches.clear();
        for (uint id : fired)
            emit WatchFired(id);
    }

public slots:
    quint64 GetIdletime() { return idle; }
    uint AddUserActiveWatch()
    {
        activeWatches.insert(nextId);
        return nextId++;
    }
    void RemoveWatch(uint id) { activeWatches.remove(id); }

signals:
    void WatchFired(uint id);
};

class FakeMprisPlayer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ rate)
public:
    QString status = QStringLiteral("Playing");
    double playbackRate = 1.0;
    QString playbackStatus() const { return status; }
    double rate() const { return playbackRate; }
};

class FakeScreensaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.ScreenSaver")
signals:
    void ActiveChanged(bool active);
};

class FakeLogindManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/c1");
public slots:
    QDBusObjectPath GetSession(const QString&) { return QDBusObjectPath(sessionPath); }
    QDBusObjectPath GetSessionByPID(uint) { return QDBusObjectPath(sessionPath); }
};

class FakeLogindSession : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(bool LockedHint READ lockedHint)
public:
    bool hint = false;
    bool lockedHint() const { return hint; }
    // What a screen locker does once it shows: LockedHint true, announced.
    void setHint(QDBusConnection& c, const QString& path, bool value)
    {
        hint = value;
        QDBusMessage m = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("PropertiesChanged"));
        m << QStringLiteral("org.freedesktop.login1.Session") << QVariantMap{{QStringLiteral("LockedHint"), value}}
          << QStringList{};
        c.send(m);
    }
signals:
    void Lock();
    void Unlock();
};
