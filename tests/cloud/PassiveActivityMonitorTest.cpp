/*
 * Tests the monitor that judges the user passive from media playback, display state, screensaver
 * and screen lock, with each input played by a fake source and the repeating check timer driven by
 * a fake clock. make() wires the fakes into an Environment and builds the monitor, so every test
 * calls it before touching monitor. Media answers arrive on a later turn of the event loop, so a
 * check's log line shows the media answer of the check before it. The rule the tests expect is
 * passive when video plays, or when a display is active with neither screensaver nor lock.
 */
#include "cloud/PassiveActivityMonitor.h"
#include "cloud/PresenceFakes.h"
#include "cloud/RoadFixture.h"
#include "support/TestUtil.h"

#include <QSignalSpy>

namespace {

class PassiveTest : public ::testing::Test {
protected:
    // Builds a fresh monitor on each call and replaces any earlier one; the environment points at
    // fixture members, which outlive it.
    void make()
    {
        PassiveActivityMonitor::Environment env;
        env.media = &media;
        env.displays = &displays;
        env.screensaver = &screensaver;
        env.lock = &lock;
        env.repeatingTimers = clock.factory();
        monitor = std::make_unique<PassiveActivityMonitor>(env);
    }
    // One check and the media answer it asked for.
    void checkAndSettle()
    {
        // Spins only when the check really issued a media query; without a media source the count
        // stays put and nothing is waited for.
        const int before = media.queries;
        monitor->checkActivity();
        if (media.queries > before)
            testutil::spin(20);
    }
    // Rebuilds the exact check line, e.g. checkLine(false, true, false, false, true) gives "...
    // video:false display:true screensaver:false locked:false -> passive:true".
    static QString checkLine(bool video, bool display, bool saver, bool locked, bool passive)
    {
        auto f = [](bool b) { return QString(b ? "true" : "false"); };
        return "PassiveActivityMonitor: Check - video:" + f(video) + " display:" + f(display) + " screensaver:"
            + f(saver) + " locked:" + f(locked) + " -> passive:" + f(passive);
    }

    FakeClock clock;
    FakeMediaSource media;
    FakeDisplaySource displays;
    FakeScreensaverSource screensaver;
    FakeLockSource lock;
    // Declared after the fakes, so it is destroyed before the sources it points at.
    std::unique_ptr<PassiveActivityMonitor> monitor;
};

// A rate of std::nullopt models a player that reports no rate.
NowPlayingInfo playing(std::optional<double> rate, const QString& player = "org.mpris.MediaPlayer2.fake")
{
    return NowPlayingInfo{rate, player};
}

// Every combination of the four flags, each set through its own source.
TEST_F(PassiveTest, PassiveFromTheFourFlags)
{
    make();
    monitor->startMonitoring();
    // Bit 0 is video, bit 1 display, bit 2 screensaver, bit 3 lock; bits = 6 means display and
    // screensaver on, so not passive.
    for (int bits = 0; bits < 16; ++bits) {
        const bool video = bits & 1, display = bits & 2, saver = bits & 4, locked = bits & 8;
        SCOPED_TRACE(bits);
        media.nowPlaying = video ? std::optional(playing(1.0)) : std::nullopt;
        // The fake reports sleep, so an active display is a single display that is not asleep.
        displays.asleep = QList<bool>{!display};
        emit(saver ? screensaver.screensaverStarted() : screensaver.screensaverStopped());
        emit(locked ? lock.screenLocked() : lock.screenUnlocked());
        // This first check fetches the media answer, so the second check on the next lines logs
        // this iteration's video flag, not the previous one's.
        checkAndSettle();
        LogLines log;
        monitor->checkActivity();
        // For bits = 9 (video and locked) this is true: playing video wins over the lock.
        const bool expected = video || (display && !saver && !locked);
        EXPECT_EQ(monitor->isPassive(), expected);
        EXPECT_TRUE(log.lines.contains(checkLine(video, display, saver, locked, expected)))
            << log.lines.join("\n").toStdString();
        // Lets the second check's media answer land before the next iteration changes what is
        // playing.
        testutil::spin(5);
    }
}

// The check's line shows the media answer of the check before; a player's name is logged.
TEST_F(PassiveTest, MediaAnswerArrivesAfterTheCheckLine)
{
    make();
    media.nowPlaying = playing(1.0);
    LogLines log;
    monitor->checkActivity();
    // The media answer is still pending here, so video reads false while the default fakes leave
    // the display active and the user passive.
    EXPECT_EQ(log.lines.last(), checkLine(false, true, false, false, true));
    EXPECT_FALSE(monitor->isVideoPlaying());
    ASSERT_TRUE(testutil::waitUntil([&] { return monitor->isVideoPlaying(); }));
    EXPECT_EQ(log.lines.last(), "PassiveActivityMonitor: Media playing from org.mpris.MediaPlayer2.fake");
    monitor->checkActivity();
    EXPECT_EQ(log.lines.last(), checkLine(true, true, false, false, true));
}

TEST_F(PassiveTest, PlaybackRate)
{
    struct Case {
        const char* name;
        std::optional<NowPlayingInfo> info;
        bool playing;
        bool logged;
    };
    // Only a positive rate counts as playing, and the player's name is logged only when it is not
    // empty.
    const QList<Case> cases = {
        {"rate 1", playing(1.0), true, true},
        {"rate 0.5", playing(0.5), true, true},
        {"rate 0", playing(0.0), false, false},
        {"negative rate", playing(-1.0), false, false},
        {"no rate", playing(std::nullopt), false, false},
        {"nothing playing", std::nullopt, false, false},
        {"no player name", playing(1.0, ""), true, false},
    };
    make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a settled "nothing playing" state, so its own answer is the one
        // logged.
        media.nowPlaying = std::nullopt;
        checkAndSettle();
        media.nowPlaying = c.info;
        LogLines log;
        checkAndSettle();
        EXPECT_EQ(monitor->isVideoPlaying(), c.playing);
        EXPECT_EQ(log.lines.filter("Media playing from").size(), c.logged ? 1 : 0);
    }
}

