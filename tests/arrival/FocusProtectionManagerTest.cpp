/*
 * Tests FocusProtectionManager, which decides whether incoming pings are held back: it reads a
 * Focus-mode assertions file and a desktop do-not-disturb switch, scans the desktop's windows for
 * meeting applications and capture tools, and combines these findings with two settings into
 * shouldQueue. Each test builds a FocusFixture whose members stand for the file, the window list,
 * the screen lock, the do-not-disturb switch and the repeating timer, then runs checks by hand or
 * through startMonitoring. LogCapture collects the manager's log lines so the exact "Check" and
 * error lines can be compared. The end of protection is observed through focusProtectionEnded,
 * which must fire once per change from queueing to not queueing.
 */
#include "FocusFakes.h"

#include "support/TestUtil.h"

#include <QDir>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using FocusMode = FocusProtectionManager::FocusMode;
// kDnd and kSleep are the two identifiers the manager maps to FocusMode::dnd and FocusMode::sleep;
// kWork stands for any other identifier, which must count as no Focus at all.
const QString kDnd = QStringLiteral("com.apple.donotdisturb.mode.default");
const QString kSleep = QStringLiteral("com.apple.sleep.mode");
const QString kWork = QStringLiteral("com.apple.focus.work");
// Each failed read logs one line beginning with this prefix and followed by a description of the
// failure.
const QString kErrorPrefix = QStringLiteral("FocusProtectionManager: Error reading Focus mode: ");

// One assertions-file scenario: with no content the file is removed before the check, and active,
// mode and errorLine are what that check must report.
struct FileCase {
    const char* name;
    std::optional<QByteArray> content;  // none: no file
    bool active;
    std::optional<FocusMode> mode;
    bool errorLine;
};

// Builds a single store assertion record whose details name the given mode identifier, the
// innermost shape the reader looks for.
QByteArray record(const QString& mode)
{
    return "{\"assertionDetails\":{\"assertionDetailsModeIdentifier\":\"" + mode.toUtf8() + "\"}}";
}

TEST(FocusProtectionManager, readsTheFocusModeFromTheAssertionsFile)
{
    const QByteArray dndRecord = record(kDnd);
    // The over-cap case is a valid document naming do-not-disturb, padded with
    // kMaxAssertionsFileSize spaces so it exceeds the cap by the length of its JSON; it must be
    // refused by size even though it would parse.
    QByteArray oversized = "{\"storeAssertionRecords\":[" + dndRecord + "]}";
    oversized += QByteArray(FocusProtectionManager::kMaxAssertionsFileSize, ' ');
    // The cases fix the layout rules: a "data" list of objects replaces the top-level records even
    // when it is empty, a "data" list holding a non-object falls back to the top-level records,
    // the last data entry with records wins, while inside one record list the first known mode
    // wins, and identifiers must match case for case.
    const QList<FileCase> cases = {
        {"no file", std::nullopt, false, std::nullopt, false},
        {"another Focus mode only", assertionsNaming({kWork}), false, std::nullopt, false},
        {"sleep", assertionsNaming({kSleep}), true, FocusMode::sleep, false},
        {"do not disturb", assertionsNaming({kDnd}), true, FocusMode::dnd, false},
        {"first counted record decides", assertionsNaming({kWork, kSleep, kDnd}), true, FocusMode::sleep, false},
        {"empty data ignores top-level records",
         "{\"data\":[],\"storeAssertionRecords\":[" + dndRecord + "]}", false, std::nullopt, false},
        {"top-level records without data", "{\"storeAssertionRecords\":[" + dndRecord + "]}", true,
         FocusMode::dnd, false},
        {"data that is no list of objects falls back to top-level records",
         "{\"data\":[1],\"storeAssertionRecords\":[" + dndRecord + "]}", true, FocusMode::dnd, false},
        {"later entry decides",
         "{\"data\":[{\"other\":1},{\"storeAssertionRecords\":[" + record(kWork) + "]},{\"storeAssertionRecords\":["
             + record(kSleep) + "]}]}",
         true, FocusMode::sleep, false},
        {"entry with a non-object record is skipped",
         "{\"data\":[{\"storeAssertionRecords\":[7," + dndRecord + "]}]}", false, std::nullopt, false},
        {"records without details or with a non-text identifier are skipped",
         "{\"storeAssertionRecords\":[{\"x\":1},{\"assertionDetails\":5},"
         "{\"assertionDetails\":{\"assertionDetailsModeIdentifier\":3}},"
             + dndRecord + "]}",
         true, FocusMode::dnd, false},
        {"identifier compared exactly", assertionsNaming({kDnd.toUpper()}), false, std::nullopt, false},
        {"empty top-level records", "{\"storeAssertionRecords\":[]}", false, std::nullopt, false},
        {"top level is a list", "[" + dndRecord + "]", false, std::nullopt, false},
        {"invalid JSON", "{\"data\": [", false, std::nullopt, true},
        {"empty file", "", false, std::nullopt, true},
        {"larger than the cap", oversized, false, std::nullopt, true},
    };
    // Every case starts from a fresh fixture in which a do-not-disturb file was already found, so
    // a case expecting no Focus also proves the earlier finding is cleared rather than kept.
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        FocusFixture f;
        // A Focus found by an earlier check must be cleared by this one.
        f.stage(assertionsNaming({kDnd}));
        f.manager->checkFocusMode();
        ASSERT_TRUE(f.manager->isFocusModeActive());
        if (c.content)
            f.stage(*c.content);
        else
            f.unstage();
        // Created after the priming check, so only the lines of the check under test are counted.
        LogCapture log;
        f.manager->checkFocusMode();
        EXPECT_EQ(f.manager->isFocusModeActive(), c.active);
        EXPECT_EQ(f.manager->activeFocusMode(), c.mode);
        // A missing file or a file without a known mode is no error; only unreadable, malformed or
        // oversized content gives exactly one error line.
        EXPECT_EQ(log.startingWith(kErrorPrefix).size(), c.errorLine ? 1 : 0) << log.lines.join('\n').toStdString();
    }
}

