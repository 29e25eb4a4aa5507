// Presence over the desktop's D-Bus services, played by fakes on the test's own session bus
// and on a private bus that stands in for the system bus.
#include "cloud/DesktopBusFakes.h"
#include "cloud/PassiveActivityMonitor.h"
#include "cloud/PresenceFixture.h"
#include "platform/desktop/InputIdleSources.h"
#include "platform/desktop/MprisMediaSource.h"
#include "platform/desktop/ScreenSources.h"

namespace {

using Status = PresenceManager::UserStatus;
constexpr QDBusConnection::RegisterOptions kSlots =
    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals | QDBusConnection::ExportAllProperties;

class PresenceBusTest : public PresenceFixture {
protected:
    void SetUp() override
    {
        PresenceFixture::SetUp();
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    }
    void TearDown() override
    {
        PresenceFixture::TearDown();
        for (const QString& name : fakeConnections)
            QDBusConnection::disconnectFromBus(name);
    }
    QDBusConnection fake(QDBusConnection::BusType bus, const QString& service, const QString& path, QObject* object)
    {
        const QString name = QStringLiteral("fake-%1").arg(fakeConnections.size());
        fakeConnections << name;
        return fakeServiceConnection(bus, name, service, path, object, kSlots);
    }
    // A tick after `ms` and its answer from the bus.
    void tickAfter(qint64 ms, Status expected)
    {
        const int writes = int(recording->writes.size());
        clock.nowMs += ms;
        presence->checkPresence();
        ASSERT_TRUE(testutil::waitUntil([&] { return int(recording->writes.size()) > writes; }));
        EXPECT_EQ(presence->currentStatus(), expected);
    }