// Without a media source nothing ever plays; the load is logged either way.
TEST_F(PassiveTest, MediaSourceLoadLines)
{
    {
        // Scoped so this capture ends before the second monitor is built.
        LogLines log;
        make();
        EXPECT_EQ(log.lines, QStringList{"PassiveActivityMonitor: MPRIS media source loaded successfully"});
    }
    // With the source unavailable, make() logs the load failure, and no check ever queries it.
    media.available = false;
    LogLines log;
    make();
    EXPECT_EQ(log.lines, QStringList{"PassiveActivityMonitor: Could not load MPRIS media source"});
    media.nowPlaying = playing(1.0);
    checkAndSettle();
    // Extra time for any stray answer, so the zero count below is not a race.
    testutil::spin(20);
    EXPECT_EQ(media.queries, 0);
    EXPECT_FALSE(monitor->isVideoPlaying());
}

// Only the first 16 displays count; no answer or no display counts as active.
TEST_F(PassiveTest, DisplayStates)
{
    // Sixteen displays asleep and a seventeenth awake; the awake one lies past the first 16, so
    // the result is inactive.
    QList<bool> seventeen(17, true);
    seventeen[16] = false;
    // The 16th display is awake and still counted, so the result is active.
    QList<bool> lastOfSixteen(16, true);
    lastOfSixteen[15] = false;
    // Each pair is the asleep list and the expected isDisplayActive: any awake display among the
    // first 16, an empty list or no answer counts as active.
    const QList<std::pair<std::optional<QList<bool>>, bool>> cases = {
        {QList<bool>{false}, true},
        {QList<bool>{true}, false},
        {QList<bool>{true, true, false}, true},
        {seventeen, false},
        {lastOfSixteen, true},
        {QList<bool>{}, true},
        {std::nullopt, true},
    };
    make();
    for (int i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        displays.asleep = cases[i].first;
        monitor->checkDisplayState();
        EXPECT_EQ(monitor->isDisplayActive(), cases[i].second);
    }
}

