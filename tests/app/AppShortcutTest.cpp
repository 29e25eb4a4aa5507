// The real program on a private X server with a window manager and a tray host: the panel
// shortcut typed by xdotool toggles the floating friends panel from another application's
// window (which still gets the key) and from our own windows, exactly once each time; Caps
// Lock and a stored shortcut; the shortcuts turned off; and the tray item's menu.
#include "XWindows.h"

#include "app/AppProcess.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>

namespace {

// Another application's window: a line edit of the test process, counting the P presses
// it receives.
class OtherApplication : public QLineEdit {
public:
    OtherApplication()
    {
        setWindowTitle("other application");
        resize(300, 60);
        move(100, 300);
        show();
    }
    void focus()
    {
        run("xdotool", {"windowactivate", "--sync", QString::number(winId())});
        testutil::waitUntil([&] { return hasFocus() && isActiveWindow(); }, 5000);
    }
    int pPresses = 0;

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() == Qt::Key_P)
            ++pPresses;
        QLineEdit::keyPressEvent(e);
    }
};

std::vector<XWindow> panels()
{
    std::vector<XWindow> out;
    for (const XWindow& w : visibleWindows())
        if (w.geometry.size() == QSize(100, 100))
            out.push_back(w);
    return out;
}

// Waits for `count` panels, then checks the count holds a while (a second toggle would
// change it).
::testing::AssertionResult settlesAt(size_t count)
{
    testutil::waitUntil([&] { return panels().size() == count; }, 8000);
    testutil::spin(700);
    const size_t now = panels().size();
    if (now == count)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << now << " panels, not " << count;
}

void key(const QString& keys)
{
    run("xdotool", {"key", keys});
}

class AppShortcut : public ::testing::Test {
protected:
    void SetUp() override { QDir().mkpath(root.path() + "/data/brelvo"); }
    void TearDown() override
    {
        // Caps Lock belongs to the server: leave it off for the next test.
        if (capsOn)
            key("Caps_Lock");
    }
    std::unique_ptr<AppProcess> launch(const QString& profile, const QMap<QString, QString>& settings = {})
    {
        auto app = std::make_unique<AppProcess>(root.path(), profile);
        QDir().mkpath(app->configHome + "/brelvo");
        {
            QSettings ini(app->configHome + "/brelvo/brelvo.ini", QSettings::IniFormat);
            for (auto it = settings.begin(); it != settings.end(); ++it)
                ini.setValue(it.key(), it.value());
        }
        app->start();
        EXPECT_GE(app->waitForLine("BrelvoApp: Ready"), 0) << app->output().toStdString();
        return app;
    }
    void toggleCaps()
    {
        key("Caps_Lock");
        capsOn = !capsOn;
        testutil::spin(100);
    }

    QTemporaryDir root;
    bool capsOn = false;
};

