// The real program under real lockers: i3lock, xsecurelock and xscreensaver started from a
// hotkey tell nobody, and a logind lock whose LockedHint stays false (as xss-lock leaves it). In both, a friend's ping
// waits, nothing shows over the locker, and the held ping flashes once the lock ends.
#include "app/AppPair.h"
#include "cloud/DesktopBusFakes.h"
#include "support/GroupProcess.h"

#include <QDBusConnection>
#include <QImage>
#include <QProcess>

namespace {

// i3lock in the foreground, in the locker colour; stopped by its pid (it asks for a password
// the test does not have).
class I3lock {
public:
    bool start()
    {
        m_process.start(QStringLiteral("i3lock"), {QStringLiteral("-n"), QStringLiteral("-c"), QStringLiteral("1e3cc8")});
        return m_process.waitForStarted(5000);
    }
    void stop()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    ~I3lock() { stop(); }

private:
    QProcess m_process;
};

class AppScreenLocker : public AppPair {
protected:
    // Ben's program, signed in, its flash style the default.
    void startBen()
    {
        ben->writeSettings({"lan_enabled=false"});
        ben->start();
        ASSERT_GE(ben->waitForLine("IncomingMessageListener: Started listening for user " + benId), 0)
            << ben->output().toStdString();
        ASSERT_GE(ben->waitForLine("BrelvoApp: Ready"), 0);
        testutil::spin(500);
        ASSERT_TRUE(screenshots::take(name("before")));
    }
    // Ann's ping arrives while locked and is held; for longer than the panels' keep-on-top
    // interval the locker stays on top.
    void pingIsHeld(const QString& text)
    {
        const int from = ben->lineCount();
        EXPECT_EQ(annSends(text), "firebase");
        ASSERT_GE(ben->waitForLine("IncomingMessageListener: Received Firebase ping from Ann: " + text, 20000, from), 0)
            << ben->output().toStdString();
        ASSERT_GE(ben->waitForLine("PingQueueManager: Enqueued ping from Ann", 20000, from), 0)
            << ben->output().toStdString();
        testutil::spin(1600);
        ASSERT_TRUE(screenshots::take(name("locked")));
        EXPECT_TRUE(screenshots::showsLocker(name("locked")));
    }
    // After the lock: the held ping flashes over the desktop.
    void heldPingFlashes(int from)
    {
        ASSERT_GE(ben->waitForLine("PingQueueManager: Flushing 1 queued pings", 20000, from), 0)
            << ben->output().toStdString();
        testutil::spin(1500);
        ASSERT_TRUE(screenshots::take(name("after")));
        EXPECT_FALSE(screenshots::showsLocker(name("after")));
        EXPECT_GT(screenshots::differingPixels(name("before"), name("after")), 1280 * 800 / 20);
        EXPECT_TRUE(ben->terminateAndWait()) << ben->output().toStdString();
    }
    QString name(const char* what) const
    {
        return QStringLiteral("app-locker-%1-%2")
            .arg(QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name()), what);
    }
};

TEST_F(AppScreenLocker, I3lockThatToldNobodyHoldsThePing)
{
    ben->setEnv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root.path() + "/no-such-bus");
    startBen();
    I3lock locker;
    ASSERT_TRUE(locker.start());
    testutil::spin(700);
    pingIsHeld("Under i3lock");
    const int from = ben->lineCount();
    locker.stop();
    heldPingFlashes(from);
}

// xsecurelock and xscreensaver telling nobody, with no compositor and under picom, each
// started while the last flash is still up: the flash leaves the screen to the locker, a ping
// waits, and it flashes once the locker has gone.
TEST_F(AppScreenLocker, XsecurelockAndXscreensaverThatToldNobodyHoldThePing)
{
    ben->setEnv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root.path() + "/no-such-bus");
    startBen();
    for (const QString& compositorName : {QString(), QStringLiteral("picom")}) {
        std::unique_ptr<GroupProcess> compositor;
        if (!compositorName.isEmpty()) {
            compositor = std::make_unique<GroupProcess>(compositorName, QStringList{"--backend", "xrender"});
            ASSERT_TRUE(compositor->started());
            testutil::spin(1000);
        }
        for (const QString& locker : {QStringLiteral("xsecurelock"), QStringLiteral("xscreensaver")}) {
            const std::string what =
                locker.toStdString() + " under " + (compositorName.isEmpty() ? "no compositor" : "picom");
            const bool saver = locker == "xscreensaver";
            // xscreensaver ends with its drawing process only when told to.
            GroupProcess program(locker, saver ? QStringList{"-no-splash"} : QStringList{}, {},
                                 saver ? QStringList{"xscreensaver-command", "-exit"} : QStringList{});
            ASSERT_TRUE(program.started()) << what;
            testutil::spin(1500);
            if (saver)
                QProcess::execute("xscreensaver-command", {"-activate"});
            testutil::spin(700);
            const QString text = QString::fromStdString("Under " + what);
            const int from = ben->lineCount();
            EXPECT_EQ(annSends(text), "firebase");
            ASSERT_GE(
                ben->waitForLine("IncomingMessageListener: Received Firebase ping from Ann: " + text, 20000, from), 0)
                << what << ben->output().toStdString();
            ASSERT_GE(ben->waitForLine("PingQueueManager: Enqueued ping from Ann", 20000, from), 0)
                << what << ben->output().toStdString();
            testutil::spin(1600);
            EXPECT_LT(ben->indexOf("PingQueueManager: Flushing", from), 0) << what;
            const int unlocked = ben->lineCount();
            program.stop();
            ASSERT_GE(ben->waitForLine("PingQueueManager: Flushing 1 queued pings", 20000, unlocked), 0)
                << what << ben->output().toStdString();
            testutil::spin(1000);
        }
    }
    EXPECT_TRUE(ben->terminateAndWait()) << ben->output().toStdString();
}

// logind says Lock, its LockedHint stays false; the passive-activity check 30 s later reads
// that hint and must not end the lock.
TEST_F(AppScreenLocker, LogindLockOutlastsAStaleHint)
{
    FakeLogindManager manager;
    FakeLogindSession session;
    QDBusConnection logind = fakeServiceConnection(
        QDBusConnection::SystemBus, "logind", "org.freedesktop.login1", "/org/freedesktop/login1", &manager,
        QDBusConnection::ExportAllSlots);
    ASSERT_TRUE(logind.isConnected()) << "needs a private system bus";
    ASSERT_TRUE(logind.registerObject(manager.sessionPath, &session,
                                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                                          | QDBusConnection::ExportAllProperties));
    startBen();
    ASSERT_GE(ben->waitForLine("PassiveActivityMonitor: Check - "), 0) << ben->output().toStdString();
    testutil::spin(300);

    emit session.Lock();
    ASSERT_GE(ben->waitForLine("PassiveActivityMonitor: Screen locked"), 0) << ben->output().toStdString();
    const int locked = ben->lineCount();
    // The next periodic check (at most 30 s on) keeps the lock.
    const int check = ben->waitForLine("PassiveActivityMonitor: Check - ", 40000, locked);
    ASSERT_GE(check, 0) << ben->output().toStdString();
    EXPECT_EQ(ben->indexOf("locked:true", check), check) << ben->output().toStdString();
    // An i3lock window of a locker started by xss-lock: hides what is beneath.
    I3lock locker;
    ASSERT_TRUE(locker.start());
    testutil::spin(700);
    pingIsHeld("While logind says locked");

    const int from = ben->lineCount();
    locker.stop();
    emit session.Unlock();
    heldPingFlashes(from);
}

} // namespace
