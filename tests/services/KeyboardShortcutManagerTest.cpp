// The keyboard shortcuts with synthetic key presses: matching the panel shortcut, the tab
// keys in our own windows, the toggle queued after the handler, and the log of starting,
// stopping and restarting.
#include "FakeKeyMonitor.h"

#include "model/AppNotifications.h"
#include "model/UserPreferences.h"
#include "platform/log/Log.h"
#include "services/KeyboardShortcutManager.h"
#include "support/TestUtil.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace {

using keycodes::KeyDown;
// Modifier masks for KeyDown's second member; the matching test treats bits below 0x10000 as side
// bits that are ignored.
constexpr quint64 kCmd = keycodes::kCommand;
constexpr quint64 kShift = keycodes::kShift;
constexpr quint64 kCaps = keycodes::kCapsLock;
constexpr quint64 kOpt = keycodes::kOption;
constexpr quint64 kCtrl = keycodes::kControl;
// Key codes for KeyDown's first member, used as they stand; kKeypad1 is paired with kNumericPad
// below.
constexpr quint16 kP = 35, kT = 17, k1 = 18, k2 = 19, k3 = 20, k4 = 21, kKeypad1 = 83;

// Each test gets a manager wired to the fake monitor, preferences in a temporary ini file, and a
// panel toggle that only counts its calls; every log line is captured for managerLines().
class ShortcutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sink captures this fixture, so TearDown has to clear it.
        setLogSink([this](const QString& l) { log << l; });
        preferences = std::make_unique<UserPreferences>(dir.path() + "/brelvo.ini", &notifications);
        manager = std::make_unique<KeyboardShortcutManager>(&monitor, preferences.get(), &notifications);
        manager->setPanelToggle([this] { ++toggles; });
    }
    void TearDown() override
    {
        // The manager goes first, while the monitor, preferences and sink are still alive, so its
        // removals and any final log lines land here; the sink is then cleared so no later line
        // reaches a destroyed fixture.
        manager.reset();
        setLogSink({});
    }
    QStringList managerLines() const { return log.filter("KeyboardShortcutManager: "); }

    QTemporaryDir dir;
    AppNotifications notifications;
    std::unique_ptr<UserPreferences> preferences;
    // Declared before manager, so the manager is always destroyed first and its removeMonitor
    // calls reach a live monitor.
    FakeKeyMonitor monitor;
    std::unique_ptr<KeyboardShortcutManager> manager;
    int toggles = 0;
    QStringList log;
};

TEST(ShortcutMatching, ModifiersMustAgreeInTheUpperSixteenBits)
{
    // Only modifier bits from 0x10000 up take part, and among them Caps Lock and the numeric-pad
    // flag count like any other, so a press matches only when that set equals the stored one.
    const KeyboardShortcutConfig standard = KeyboardShortcutConfig::defaultPanelShortcut();
    const KeyboardShortcutConfig withCaps{kP, kCmd | kShift | kCaps};
    // A stored raw modifier value; the last case expects Command+Option+T to match it.
    const KeyboardShortcutConfig cmdOptT{kT, 1572864};
    const struct {
        const char* name;
        KeyDown event;
        KeyboardShortcutConfig shortcut;
        bool match;
    } cases[] = {
        {"the default", {kP, kCmd | kShift}, standard, true},
        {"side bits below 0x10000 are ignored", {kP, kCmd | kShift | 0x10A}, standard, true},
        {"Caps Lock on", {kP, kCmd | kShift | kCaps}, standard, false},
        {"a modifier missing", {kP, kCmd}, standard, false},
        {"a modifier more", {kP, kCmd | kShift | kOpt}, standard, false},
        {"Control (Super) more", {kP, kCmd | kShift | kCtrl}, standard, false},
        {"numeric-pad flag", {kP, kCmd | kShift | keycodes::kNumericPad}, standard, false},
        {"another key", {kT, kCmd | kShift}, standard, false},
        {"a stored Caps Lock, on", {kP, kCmd | kShift | kCaps}, withCaps, true},
        {"a stored Caps Lock, off", {kP, kCmd | kShift}, withCaps, false},
        {"stored Command+Option+T", {kT, kCmd | kOpt}, cmdOptT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyboardShortcutManager::matches(c.event, c.shortcut), c.match);
    }
}