TEST_F(AppShortcut, PanelShortcutTogglesThePanelOnceFromAnyWindow)
{
    auto app = launch("keys");
    ASSERT_GE(app->waitForLine("KeyboardShortcutManager: Started monitoring"), 0);
    OtherApplication other;
    other.focus();
    ASSERT_TRUE(other.hasFocus());

    // From another application: the panel opens and that application still gets the key.
    key("ctrl+shift+p");
    ASSERT_TRUE(settlesAt(1));
    EXPECT_TRUE(testutil::waitUntil([&] { return other.pPresses == 1; }));
    const XWindow panel = panels().front();
    EXPECT_EQ(panel.geometry.topLeft(), QPoint(1280 - 150, 100));
    // Above others and on every desktop.
    const QString props = run("xprop", {"-id", panel.id, "_NET_WM_STATE", "_NET_WM_DESKTOP"});
    EXPECT_TRUE(props.contains("_NET_WM_STATE_ABOVE")) << props.toStdString();
    EXPECT_TRUE(props.contains("_NET_WM_DESKTOP(CARDINAL) = 4294967295")) << props.toStdString();
    // On screen: the round placeholder, its corners cut away (no compositor here).
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, panel.geometry.x(), panel.geometry.y(), 100, 100)
                            .toImage();
    const QRgb middle = shot.pixel(12, 50);
    EXPECT_GT(qBlue(middle), 150);
    EXPECT_LT(qGreen(middle), 140);
    EXPECT_NE(shot.pixel(2, 2), middle);

    // Again from the other application: it closes.
    other.focus();
    key("ctrl+shift+p");
    ASSERT_TRUE(settlesAt(0));
    EXPECT_TRUE(testutil::waitUntil([&] { return other.pPresses == 2; }));

    // From the panel itself, focused: one toggle closes it (the key goes no further).
    key("ctrl+shift+p");
    ASSERT_TRUE(settlesAt(1));
    const XWindow reopened = panels().front();
    run("xdotool", {"windowactivate", "--sync", reopened.id});
    testutil::spin(200);
    const int pressesBefore = other.pPresses;
    key("ctrl+shift+p");
    ASSERT_TRUE(settlesAt(0));
    EXPECT_EQ(other.pPresses, pressesBefore);

    // From the tray item's window, focused: one toggle opens it.
    std::optional<XWindow> item;
    ASSERT_TRUE(testutil::waitUntil([&] {
        for (const auto& w : visibleWindows())
            if (w.geometry.width() <= 64 && w.geometry.height() <= 64)
                item = w;
        return item.has_value();
    }, 15000)) << "no tray item";
    click(item->id);
    std::optional<XWindow> trayWindow;
    ASSERT_TRUE(testutil::waitUntil([&] {
        for (const auto& w : visibleWindows())
            if (w.geometry.size() == QSize(280, 400))
                trayWindow = w;
        return trayWindow.has_value();
    }, 10000));
    run("xdotool", {"windowactivate", "--sync", trayWindow->id});
    testutil::spin(200);
    key("ctrl+shift+p");
    EXPECT_TRUE(settlesAt(1));

    // No key code or typed text in the log.
    EXPECT_FALSE(app->output().contains("35")) << app->output().toStdString();
    EXPECT_TRUE(app->terminateAndWait());
    EXPECT_TRUE(appearInOrder(*app, {"KeyboardShortcutManager: Stopped monitoring", "AppDelegate: LAN services stopped"}));
}

TEST_F(AppShortcut, CapsLockTakesPartInTheMatch)
{
    OtherApplication other;
    {
        // The default shortcut with Caps Lock on: no match, the key goes on.
        auto app = launch("caps-default");
        ASSERT_GE(app->waitForLine("KeyboardShortcutManager: Started monitoring"), 0);
        other.focus();
        toggleCaps();
        key("ctrl+shift+p");
        EXPECT_TRUE(testutil::waitUntil([&] { return other.pPresses == 1; }));
        EXPECT_TRUE(settlesAt(0));
        toggleCaps();
        key("ctrl+shift+p");
        EXPECT_TRUE(settlesAt(1));
        EXPECT_TRUE(app->terminateAndWait());
    }
    {
        // A stored shortcut holding Caps Lock matches only while it is on.
        auto app = launch("caps-stored",
                          {{"panel_toggle_shortcut_data", R"({"keyCode":35,"modifierRawValue":1245184})"}});
        ASSERT_GE(app->waitForLine("KeyboardShortcutManager: Started monitoring"), 0);
        other.focus();
        key("ctrl+shift+p");
        EXPECT_TRUE(settlesAt(0));
        toggleCaps();
        key("ctrl+shift+p");
        EXPECT_TRUE(settlesAt(1));
        toggleCaps();
        EXPECT_TRUE(app->terminateAndWait());
    }
}

TEST_F(AppShortcut, TurnedOffNothingToggles)
{
    auto app = launch("off", {{"global_shortcuts_enabled", "false"}});
    ASSERT_GE(app->waitForLine("KeyboardShortcutManager: Global shortcuts disabled"), 0) << app->output().toStdString();
    OtherApplication other;
    other.focus();
    key("ctrl+shift+p");
    EXPECT_TRUE(testutil::waitUntil([&] { return other.pPresses == 1; }));
    EXPECT_TRUE(settlesAt(0));
    EXPECT_TRUE(app->terminateAndWait());
    EXPECT_EQ(app->indexOf("KeyboardShortcutManager: Started monitoring"), -1);
}