// The screensaver is followed by its signals alone, at once; ScreenLockState tells the same.
TEST_F(PassiveTest, ScreensaverSignalsActAtOnce)
{
    make();
    monitor->startMonitoring();
    ASSERT_TRUE(screensaver.observing);
    // Recorded so the last line can show the signals started no check and no media query.
    const int queries = media.queries;
    ScreenLockState* state = monitor->screenLockState();
    // Counts ScreenLockState changes; one start and one stop give two.
    QSignalSpy changed(state, &ScreenLockState::changed);
    LogLines log;
    emit screensaver.screensaverStarted();
    EXPECT_TRUE(monitor->isScreensaverActive());
    EXPECT_FALSE(monitor->isPassive());
    EXPECT_TRUE(state->isScreensaverActive());
    EXPECT_TRUE(state->isObscured());
    emit screensaver.screensaverStopped();
    EXPECT_TRUE(monitor->isPassive());
    EXPECT_FALSE(state->isObscured());
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(log.lines, (QStringList{"PassiveActivityMonitor: Screensaver started",
                                      "PassiveActivityMonitor: Screensaver stopped"}));
    EXPECT_EQ(media.queries, queries);
}

// Signals set the lock at once; a check overwrites it with a readable state and keeps it
// when the state cannot be read.
TEST_F(PassiveTest, LockSignalsAndChecks)
{
    make();
    monitor->startMonitoring();
    ScreenLockState* state = monitor->screenLockState();
    LogLines log;
    emit lock.screenLocked();
    EXPECT_TRUE(monitor->isScreenLocked());
    EXPECT_TRUE(state->isScreenLocked());
    EXPECT_FALSE(monitor->isPassive());
    EXPECT_EQ(log.lines, QStringList{"PassiveActivityMonitor: Screen locked"});

    // An unreadable state keeps the locked flag from the signal, yet the check still asks the
    // source to refresh.
    lock.locked = std::nullopt;  // unreadable
    const int refreshes = lock.refreshes;
    monitor->checkScreenLock();
    EXPECT_TRUE(monitor->isScreenLocked());
    EXPECT_EQ(lock.refreshes, refreshes + 1);

    lock.locked = false;  // the session says unlocked
    monitor->checkScreenLock();
    EXPECT_FALSE(monitor->isScreenLocked());
    lock.locked = true;
    monitor->checkScreenLock();
    EXPECT_TRUE(monitor->isScreenLocked());
    // With the state unreadable again, the unlock signal's value stands through the check.
    lock.locked = std::nullopt;
    emit lock.screenUnlocked();
    monitor->checkScreenLock();
    EXPECT_FALSE(monitor->isScreenLocked());
    EXPECT_EQ(log.lines.last(), "PassiveActivityMonitor: Screen unlocked");
}

// Start: observers, a 30-second timer and one check at once. Stop: all gone, flags kept.
TEST_F(PassiveTest, StartAndStop)
{
    make();
    LogLines log;
    monitor->startMonitoring();
    EXPECT_EQ(log.lines, (QStringList{"PassiveActivityMonitor: Starting monitoring",
                                      checkLine(false, true, false, false, true)}));
    // The period is 30 seconds in milliseconds.
    EXPECT_EQ(clock.period(), 30'000);
    EXPECT_TRUE(screensaver.observing);
    EXPECT_TRUE(lock.observing);
    // One query from the check at start; 90 seconds of fake time fire the timer three times more,
    // for 4.
    EXPECT_EQ(media.queries, 1);
    clock.advance(90'000);
    EXPECT_EQ(media.queries, 4);

    // A second start adds no second timer.
    monitor->startMonitoring();
    EXPECT_EQ(clock.timerCount(), 1);

    // Set before stopping so the flags kept after the stop can be seen.
    emit screensaver.screensaverStarted();
    log.lines.clear();
    monitor->stopMonitoring();
    EXPECT_EQ(log.lines, QStringList{"PassiveActivityMonitor: Stopping monitoring"});
    EXPECT_EQ(clock.timerCount(), 0);
    EXPECT_FALSE(screensaver.observing);
    EXPECT_FALSE(lock.observing);
    // These signals arrive after the stop and are ignored: screensaver stays active, the lock
    // stays off, and the user stays not passive.
    emit screensaver.screensaverStopped();
    emit lock.screenLocked();
    EXPECT_TRUE(monitor->isScreensaverActive());
    EXPECT_FALSE(monitor->isScreenLocked());
    EXPECT_FALSE(monitor->isPassive());
}

} // namespace