TEST_F(ShortcutTest, LocalKeysToggleThePanelOrSwitchTabsAndSwallowWhatTheyHandle)
{
    // Inside the app's own windows: Command with 1 to 3 switches tabs and tolerates Caps Lock and
    // side bits, any extra modifier or another key passes through, and the panel shortcut is
    // swallowed and toggles.
    manager->startMonitoring();
    QList<MenuTab> tabs;
    QObject::connect(&notifications, &AppNotifications::switchToTab, [&](MenuTab t) { tabs << t; });
    const struct {
        const char* name;
        KeyDown event;
        bool swallowed;
        std::optional<MenuTab> tab;
        int toggles;
    } cases[] = {
        {"Cmd+1", {k1, kCmd}, true, MenuTab::friends, 0},
        {"Cmd+2", {k2, kCmd}, true, MenuTab::requests, 0},
        {"Cmd+3", {k3, kCmd}, true, MenuTab::pings, 0},
        {"Cmd+1 with Caps Lock", {k1, kCmd | kCaps}, true, MenuTab::friends, 0},
        {"Cmd+1 with a side bit", {k1, kCmd | 0x8}, true, MenuTab::friends, 0},
        {"Cmd+Shift+1", {k1, kCmd | kShift}, false, std::nullopt, 0},
        {"Cmd+Option+1", {k1, kCmd | kOpt}, false, std::nullopt, 0},
        {"Cmd+Control+1", {k1, kCmd | kCtrl}, false, std::nullopt, 0},
        {"Cmd+4", {k4, kCmd}, false, std::nullopt, 0},
        {"1 alone", {k1, 0}, false, std::nullopt, 0},
        {"Cmd+keypad 1", {kKeypad1, kCmd | keycodes::kNumericPad}, false, std::nullopt, 0},
        {"the panel shortcut", {kP, kCmd | kShift}, true, std::nullopt, 1},
        {"the panel shortcut with Caps Lock", {kP, kCmd | kShift | kCaps}, false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tabs.clear();
        toggles = 0;
        EXPECT_EQ(monitor.pressLocal(c.event), c.swallowed);
        // The tab is posted at once; the toggle only once the handler has returned.
        EXPECT_EQ(tabs, c.tab ? QList<MenuTab>{*c.tab} : QList<MenuTab>{});
        // Zero right after the press shows the toggle is deferred; spinning for 20 ms lets it run.
        EXPECT_EQ(toggles, 0);
        testutil::spin(20);
        EXPECT_EQ(toggles, c.toggles);
    }
}

TEST_F(ShortcutTest, OtherApplicationsKeysOnlyToggleThePanel)
{
    // Keys from other applications: the tab key, Command+P and the shortcut with Caps Lock do
    // nothing; only the exact shortcut toggles, and only after the event loop has run.
    manager->startMonitoring();
    QSignalSpy tabs(&notifications, &AppNotifications::switchToTab);
    for (const KeyDown& e : {KeyDown{k1, kCmd}, KeyDown{kP, kCmd}, KeyDown{kP, kCmd | kShift | kCaps}})
        monitor.press(e);
    monitor.press({kP, kCmd | kShift});
    EXPECT_EQ(toggles, 0);
    testutil::spin(20);
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(tabs.count(), 0);

    // A stored Cmd+1 wins over the tab key, here and in our own windows.
    preferences->setPanelToggleShortcut({k1, kCmd});
    EXPECT_TRUE(monitor.pressLocal({k1, kCmd}));
    monitor.press({k1, kCmd});
    testutil::spin(20);
    // One toggle from before, plus the local and the global press of the new Command+1 shortcut,
    // makes 3.
    EXPECT_EQ(toggles, 3);
    EXPECT_EQ(tabs.count(), 0);
}

TEST_F(ShortcutTest, WithoutAToggleThePanelShortcutDoesNothing)
{
    // An empty function leaves the manager no toggle to queue; the shortcut is still swallowed
    // locally.
    manager->setPanelToggle({});
    manager->startMonitoring();
    EXPECT_TRUE(monitor.pressLocal({kP, kCmd | kShift}));
    monitor.press({kP, kCmd | kShift});
    testutil::spin(20); // nothing to run, nothing breaks
}

TEST_F(ShortcutTest, StartStopAndRestartLogInOrderAndInstallOrRemoveBothMonitors)
{
    manager->startMonitoring();
    EXPECT_EQ(monitor.global.size(), 1u);
    EXPECT_EQ(monitor.local.size(), 1u);
    EXPECT_TRUE(manager->isMonitoring());
    manager->stopMonitoring();
    EXPECT_TRUE(monitor.global.empty());
    EXPECT_TRUE(monitor.local.empty());
    manager->stopMonitoring(); // nothing installed: still said
    EXPECT_EQ(managerLines(), QStringList({"KeyboardShortcutManager: Started monitoring",
                                           "KeyboardShortcutManager: Stopped monitoring",
                                           "KeyboardShortcutManager: Stopped monitoring"}));

    // A new shortcut restarts the monitors, which now read it.
    log.clear();
    manager->startMonitoring();
    // Changing the shortcut while monitoring logs the restart and installs one monitor of each
    // kind again.
    preferences->setPanelToggleShortcut({kT, kCmd | kOpt});
    EXPECT_EQ(managerLines(), QStringList({"KeyboardShortcutManager: Started monitoring",
                                           "KeyboardShortcutManager: Shortcut changed, restarting monitors",
                                           "KeyboardShortcutManager: Stopped monitoring",
                                           "KeyboardShortcutManager: Started monitoring"}));
    EXPECT_EQ(monitor.global.size(), 1u);
    EXPECT_EQ(monitor.local.size(), 1u);
    monitor.press({kT, kCmd | kOpt});
    // The old shortcut no longer matches, so only the new one toggles, one in all.
    monitor.press({kP, kCmd | kShift});
    testutil::spin(20);
    EXPECT_EQ(toggles, 1);

    // Turned off: the next restart installs nothing, and no key does anything.
    log.clear();
    // Disabling alone logs nothing from the manager; the next shortcut change, though equal to the
    // stored one, still triggers the restart, which then finds shortcuts disabled.
    preferences->setGlobalShortcutsEnabled(false);
    preferences->setPanelToggleShortcut({kT, kCmd | kOpt});
    EXPECT_EQ(managerLines(), QStringList({"KeyboardShortcutManager: Shortcut changed, restarting monitors",
                                           "KeyboardShortcutManager: Stopped monitoring",
                                           "KeyboardShortcutManager: Global shortcuts disabled"}));
    EXPECT_TRUE(monitor.global.empty());
    EXPECT_TRUE(monitor.local.empty());
    EXPECT_FALSE(manager->isMonitoring());
}

TEST_F(ShortcutTest, NoGlobalMonitorLeavesTheLocalShortcuts)
{
    // addGlobalMonitor now returns 0 and stores nothing, so only the local monitor is installed.
    monitor.globalAvailable = false;
    manager->startMonitoring();
    EXPECT_TRUE(monitor.global.empty());
    EXPECT_TRUE(monitor.pressLocal({kP, kCmd | kShift}));
    testutil::spin(20);
    EXPECT_EQ(toggles, 1);
    // Only the installed monitor is removed.
    manager->stopMonitoring();
    // One removal, of the local token; the global install that failed is not removed.
    EXPECT_EQ(monitor.removed.size(), 1u);
}

TEST_F(ShortcutTest, DestructionRemovesTheMonitorsAndTheObserver)
{
    manager->startMonitoring();
    manager.reset();
    EXPECT_TRUE(monitor.global.empty());
    EXPECT_TRUE(monitor.local.empty());
    log.clear();
    // A preference change after destruction produces no manager lines, so the manager no longer
    // observes preferences.
    preferences->setPanelToggleShortcut({kT, kCmd});
    EXPECT_TRUE(managerLines().isEmpty());
}

} // namespace