// The error is logged at each check, not only at the first failure, and checkProtection reads the
// file just as checkFocusMode does.
TEST(FocusProtectionManager, unreadableFilesGiveTheErrorLineAtEveryCheck)
{
    FocusFixture f;
    f.stage("not json");
    LogCapture log;
    f.manager->checkProtection();
    f.manager->checkProtection();
    ASSERT_EQ(log.startingWith(kErrorPrefix).size(), 2);
    // The line is longer than the bare prefix, so a description follows it.
    EXPECT_GT(log.lines.first().size(), kErrorPrefix.size());  // with a description
    EXPECT_FALSE(f.manager->isFocusModeActive());

    // A directory where the file should be: an error, not a hang or a crash.
    f.unstage();
    // mkpath makes a directory at the very path the file would occupy, so the next read meets a
    // directory instead of a file.
    ASSERT_TRUE(QDir().mkpath(f.path));
    log.lines.clear();
    f.manager->checkFocusMode();
    EXPECT_EQ(log.startingWith(kErrorPrefix), QStringList{kErrorPrefix + "not a regular file"});
}

// HOME is pointed at a temporary folder so that "~/assertions.json" from the environment must
// resolve to a file inside it.
TEST(FocusProtectionManager, expandsATildeToTheHomeFolder)
{
    QTemporaryDir home;
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    {
        QFile file(home.filePath("assertions.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(assertionsNaming({kSleep}));
    }
    FocusProtectionManager::Environment env;
    // Only the path provider is replaced; every other Environment member keeps its default.
    env.assertionsPath = [] { return QStringLiteral("~/assertions.json"); };
    FocusProtectionManager m(env);
    m.checkFocusMode();
    // HOME is restored right after the check, before any expectation is evaluated.
    qputenv("HOME", oldHome);
    EXPECT_EQ(m.activeFocusMode(), FocusMode::sleep);
}

TEST(FocusProtectionManager, defaultFileLivesInTheProfilesConfigFolder)
{
    testutil::ScopedConfigHome config;
    // The default file is "brelvo/focus-assertions.json" under whatever config folder
    // ScopedConfigHome has set for the test.
    EXPECT_EQ(FocusProtectionManager::defaultAssertionsPath(), config.path() + "/brelvo/focus-assertions.json");
}

TEST(FocusProtectionManager, desktopDoNotDisturbCountsAsTheDoNotDisturbMode)
{
    FocusFixture f;
    // No file is staged, so the desktop switch alone must make the Focus active as do-not-disturb.
    f.dnd.active = true;
    f.manager->checkFocusMode();
    EXPECT_TRUE(f.manager->isFocusModeActive());
    EXPECT_EQ(f.manager->activeFocusMode(), FocusMode::dnd);
    // One refresh per check: the switch is asked again so its next state is seen at the following
    // check.
    EXPECT_EQ(f.dnd.refreshes, 1);  // asked again for the next check
    // The spy starts after the first check; a second check while still active must not emit any
    // change, so the manager may not reset its finding to off and then back on.
    QSignalSpy flips(f.manager.get(), &FocusProtectionManager::isFocusModeActiveChanged);
    f.manager->checkFocusMode();
    EXPECT_EQ(flips.count(), 0);  // no passing "off" inside a check

    // A mode from the file is named as the file says.
    f.stage(assertionsNaming({kSleep}));
    f.manager->checkFocusMode();
    EXPECT_EQ(f.manager->activeFocusMode(), FocusMode::sleep);

    f.unstage();
    // With both the file and the switch gone, the Focus is off and no mode is named.
    f.dnd.active = false;
    f.manager->checkFocusMode();
    EXPECT_FALSE(f.manager->isFocusModeActive());
    EXPECT_EQ(f.manager->activeFocusMode(), std::nullopt);
}

// One window-list scenario: the windows in stacking order, the index of the active one (-1 for
// none) and whether sharing must be found.
struct SharingCase {
    const char* name;
    QList<DesktopWindow> windows;
    int active;
    bool sharing;
};

TEST(FocusProtectionManager, detectsMeetingsAndScreenCapture)
{
    // The helper takes instance, class and title; judging by the cases below, a fourth argument
    // false marks a minimised window and a fifth true marks one of the program's own windows.
    const DesktopWindow zoom = window("zoom", "zoom", "Zoom Meeting");
    const DesktopWindow editor = window("gedit", "Gedit", "notes.txt");
    // A meeting application counts when it is frontmost; in the background it counts only if an
    // on-screen window that is not one of ours has a sharing word in its title. Capture tools
    // count whenever they are on screen, active or not, and never when minimised. Class names
    // match in any case, and our own windows never pose as meeting applications.
    const QList<SharingCase> cases = {
        {"nothing running", {}, -1, false},
        {"zoom frontmost", {editor, zoom}, 1, true},
        {"teams for linux frontmost", {window("teams-for-linux", "teams-for-linux")}, 0, true},
        {"slack by its class, any case", {window("slack-bin", "Slack")}, 0, true},
        {"zoom in the background, a window titled Presentation",
         {zoom, window("libreoffice", "libreoffice-impress", "Quarterly Presentation.odp")}, 1, true},
        {"zoom in the background, its own sharing toolbar",
         {window("zoom", "zoom", "You are Sharing"), editor}, 1, true},
        {"zoom in the background, no keyword", {zoom, editor}, 1, false},
        {"keyword only in a minimised window", {zoom, window("a", "A", "screen share", false), editor}, 2, false},
        {"keyword only in one of our own windows", {zoom, window("brelvo", "Brelvo", "share", true, true)}, 1,
         false},
        {"no meeting application, a window titled screen share", {window("gedit", "Gedit", "screen share")}, 0,
         false},
        {"a capture tool on screen", {editor, window("obs", "obs", "OBS 29")}, 0, true},
        {"a capture tool by class", {window("simplescreenrecorder", "SimpleScreenRecorder")}, -1, true},
        {"a capture tool minimised", {editor, window("obs", "obs", "OBS", false)}, 0, false},
        {"an unknown application frontmost", {window("xterm", "XTerm", "share")}, 0, false},
        {"our own window cannot pose as a meeting", {window("zoom", "zoom", "", true, true)}, 0, false},
    };
    for (const SharingCase& c : cases) {
        SCOPED_TRACE(c.name);
        FocusFixture f;
        f.windows.list.windows = c.windows;
        f.windows.list.activeIndex = c.active;
        // Only the window check runs, so the assertions file plays no part in these results.
        f.manager->checkScreenSharing();
        EXPECT_EQ(f.manager->isScreenSharingActive(), c.sharing);
    }
}

TEST(FocusProtectionManager, mapsWindowClassesToMeetingApplications)
{
    // Classes are matched regardless of case but in full: a class that merely begins with a known
    // name, or an empty one, maps to nothing.
    const QList<std::pair<DesktopWindow, std::optional<QString>>> cases = {
        {window("zoom", "zoom"), "us.zoom.xos"},
        {window("Zoom", "Zoom"), "us.zoom.xos"},
        {window("microsoft teams - preview", "Microsoft Teams - Preview"), "com.microsoft.teams"},
        {window("discord", "discord"), "com.discord.Discord"},
        {window("webex", "Webex"), "com.cisco.webexmeetingsapp"},
        {window("crx_kjgfgldnnfoeklkmfkjfagphfepbbdan", "Google-chrome"), "com.google.meet"},
        {window("zoomer", "Zoomer"), std::nullopt},
        {window("", ""), std::nullopt},
    };
    for (const auto& [w, id] : cases) {
        SCOPED_TRACE(w.className.toStdString());
        EXPECT_EQ(FocusProtectionManager::meetingApplicationId(w), id);
    }
    // Every identifier of the table is a listed meeting application.
    for (const auto& entry : FocusProtectionManager::meetingApplicationTable())
        EXPECT_TRUE(FocusProtectionManager::defaultScreenSharingApps().contains(entry.second)) << entry.first.toStdString();
}

// Settings and situation of one check, with the shouldQueue it must yield.
struct QueueCase {
    bool enabled;
    bool duringShare;
    bool focus;
    bool sharing;
    bool shouldQueue;
};

TEST(FocusProtectionManager, shouldQueueFollowsTheSettings)
{
    // Together the cases give shouldQueue = enabled && (focus || (sharing && duringShare)); e.g.
    // {true, false, false, true} yields false because sharing alone needs queueing during screen
    // share.
    const QList<QueueCase> cases = {
        {true, true, false, false, false}, {true, true, true, false, true},  {true, true, false, true, true},
        {true, false, false, true, false}, {true, false, true, true, true},  {false, true, true, true, false},
        {false, true, true, false, false}, {false, false, false, true, false},
    };
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.enabled << c.duringShare << c.focus << c.sharing);
        FocusFixture f;
        f.focusProtectionEnabled = c.enabled;
        f.queueDuringScreenShare = c.duringShare;
        if (c.focus)
            f.stage(assertionsNaming({kDnd}));
        if (c.sharing)
            f.windows.activate(window("zoom", "zoom"));
        // One checkProtection runs both the file check and the window check.
        f.manager->checkProtection();
        // The findings are reported whatever the settings; only shouldQueue depends on them.
        EXPECT_EQ(f.manager->isFocusModeActive(), c.focus);
        EXPECT_EQ(f.manager->isScreenSharingActive(), c.sharing);
        EXPECT_EQ(f.manager->shouldQueue(), c.shouldQueue);
    }
}

