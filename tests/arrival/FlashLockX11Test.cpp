// A screen locker on a real X server: while the lock source reports the screen locked, a ping
// shows nothing and no flash panel goes above the locker; after the unlock the held ping
// flashes.
#include "FocusFakes.h"
#include "arrival/AudioManager.h"
#include "arrival/FakeTimers.h"
#include "arrival/FlashPanelManager.h"
#include "arrival/IncomingMessageListener.h"
#include "arrival/PingQueueManager.h"
#include "arrival/X11Grab.h"
#include "platform/desktop/ScreenLockerProbe.h"
#include "support/GroupProcess.h"
#include "support/KeyboardHeld.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>

namespace {

const QColor kLockerColour(30, 60, 200);

// A stand-in for a screen locker: an override-redirect window over the whole screen, raised
// above everything, as lockers on X11 make theirs.
class Locker : public QWidget {
public:
    Locker()
    {
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        setAutoFillBackground(true);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, kLockerColour);
        setPalette(pal);
        setGeometry(QGuiApplication::primaryScreen()->geometry());
    }
    void lock()
    {
        show();
        xcb_connection_t* c = x11::connection();
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, xcb_window_t(winId()), XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_flush(c);
    }
};

LANMessage ping(const QString& message)
{
    return LANMessage(LANMessage::MessageType::ping, QStringLiteral("ada"), QStringLiteral("Ada"),
                      QDateTime::currentDateTimeUtc(),
                      LANMessage::MessagePayload::pingContent(message, false, false, PingEffect::rain));
}

bool anyPanelViewable(const FlashPanelManager& manager)
{
    for (QWidget* panel : manager.flashPanels())
        if (isViewable(xcb_window_t(panel->winId())))
            return true;
    return false;
}

bool showsLocker(const QImage& img)
{
    const QColor c = img.pixelColor(img.width() / 2, img.height() / 2);
    return std::abs(c.red() - kLockerColour.red()) < 3 && std::abs(c.green() - kLockerColour.green()) < 3
           && std::abs(c.blue() - kLockerColour.blue()) < 3;
}

// The way from the listener to the flash panels with focus protection switched off (a lock
// holds pings all the same) and `lock` as the screen lock.
struct LockedRoad {
    explicit LockedRoad(ScreenLockState* lock)
        : lock(lock), focus(focusEnvironment()),
          manager(std::make_unique<AudioManager>(QStringLiteral(":/none")), flashEnvironment()),
          queue(&focus, show()), listener(listenerEnvironment())
    {
        focus.startMonitoring();
    }

    FocusProtectionManager::Environment focusEnvironment()
    {
        FocusProtectionManager::Environment e;
        e.assertionsPath = [] { return QStringLiteral("/nonexistent/brelvo-focus.json"); };
        e.repeatingTimers = checks.factory();
        e.focusProtectionEnabled = [] { return false; };
        e.screenLock = [l = lock] { return l; };
        return e;
    }
    FlashPanelManager::Environment flashEnvironment()
    {
        FlashPanelManager::Environment e = FlashPanelManager::systemEnvironment();
        e.flashStyle = [] { return QStringLiteral("siri"); };
        e.timers = timers.factory();
        e.screenLock = [l = lock] { return l; };
        return e;
    }
    std::function<void(const QString&, const QString&, bool, PingEffect, std::optional<double>)> show()
    {
        return [this](const QString& m, const QString& s, bool u, PingEffect e, std::optional<double> d) {
            manager.show(m, s, u, e, d);
        };
    }
    IncomingMessageListener::Environment listenerEnvironment()
    {
        IncomingMessageListener::Environment e;
        e.dndEnabled = [] { return false; };
        e.shouldQueue = [this] { return focus.shouldQueue(); };
        e.enqueue = [this](const QueuedPing& p) { queue.enqueue(p); };
        e.showFlash = show();
        return e;
    }

    ScreenLockState* lock;
    FakeRepeatingTimers checks;
    FocusProtectionManager focus;
    FakeTimers timers;
    FlashPanelManager manager;
    PingQueueManager queue;
    IncomingMessageListener listener;
};

