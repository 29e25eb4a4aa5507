// The real program under a screen locker: while the desktop's screensaver says it is active,
// a friend's ping shows nothing over the locker; after the unlock the held ping flashes.
#include "app/AppPair.h"
#include "cloud/DesktopBusFakes.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QWidget>

namespace {

TEST_F(AppPair, APingWhileTheScreenIsLockedWaitsForTheUnlock)
{
    // The desktop's screensaver on the session bus; no system bus, so the lock follows it.
    FakeScreensaver saver;
    const QDBusConnection bus = fakeServiceConnection(QDBusConnection::SessionBus, "saver", "org.gnome.ScreenSaver",
                                                      "/org/gnome/ScreenSaver", &saver,
                                                      QDBusConnection::ExportAllSignals);
    ASSERT_TRUE(bus.isConnected());

    ben->writeSettings({"lan_enabled=false"});
    ben->setEnv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root.path() + "/no-such-bus");
    ben->start();
    ASSERT_GE(ben->waitForLine("IncomingMessageListener: Started listening for user " + benId), 0)
        << ben->output().toStdString();
    ASSERT_GE(ben->waitForLine("BrelvoApp: Ready"), 0);
    testutil::spin(500);
    ASSERT_TRUE(screenshots::take("app-lock-before"));

    // A locker: an override-redirect window over the whole screen, as lockers make theirs.
    QWidget locker;
    locker.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
    locker.setAutoFillBackground(true);
    QPalette pal = locker.palette();
    pal.setColor(QPalette::Window, screenshots::kLockerColour);
    locker.setPalette(pal);
    locker.setGeometry(QGuiApplication::primaryScreen()->geometry());
    emit saver.ActiveChanged(true);
    ASSERT_GE(ben->waitForLine("PassiveActivityMonitor: Screensaver started"), 0) << ben->output().toStdString();
    locker.show();
    locker.raise();
    testutil::spin(300);

    EXPECT_EQ(annSends("While you were locked"), "firebase");
    ASSERT_GE(ben->waitForLine("IncomingMessageListener: Received Firebase ping from Ann: While you were locked"), 0)
        << ben->output().toStdString();
    ASSERT_GE(ben->waitForLine("PingQueueManager: Enqueued ping from Ann"), 0) << ben->output().toStdString();
    testutil::spin(1600); // longer than the flash panels' keep-on-top interval
    ASSERT_TRUE(screenshots::take("app-lock-locked"));
    EXPECT_TRUE(screenshots::showsLocker("app-lock-locked"));

    // The unlock: the held ping flashes.
    locker.hide();
    emit saver.ActiveChanged(false);
    ASSERT_GE(ben->waitForLine("PingQueueManager: Flushing 1 queued pings"), 0) << ben->output().toStdString();
    testutil::spin(1500); // the flash fades in
    ASSERT_TRUE(screenshots::take("app-lock-after"));
    EXPECT_GT(screenshots::differingPixels("app-lock-before", "app-lock-after"), 1280 * 800 / 20);
    EXPECT_TRUE(ben->terminateAndWait()) << ben->output().toStdString();
}

} // namespace