TEST(FocusProtectionManager, writesTheCheckLine)
{
    struct LineCase {
        std::optional<QByteArray> file;
        bool sharing;
        bool duringShare;
        QString line;
    };
    const QString p = QStringLiteral("FocusProtectionManager: Check - ");
    // Modes are written as "Do Not Disturb" or "Sleep", or "(none)" when no Focus is active; the
    // last case shows screenShare reported true while shouldQueue stays false because queueing
    // during screen share is off.
    const QList<LineCase> cases = {
        {std::nullopt, false, true, p + "focus:false (none) screenShare:false -> shouldQueue:false"},
        {assertionsNaming({kDnd}), false, true, p + "focus:true (Do Not Disturb) screenShare:false -> shouldQueue:true"},
        {assertionsNaming({kSleep}), true, true, p + "focus:true (Sleep) screenShare:true -> shouldQueue:true"},
        {std::nullopt, true, false, p + "focus:false (none) screenShare:true -> shouldQueue:false"},
    };
    for (const LineCase& c : cases) {
        FocusFixture f;
        f.queueDuringScreenShare = c.duringShare;
        if (c.file)
            f.stage(*c.file);
        if (c.sharing)
            f.windows.activate(window("teams-for-linux", "teams-for-linux"));
        LogCapture log;
        f.manager->checkProtection();
        // A check that ends nothing writes exactly this one line.
        EXPECT_EQ(log.lines, QStringList{c.line});
    }
}