    QStringList fakeConnections;
};

// The idle monitor's idle time makes the user away; its user-active watch writes online at once.
TEST_F(PresenceBusTest, IdleMonitorActiveWatchWritesOnlineAtOnce)
{
    EXPECT_FALSE(MutterIdleMonitorSource::isPresent(QDBusConnection::sessionBus()));
    FakeIdleMonitor monitor;
    fake(QDBusConnection::SessionBus, MutterIdleMonitorSource::kService, MutterIdleMonitorSource::kPath, &monitor);
    ASSERT_TRUE(MutterIdleMonitorSource::isPresent(QDBusConnection::sessionBus()));
    std::unique_ptr<UserInputSource> input = createUserInputSource();
    ASSERT_TRUE(input);
    EXPECT_EQ(input->name(), "the session's idle monitor");

    makePresence(input.get());
    presence->startTracking();
    monitor.idle = 12'000;
    tickAfter(40'000, Status::online);  // the bus says 12 s: still online
    monitor.idle = 45'000;
    tickAfter(50'000, Status::away);
    ASSERT_TRUE(testutil::waitUntil([&] { return monitor.activeWatches.size() == 1; }));

    LogLines log;
    const int writes = int(recording->writes.size());
    monitor.userInput();
    ASSERT_TRUE(testutil::waitUntil([&] { return presence->currentStatus() == Status::online; }));
    EXPECT_EQ(int(recording->writes.size()), writes + 1);
    EXPECT_EQ(recording->statuses().last(), "online");
    EXPECT_EQ(log.lines.filter("PresenceManager: ").join("\n"), "PresenceManager: User returned from away");

    // Away again, then stopped: the watch is taken back from the monitor.
    monitor.idle = 50'000;
    tickAfter(50'000, Status::away);
    ASSERT_TRUE(testutil::waitUntil([&] { return monitor.activeWatches.size() == 1; }));
    presence->stopTracking();
    ASSERT_TRUE(testutil::waitUntil([&] { return monitor.activeWatches.isEmpty(); }));
}

// A player on the bus keeps an idle user online; once it pauses the user goes away.
TEST_F(PresenceBusTest, MprisPlayerKeepsAnIdleUserOnline)
{
    FakeMprisPlayer paused;
    paused.status = "Paused";
    FakeMprisPlayer player;
    fake(QDBusConnection::SessionBus, "org.mpris.MediaPlayer2.aaa", "/org/mpris/MediaPlayer2", &paused);
    fake(QDBusConnection::SessionBus, "org.mpris.MediaPlayer2.fakeplayer", "/org/mpris/MediaPlayer2", &player);

    MprisMediaSource media;
    PassiveActivityMonitor::Environment env;
    env.media = &media;
    env.repeatingTimers = clock.factory();
    PassiveActivityMonitor monitor(env);
    FakeInputSource input;
    input.idleMs = 600'000;
    makePresence(&input, [&] { return monitor.isPassive(); });
    presence->startTracking();

    LogLines log;
    monitor.checkActivity();
    ASSERT_TRUE(testutil::waitUntil([&] { return monitor.isVideoPlaying(); }));
    EXPECT_TRUE(log.lines.contains("PassiveActivityMonitor: Media playing from org.mpris.MediaPlayer2.fakeplayer"));
    tickAfter(600'000, Status::online);

    // No passive presence left but the media: pausing it makes the user away.
    FakeDisplaySource asleep;
    asleep.asleep = QList<bool>{true};
    PassiveActivityMonitor::Environment env2 = env;
    env2.displays = &asleep;
    PassiveActivityMonitor darkMonitor(env2);
    makePresence(&input, [&] { return darkMonitor.isPassive(); });
    presence->startTracking();
    darkMonitor.checkActivity();
    ASSERT_TRUE(testutil::waitUntil([&] { return darkMonitor.isVideoPlaying(); }));
    tickAfter(600'000, Status::online);
    player.status = "Paused";
    darkMonitor.checkActivity();
    ASSERT_TRUE(testutil::waitUntil([&] { return !darkMonitor.isVideoPlaying(); }));
    tickAfter(5'000, Status::away);
}

// logind's Lock makes the user not passive at once; LockedHint then holds the lock over checks.
TEST_F(PresenceBusTest, LogindSessionLock)
{
    QDBusConnection system = QDBusConnection::connectToBus(QDBusConnection::SystemBus, "test-system");
    ASSERT_TRUE(system.isConnected()) << "needs a private system bus";
    FakeLogindManager manager;
    FakeLogindSession session;
    QDBusConnection logind =
        fake(QDBusConnection::SystemBus, "org.freedesktop.login1", "/org/freedesktop/login1", &manager);
    ASSERT_TRUE(logind.registerObject(manager.sessionPath, &session, kSlots));

    LogindScreenLockSource lock(system, QDBusConnection::sessionBus());
    PassiveActivityMonitor::Environment env;
    env.lock = &lock;
    env.repeatingTimers = clock.factory();
    PassiveActivityMonitor monitor(env);
    monitor.startMonitoring();
    ASSERT_TRUE(testutil::waitUntil([&] { return lock.lockedState() == std::optional<bool>(false); }));
    EXPECT_EQ(lock.sessionPath(), manager.sessionPath);
    EXPECT_TRUE(monitor.isPassive());

    LogLines log;
    emit session.Lock();
    ASSERT_TRUE(testutil::waitUntil([&] { return monitor.isScreenLocked(); }));
    EXPECT_FALSE(monitor.isPassive());
    EXPECT_EQ(log.lines, QStringList{"PassiveActivityMonitor: Screen locked"});

    session.setHint(logind, manager.sessionPath, true);
    ASSERT_TRUE(testutil::waitUntil([&] { return lock.lockedState() == std::optional<bool>(true); }));
    monitor.checkActivity();
    EXPECT_TRUE(monitor.isScreenLocked());

    emit session.Unlock();
    session.setHint(logind, manager.sessionPath, false);
    ASSERT_TRUE(testutil::waitUntil([&] { return !monitor.isScreenLocked(); }));
    ASSERT_TRUE(testutil::waitUntil([&] { return lock.lockedState() == std::optional<bool>(false); }));
    monitor.checkActivity();
    EXPECT_TRUE(monitor.isPassive());
    monitor.stopMonitoring();
    emit session.Lock();
    testutil::spin(100);
    EXPECT_FALSE(monitor.isScreenLocked());
    QDBusConnection::disconnectFromBus("test-system");
}

// A locker that locks through logind often leaves LockedHint as it was (xss-lock starting
// i3lock on lock-session): the Lock signal holds over every check, and a hint read overrides
// the signals only when the hint itself changed.
TEST_F(PresenceBusTest, LockSignalHoldsWhileTheHintStaysStale)
{
    QDBusConnection system = QDBusConnection::connectToBus(QDBusConnection::SystemBus, "test-system");
    ASSERT_TRUE(system.isConnected()) << "needs a private system bus";
    FakeLogindManager manager;
    FakeLogindSession session;
    QDBusConnection logind =
        fake(QDBusConnection::SystemBus, "org.freedesktop.login1", "/org/freedesktop/login1", &manager);
    ASSERT_TRUE(logind.registerObject(manager.sessionPath, &session, kSlots));

    LogindScreenLockSource lock(system, QDBusConnection::sessionBus());
    PassiveActivityMonitor::Environment env;
    env.lock = &lock;
    env.repeatingTimers = clock.factory();
    PassiveActivityMonitor monitor(env);
    monitor.startMonitoring();
    ASSERT_TRUE(testutil::waitUntil([&] { return lock.lockedState() == std::optional<bool>(false); }));
    // Checks as the 30 s timer makes them, each with its hint read answered.
    const auto checks = [&](int n) {
        for (int i = 0; i < n; ++i) {
            monitor.checkActivity();
            testutil::spin(150);
        }
    };

    emit session.Lock();
    ASSERT_TRUE(testutil::waitUntil([&] { return monitor.isScreenLocked(); }));
    checks(3);
    EXPECT_TRUE(monitor.isScreenLocked()) << "a stale false hint must not end the lock";
    EXPECT_FALSE(monitor.isPassive());

    emit session.Unlock();
    ASSERT_TRUE(testutil::waitUntil([&] { return !monitor.isScreenLocked(); }));
    checks(2);
    EXPECT_FALSE(monitor.isScreenLocked());

    // The hint turns true without a signal: the next read locks.
    session.hint = true;
    checks(2);
    EXPECT_TRUE(monitor.isScreenLocked());
    // Unlock while the hint stays true: the signal holds again.
    emit session.Unlock();
    ASSERT_TRUE(testutil::waitUntil([&] { return !monitor.isScreenLocked(); }));
    checks(2);
    EXPECT_FALSE(monitor.isScreenLocked());
    monitor.stopMonitoring();
    QDBusConnection::disconnectFromBus("test-system");
}

// Without a system bus the session bus's screensaver signal sets the lock, and checks keep it.
TEST_F(PresenceBusTest, NoSystemBusLockFollowsTheScreensaverSignal)
{
    QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/brelvo-no-bus"),
                                                         QStringLiteral("no-system-bus"));
    ASSERT_FALSE(none.isConnected());
    FakeScreensaver saver;
    fake(QDBusConnection::SessionBus, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", &saver);

    LogindScreenLockSource lock(none, QDBusConnection::sessionBus());
    DesktopScreensaverSource screensaver;
    PassiveActivityMonitor::Environment env;
    env.lock = &lock;
    env.screensaver = &screensaver;
    env.repeatingTimers = clock.factory();
    PassiveActivityMonitor monitor(env);
    LogLines log;
    monitor.startMonitoring();
    EXPECT_TRUE(log.lines.contains("PassiveActivityMonitor: No system bus, the lock follows the screensaver signals only"));

    emit saver.ActiveChanged(true);
    ASSERT_TRUE(testutil::waitUntil([&] { return monitor.isScreenLocked() && monitor.isScreensaverActive(); }));
    monitor.checkActivity();
    monitor.checkActivity();
    EXPECT_TRUE(monitor.isScreenLocked());
    EXPECT_FALSE(monitor.isPassive());
    EXPECT_TRUE(log.lines.contains("PassiveActivityMonitor: Check - video:false display:true screensaver:true "
                                   "locked:true -> passive:false"));
    EXPECT_EQ(log.lines.filter("No system bus").size(), 1);

    emit saver.ActiveChanged(false);
    ASSERT_TRUE(testutil::waitUntil([&] { return !monitor.isScreenLocked() && !monitor.isScreensaverActive(); }));
    EXPECT_TRUE(monitor.isPassive());
    QDBusConnection::disconnectFromBus("no-system-bus");
}

} // namespace
