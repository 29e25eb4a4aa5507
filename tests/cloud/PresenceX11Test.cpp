// Presence on a real X server: the SYNC idle counter and its alarm, the screensaver idle time,
// the screensaver's events and DPMS.
#include "cloud/PassiveActivityMonitor.h"
#include "cloud/PresenceFixture.h"
#include "platform/desktop/InputIdleSources.h"
#include "platform/desktop/ScreenSources.h"
#include "platform/desktop/X11.h"

#include <QProcess>

namespace {

using Status = PresenceManager::UserStatus;

void run(const QString& program, const QStringList& args)
{
    ASSERT_EQ(QProcess::execute(program, args), 0) << program.toStdString() << " " << args.join(" ").toStdString();
}

// The real counter's alarm, with an idle time the test chooses.
class ChosenIdleXSync : public XSyncIdleSource {
public:
    qint64 reportedIdle = 0;
    void queryIdleTime(std::function<void(std::optional<qint64>)> done) override { done(reportedIdle); }
};

class PresenceX11Test : public PresenceFixture {
protected:
    void SetUp() override
    {
        PresenceFixture::SetUp();
        ASSERT_TRUE(x11::isX11());
    }
    QString writtenText() const
    {
        QString all;
        for (const RecordingStore::Write& w : recording->writes)
            for (auto it = w.data.begin(); it != w.data.end(); ++it)
                all += it.key() + "=" + it.value().debugString() + "\n";
        return all;
    }

};

// The counter tells the real idle time; a key press sets it back.
TEST_F(PresenceX11Test, IdleTimeCounters)
{
    XSyncIdleSource sync;
    XScreenSaverIdleSource saver;
    ASSERT_TRUE(sync.isPresent());
    ASSERT_TRUE(saver.isPresent());
    testutil::spin(600);
    for (UserInputSource* source : {static_cast<UserInputSource*>(&sync), static_cast<UserInputSource*>(&saver)}) {
        SCOPED_TRACE(source->name().toStdString());
        std::optional<qint64> idle;
        source->queryIdleTime([&](std::optional<qint64> ms) { idle = ms; });
        ASSERT_TRUE(idle.has_value());
        EXPECT_GE(*idle, 400);
    }
    // The first source that works, with no idle monitor on the session bus.
    std::unique_ptr<UserInputSource> chosen = createUserInputSource();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name(), "the X server's IDLETIME counter");

    // The fallback sees a key press within its one-second poll.
    bool active = false;
    QObject::connect(&saver, &UserInputSource::userActive, [&] { active = true; });
    saver.watchForActivity();
    run("xdotool", {"key", "a"});
    EXPECT_TRUE(testutil::waitUntil([&] { return active; }, 5000));
    EXPECT_FALSE(saver.isWatching());
    std::optional<qint64> idle;
    sync.queryIdleTime([&](std::optional<qint64> ms) { idle = ms; });
    ASSERT_TRUE(idle.has_value());
    EXPECT_LT(*idle, 3000);
}

// Away, then `xdotool key a`: the SYNC alarm writes online at once, before any tick.
TEST_F(PresenceX11Test, KeyPressWhileAwayWritesOnlineThroughTheSyncAlarm)
{
    ChosenIdleXSync input;
    ASSERT_TRUE(input.isPresent());
    makePresence(&input);
    presence->startTracking();
    input.reportedIdle = 40'000;
    clock.nowMs += 40'000;
    presence->checkPresence();
    ASSERT_EQ(presence->currentStatus(), Status::away);
    ASSERT_TRUE(input.isWatching());
    testutil::spin(100);

    LogLines log;
    const int writes = int(recording->writes.size());
    run("xdotool", {"key", "a"});
    ASSERT_TRUE(testutil::waitUntil([&] { return presence->currentStatus() == Status::online; }));
    EXPECT_EQ(int(recording->writes.size()), writes + 1);
    EXPECT_EQ(recording->statuses().last(), "online");
    EXPECT_EQ(log.lines.filter("PresenceManager: ").join("\n"), "PresenceManager: User returned from away");
    EXPECT_FALSE(input.isWatching());
}

// What the user types reaches neither the log nor the store: only that an input happened.
TEST_F(PresenceX11Test, NothingTypedIsKept)
{
    ChosenIdleXSync input;
    makePresence(&input);
    LogLines log;
    presence->startTracking();
    input.reportedIdle = 40'000;
    clock.nowMs += 40'000;
    presence->checkPresence();
    ASSERT_TRUE(input.isWatching());
    testutil::spin(100);
    run("xdotool", {"type", "--delay", "5", "qzxjvkwp"});
    ASSERT_TRUE(testutil::waitUntil([&] { return presence->currentStatus() == Status::online; }));
    input.reportedIdle = 0;
    clock.advance(10'000);
    presence->stopTracking();
    testutil::waitUntil([&] { return !presence->hasPendingWrite(); });

    const QString logged = log.lines.join("\n");
    const QString written = writtenText();
    for (const QString& text : {logged, written}) {
        EXPECT_FALSE(text.contains("qzxjvkwp")) << text.toStdString();
        EXPECT_FALSE(text.contains("keycode", Qt::CaseInsensitive)) << text.toStdString();
    }
    for (const RecordingStore::Write& w : recording->writes)
        EXPECT_EQ(w.data.keys(), (QStringList{"is_dnd", "last_ping", "status"}));
    const QStringList statuses = recording->statuses();
    EXPECT_EQ(statuses.mid(0, 3), (QStringList{"online", "away", "online"}));
    EXPECT_EQ(statuses.last(), "offline");
}

// `xset s activate` sets the screensaver flag through the X server's event, before any poll.
TEST_F(PresenceX11Test, XScreensaverEventsSetTheFlagAtOnce)
{
    DesktopScreensaverSource screensaver;
    DpmsDisplaySource displays;
    PassiveActivityMonitor::Environment env;
    env.screensaver = &screensaver;
    env.displays = &displays;
    env.repeatingTimers = clock.factory();
    PassiveActivityMonitor monitor(env);
    LogLines log;
    monitor.startMonitoring();
    // This server has no DPMS: the display counts as awake, said once.
    monitor.checkActivity();
    EXPECT_TRUE(monitor.isDisplayActive());
    EXPECT_EQ(log.lines.filter("No DPMS").size(), 1);
    ASSERT_TRUE(screensaver.isObserving());
    testutil::spin(50);

    log.lines.clear();
    run("xset", {"s", "activate"});
    ASSERT_TRUE(testutil::waitUntil([&] { return monitor.isScreensaverActive(); }));
    EXPECT_FALSE(monitor.isPassive());
    EXPECT_TRUE(monitor.screenLockState()->isObscured());
    EXPECT_EQ(clock.timerCount(), 1);
    run("xset", {"s", "reset"});
    ASSERT_TRUE(testutil::waitUntil([&] { return !monitor.isScreensaverActive(); }));
    EXPECT_EQ(log.lines, (QStringList{"PassiveActivityMonitor: Screensaver started",
                                      "PassiveActivityMonitor: Screensaver stopped"}));

    monitor.stopMonitoring();
    run("xset", {"s", "activate"});
    testutil::spin(200);
    EXPECT_FALSE(monitor.isScreensaverActive());
    run("xset", {"s", "reset"});
}

} // namespace