TEST(FocusProtectionManager, postsTheEndOfProtectionOnceWhenItEnds)
{
    FocusFixture f;
    QSignalSpy ended(f.manager.get(), &FocusProtectionManager::focusProtectionEnded);
    f.stage(assertionsNaming({kDnd}));
    f.manager->checkProtection();
    f.manager->checkProtection();
    // Repeated checks while still protected post nothing.
    EXPECT_EQ(ended.count(), 0);

    f.unstage();
    LogCapture log;
    f.manager->checkProtection();
    EXPECT_EQ(ended.count(), 1);
    ASSERT_EQ(log.lines.size(), 2);
    // The ending line is written before the Check line of the same check.
    EXPECT_EQ(log.lines[0], "FocusProtectionManager: Protection ended, posting notification");
    EXPECT_TRUE(log.lines[1].startsWith("FocusProtectionManager: Check - focus:false"));

    // A further check with protection already over posts nothing again.
    f.manager->checkProtection();
    EXPECT_EQ(ended.count(), 1);
}

// A locked screen or a running screensaver holds pings whatever the settings, and its end
// releases them: at once when it is monitoring, from the lock's own signal.
TEST(FocusProtectionManager, aLockedScreenHoldsPingsWhateverTheSettings)
{
    struct Case {
        const char* name;
        bool locked, screensaver;
    };
    for (const Case& c : {Case{"locked", true, false}, Case{"screensaver", false, true}, Case{"both", true, true}}) {
        SCOPED_TRACE(c.name);
        FocusFixture f;
        f.focusProtectionEnabled = false;
        f.queueDuringScreenShare = false;
        f.manager->startMonitoring();
        QSignalSpy ended(f.manager.get(), &FocusProtectionManager::focusProtectionEnded);
        EXPECT_FALSE(f.manager->shouldQueue());
        // No check runs here: the lock is read when shouldQueue and isScreenObscured are asked,
        // and it queues even with both settings off.
        f.lock.set(c.locked, c.screensaver);
        EXPECT_TRUE(f.manager->isScreenObscured());
        EXPECT_TRUE(f.manager->shouldQueue());
        EXPECT_EQ(ended.count(), 0);
        // A Focus mode that ends while the screen stays locked releases nothing.
        f.stage(assertionsNaming({kDnd}));
        // Each fire runs one check: the first finds do-not-disturb, the second finds it gone, yet
        // nothing is posted while the screen stays obscured.
        f.timers.fire();
        f.unstage();
        f.timers.fire();
        EXPECT_EQ(ended.count(), 0);
        LogCapture log;
        f.lock.set(false, false);
        EXPECT_FALSE(f.manager->shouldQueue());
        // One notification covers both the ended Focus and the released lock.
        EXPECT_EQ(ended.count(), 1);
        EXPECT_EQ(log.startingWith("FocusProtectionManager: Protection ended").size(), 1);
        f.manager->stopMonitoring();
        // Not monitoring: the lock is still read at every question.
        f.lock.set(true);
        EXPECT_TRUE(f.manager->shouldQueue());
    }
}