TEST_F(AppShortcut, TrayMenuOpensThePanelChecksForUpdatesAndQuits)
{
    auto app = launch("menu");
    std::optional<XWindow> item;
    ASSERT_TRUE(testutil::waitUntil([&] {
        for (const auto& w : visibleWindows())
            if (w.geometry.width() <= 64 && w.geometry.height() <= 64)
                item = w;
        return item.has_value();
    }, 15000)) << "no tray item";
    // Opens the menu with a right click; returns it.
    const auto openMenu = [&]() -> std::optional<XWindow> {
        for (int attempt = 0; attempt < 5; ++attempt) {
            run("xdotool", {"mousemove", "--window", item->id, "6", "6"});
            testutil::spin(100);
            run("xdotool", {"click", "3"});
            std::optional<XWindow> menu;
            testutil::waitUntil([&] {
                for (const auto& w : visibleWindows())
                    if (w.id != item->id && w.geometry.height() < 200 && w.geometry.width() > 20
                        && w.geometry.size() != QSize(100, 100))
                        menu = w;
                return menu.has_value();
            }, 3000);
            if (menu)
                return menu;
        }
        return std::nullopt;
    };

    // The first item and the panel shortcut run one toggle: open with one, close with the other.
    const auto chooseFirstItem = [&](size_t expected) {
        const std::optional<XWindow> menu = openMenu();
        ASSERT_TRUE(menu) << "no menu";
        // Three items and two dividers: taller than three rows of text.
        EXPECT_GT(menu->geometry.height(), 60);
        testutil::spin(200);
        key("Down");
        key("Return");
        EXPECT_TRUE(settlesAt(expected));
    };
    chooseFirstItem(1);
    key("ctrl+shift+p");
    EXPECT_TRUE(settlesAt(0));
    key("ctrl+shift+p");
    EXPECT_TRUE(settlesAt(1));
    chooseFirstItem(0);

    // The panel's own menu: its last item, "Quit", closes the panel and nothing else.
    chooseFirstItem(1);
    const XWindow panel = panels().front();
    run("xdotool", {"mousemove", "--window", panel.id, "50", "50"});
    testutil::spin(100);
    run("xdotool", {"click", "3"});
    testutil::spin(400);
    key("Up");
    key("Return");
    EXPECT_TRUE(settlesAt(0));
    EXPECT_EQ(app->process().state(), QProcess::Running);
    key("ctrl+shift+p");
    EXPECT_TRUE(settlesAt(1));
    key("ctrl+shift+p");
    EXPECT_TRUE(settlesAt(0));

    // The second: the update check.
    const int checks = int(app->output().count("UpdateController: No update feed is configured"));
    ASSERT_TRUE(openMenu());
    testutil::spin(200);
    key("Down");
    key("Down");
    key("Return");
    EXPECT_TRUE(testutil::waitUntil([&] {
        return app->output().count("UpdateController: No update feed is configured") == checks + 1;
    }, 5000)) << app->output().toStdString();
    // The check answers in a small window of its own, which Return closes.
    QString updateWindow;
    EXPECT_TRUE(testutil::waitUntil([&] {
        updateWindow = run("xdotool", {"search", "--onlyvisible", "--name", "^Software Update$"}).trimmed();
        return !updateWindow.isEmpty();
    }, 5000)) << "no update window";
    if (!updateWindow.isEmpty()) {
        testutil::waitUntil([&] { return run("xdotool", {"getactivewindow"}).trimmed() == updateWindow; }, 3000);
        key("Return");
        EXPECT_TRUE(testutil::waitUntil([&] {
            return run("xdotool", {"search", "--onlyvisible", "--name", "^Software Update$"}).trimmed().isEmpty();
        }, 5000));
    }
    // "q" chooses Quit: the termination sequence, then exit code 0.
    ASSERT_TRUE(openMenu());
    testutil::spin(200);
    const int before = app->lineCount();
    key("q");
    ASSERT_TRUE(app->finish()) << app->output().toStdString();
    EXPECT_TRUE(appearInOrder(*app, {"KeyboardShortcutManager: Stopped monitoring", "AppDelegate: LAN services stopped",
                                     "IncomingMessageListener: Stopped listening",
                                     "FocusProtectionManager: Stopping monitoring",
                                     "PassiveActivityMonitor: Stopping monitoring",
                                     "PresenceManager: Stopping presence tracking"},
                              before));
}

} // namespace