TEST(FlashUnderScreenLock, NothingShowsOverTheLockerAndTheHeldPingFlashesAfterTheUnlock)
{
    ASSERT_TRUE(x11::isX11());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    FakeScreenLock lock;

    LockedRoad road(&lock);

    // A flash is up when the screen locks: its panels leave the screen to the locker.
    road.listener.handleLANMessage(ping(QStringLiteral("Before the lock")));
    ASSERT_TRUE(testutil::waitUntil([&] { return anyPanelViewable(road.manager); }));
    Locker locker;
    lock.set(true);
    locker.lock();
    ASSERT_TRUE(testutil::waitUntil([&] { return isViewable(xcb_window_t(locker.winId())); }));

    // A ping while locked is held; for longer than the panels' keep-on-top interval nothing
    // goes above the locker.
    LogCapture log;
    road.listener.handleLANMessage(ping(QStringLiteral("While you were locked")));
    testutil::spin(1600);
    EXPECT_EQ(road.queue.queueCount(), 1);
    EXPECT_FALSE(anyPanelViewable(road.manager));
    EXPECT_EQ(topmostWindow(), xcb_window_t(locker.winId()));
    EXPECT_TRUE(showsLocker(grabScreen(screen)));
    EXPECT_NE(road.manager.currentMessage(), QStringLiteral("While you were locked"));

    // The unlock ends the protection: the held ping flashes.
    locker.hide();
    lock.set(false);
    EXPECT_EQ(log.startingWith(QStringLiteral("FocusProtectionManager: Protection ended, posting notification")).size(), 1);
    ASSERT_TRUE(testutil::waitUntil([&] {
        return road.manager.currentMessage() == QStringLiteral("While you were locked") && anyPanelViewable(road.manager);
    }));
    EXPECT_EQ(road.queue.queueCount(), 0);
    EXPECT_EQ(log.startingWith(QStringLiteral("PingQueueManager: Flushing 1 queued pings")).size(), 1);
    testutil::spin(700); // the text fades in
    const QImage after = grabScreen(screen);
    EXPECT_FALSE(showsLocker(after));
    const QString shot = QDir(testutil::buildDir()).filePath(QStringLiteral("arrival-flash-after-unlock.png"));
    after.save(shot);
    std::printf("screenshot: %s\n", qPrintable(shot));
    // The message is on the screen in white, in the middle.
    int white = 0;
    for (int x = screen.width() / 2 - 200; x < screen.width() / 2 + 200; ++x)
        for (int y = screen.height() / 2 - 40; y < screen.height() / 2 + 60; ++y) {
            const QColor c = after.pixelColor(x, y);
            white += c.red() > 240 && c.green() > 240 && c.blue() > 240;
        }
    EXPECT_GT(white, 50);
    road.focus.stopMonitoring();
}

// The lock state as the application has it for a locker that told nobody: the real probe.
class ProbedLock : public ScreenLockState {
public:
    ProbedLock() { connect(&probe, &ScreenLockerProbe::changed, this, &ScreenLockState::changed); }
    bool isScreenLocked() const override { return false; }
    bool isScreensaverActive() const override { return false; }
    bool isLockerShown(bool look) const override { return look ? probe.isLockerShown() : probe.lastFound(); }
    mutable X11ScreenLockerProbe probe;
};

// i3lock started while an urgent flash is up, again and again: the flash finds itself
// covered and leaves the screen to it, i3lock always gets its grab, a ping waits, and once
// the locker is gone the held ping flashes.
TEST(FlashUnderScreenLock, ALockerThatToldNobodyCoversTheFlashAndAlwaysGetsItsGrab)
{
    ASSERT_TRUE(x11::isX11());
    ProbedLock lock;
    LockedRoad road(&lock);

    road.listener.handleLANMessage(ping(QStringLiteral("Before the lock")));
    ASSERT_TRUE(testutil::waitUntil([&] { return anyPanelViewable(road.manager); }));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        GroupProcess i3lock(QStringLiteral("i3lock"),
                            {QStringLiteral("-n"), QStringLiteral("-c"), QStringLiteral("1e3cc8")});
        ASSERT_TRUE(i3lock.started());
        EXPECT_TRUE(testutil::waitUntil(testutil::keyboardHeld, 5000)) << "i3lock has its grab";
        ASSERT_TRUE(testutil::waitUntil([&] { return !anyPanelViewable(road.manager); }, 3000)) << "the flash left";
        const QString held = QStringLiteral("While you were locked %1").arg(round);
        road.listener.handleLANMessage(ping(held));
        testutil::spin(1600); // past the panels' return to the top
        EXPECT_EQ(road.queue.queueCount(), 1);
        EXPECT_FALSE(anyPanelViewable(road.manager));
        EXPECT_TRUE(showsLocker(grabScreen(QGuiApplication::primaryScreen()->geometry())));
        i3lock.stop();
        ASSERT_TRUE(
            testutil::waitUntil([&] { return road.manager.currentMessage() == held && anyPanelViewable(road.manager); }, 5000));
        EXPECT_EQ(road.queue.queueCount(), 0);
    }
    road.focus.stopMonitoring();
}

} // namespace