TEST(FocusProtectionManager, aMeetingKeepsProtectionAfterDoNotDisturbEnds)
{
    FocusFixture f;
    QSignalSpy ended(f.manager.get(), &FocusProtectionManager::focusProtectionEnded);
    f.stage(assertionsNaming({kDnd}));
    f.windows.activate(window("zoom", "zoom"));
    f.manager->checkProtection();
    f.unstage();
    // Do-not-disturb is gone but the meeting application is still frontmost, so queueing continues
    // without posting.
    f.manager->checkProtection();
    EXPECT_TRUE(f.manager->shouldQueue());
    EXPECT_EQ(ended.count(), 0);

    // Only when the frontmost window is no longer a meeting application does protection end, once.
    f.windows.activate(window("gedit", "Gedit"));
    f.manager->checkProtection();
    EXPECT_FALSE(f.manager->shouldQueue());
    EXPECT_EQ(ended.count(), 1);
}

TEST(FocusProtectionManager, turningTheSettingsOffDuringProtectionEndsIt)
{
    struct SettingCase {
        const char* name;
        bool focusFile;
        bool meeting;
        std::function<void(FocusFixture&)> turnOff;
    };
    const QList<SettingCase> cases = {
        {"focus protection off during Do Not Disturb", true, false, [](FocusFixture& f) { f.focusProtectionEnabled = false; }},
        {"focus protection off during a meeting", false, true, [](FocusFixture& f) { f.focusProtectionEnabled = false; }},
        {"queueing during screen share off during a meeting", false, true,
         [](FocusFixture& f) { f.queueDuringScreenShare = false; }},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.name);
        FocusFixture f;
        QSignalSpy ended(f.manager.get(), &FocusProtectionManager::focusProtectionEnded);
        if (c.focusFile)
            f.stage(assertionsNaming({kDnd}));
        if (c.meeting)
            f.windows.activate(window("zoom", "zoom"));
        f.manager->checkProtection();
        ASSERT_TRUE(f.manager->shouldQueue());
        // shouldQueue reads the settings at each call, while the notification waits for the next
        // check.
        c.turnOff(f);
        EXPECT_FALSE(f.manager->shouldQueue());  // the listener stops queueing at once
        EXPECT_EQ(ended.count(), 0);
        f.manager->checkProtection();  // the situation itself has not changed
        EXPECT_EQ(ended.count(), 1);
        // A second check after the ending posts nothing more.
        f.manager->checkProtection();
        EXPECT_EQ(ended.count(), 1);
    }
}

TEST(FocusProtectionManager, monitorsOnTimerTicksAndApplicationSwitches)
{
    FocusFixture f;
    LogCapture log;
    const QString check = QStringLiteral("FocusProtectionManager: Check - ");
    f.manager->startMonitoring();
    // startMonitoring logs its start and runs one check straight away, before any timer tick.
    ASSERT_EQ(log.lines.size(), 2);
    EXPECT_EQ(log.lines[0], "FocusProtectionManager: Starting monitoring");
    EXPECT_TRUE(log.lines[1].startsWith(check));  // one check at once
    EXPECT_TRUE(f.timers.running());
    EXPECT_TRUE(f.manager->isMonitoring());
    // The timer repeats every 5.0 and the window list is watched once.
    EXPECT_EQ(f.timers.interval(), 5.0);
    EXPECT_EQ(f.windows.watching, 1);

    // Each timer tick, each activation and each turn of the do-not-disturb switch adds exactly one
    // Check line.
    f.timers.fire();
    EXPECT_EQ(log.startingWith(check).size(), 2);

    f.windows.activate(window("zoom", "zoom"));
    EXPECT_EQ(log.startingWith(check).size(), 3);
    EXPECT_TRUE(f.manager->isScreenSharingActive());

    f.dnd.turn(true);  // a do-not-disturb switch turning over is seen at once
    EXPECT_EQ(log.startingWith(check).size(), 4);
    EXPECT_TRUE(f.manager->isFocusModeActive());

    QSignalSpy ended(f.manager.get(), &FocusProtectionManager::focusProtectionEnded);
    log.lines.clear();
    // Stopping halts the timer and the window watch; the activation and switch turn that follow
    // run no check.
    f.manager->stopMonitoring();
    EXPECT_EQ(log.lines, QStringList{"FocusProtectionManager: Stopping monitoring"});
    EXPECT_FALSE(f.timers.running());
    EXPECT_FALSE(f.manager->isMonitoring());
    EXPECT_EQ(f.windows.watching, 0);
    f.windows.activate(window("gedit", "Gedit"));
    f.dnd.turn(false);
    EXPECT_TRUE(log.startingWith(check).isEmpty());
    EXPECT_EQ(ended.count(), 0);  // stopping posts nothing
    // Sharing and the Focus are still recorded from before stopping, so shouldQueue stays true.
    EXPECT_TRUE(f.manager->shouldQueue());  // the last findings stay
}

} // namespace
