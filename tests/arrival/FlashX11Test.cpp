// The flash panels on a real X server with a window manager: window properties, the
// keyboard focus staying with the user's window, and clicks.
#include "arrival/AudioManager.h"
#include "arrival/FlashPanelManager.h"
#include "arrival/FakeTimers.h"
#include "platform/desktop/X11.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QScreen>
#include <QWindow>
#include <xcb/xcb.h>

namespace {

// Returns the program's standard output, or an empty string if it does not finish within 10
// seconds. Standard error and the exit code are ignored.
QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000))
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Asks the X server which window holds the keyboard focus. If no reply comes, it returns XCB_NONE.
// xcb replies are malloc'd, so free is the matching release.
xcb_window_t inputFocus()
{
    xcb_connection_t* c = x11::connection();
    auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const xcb_window_t w = reply ? reply->focus : XCB_NONE;
    free(reply);
    return w;
}

// VIEWABLE means the window is mapped and so are all its ancestors, which is stricter than Qt's
// isVisible.
bool isViewable(QWidget* w)
{
    xcb_connection_t* c = x11::connection();
    auto* reply = xcb_get_window_attributes_reply(
        c, xcb_get_window_attributes(c, xcb_window_t(w->winId())), nullptr);
    const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    free(reply);
    return viewable;
}

// Uses the real system environment, so panels go through the real X server and window manager.
// Only the timers are faked.
struct X11Fixture : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(x11::isX11());
        FlashPanelManager::Environment env = FlashPanelManager::systemEnvironment();
        env.flashStyle = [] { return QStringLiteral("siri"); };
        env.timers = timers.factory();
        manager = std::make_unique<FlashPanelManager>(
            std::make_unique<AudioManager>(QStringLiteral(":/none")), env);

        // A focused line edit stands in for the user's window. Its X focus window is recorded
        // once, and each test compares against it after the flash.
        editor = std::make_unique<QLineEdit>();
        editor->setWindowTitle(QStringLiteral("editor"));
        editor->setGeometry(100, 100, 400, 40);
        editor->show();
        editor->activateWindow();
        // Waits until Qt and the X server both agree the editor has focus. Without this, the
        // recorded baseline could be a window from before activation.
        ASSERT_TRUE(testutil::waitUntil([&] {
            return editor->isActiveWindow() && inputFocus() != XCB_NONE && editor->hasFocus();
        }));
        editorFocus = inputFocus();
    }
    void TearDown() override
    {
        manager.reset();
        editor.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void showFlash()
    {
        manager->show(QStringLiteral("Look up"), QStringLiteral("Ada"), true, PingEffect::none);
        ASSERT_TRUE(testutil::waitUntil([&] {
            const auto panels = manager->flashPanels();
            return !panels.isEmpty() && isViewable(panels.first());
        }));
        // The panel being viewable does not mean the window manager has finished reacting. The
        // pause gives it time to move the focus, if it would.
        testutil::spin(300); // give the window manager its chance to move the focus
    }

    FakeTimers timers;
    std::unique_ptr<FlashPanelManager> manager;
    std::unique_ptr<QLineEdit> editor;
    xcb_window_t editorFocus = XCB_NONE;
};

TEST_F(X11Fixture, PanelIsAnAboveStickyNotificationWithoutInput)
{
    showFlash();
    QWidget* panel = manager->flashPanels().first();
    EXPECT_EQ(panel->geometry(), QGuiApplication::primaryScreen()->geometry());
    const QString id = QString::number(panel->winId());
    const QString props = run(QStringLiteral("xprop"), {QStringLiteral("-id"), id});
    EXPECT_TRUE(props.contains(QStringLiteral("_NET_WM_WINDOW_TYPE_NOTIFICATION"))) << props.toStdString();
    const QString state = run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_WM_STATE")});
    EXPECT_TRUE(state.contains(QStringLiteral("_NET_WM_STATE_ABOVE"))) << state.toStdString();
    // Sticky where the window manager knows the state (openbox keeps all-desktops windows in
    // _NET_WM_DESKTOP alone).
    const QString supported = run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTED")});
    if (supported.contains(QStringLiteral("_NET_WM_STATE_STICKY"))) {
        EXPECT_TRUE(state.contains(QStringLiteral("_NET_WM_STATE_STICKY"))) << state.toStdString();
    }
    const QString desktop = run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_WM_DESKTOP")});
    // 4294967295 is 0xFFFFFFFF, which EWMH's _NET_WM_DESKTOP uses to mean all desktops.
    EXPECT_TRUE(desktop.contains(QStringLiteral("4294967295"))) << desktop.toStdString();
    const QString hints = run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("WM_HINTS")});
    // Input set to False in WM_HINTS tells the window manager not to give the panel keyboard
    // focus.
    EXPECT_TRUE(hints.contains(QStringLiteral("accepts input or input focus: False"))) << hints.toStdString();
}

TEST_F(X11Fixture, FocusedWindowKeepsTheKeyboardWhileAFlashShows)
{
    showFlash();
    EXPECT_EQ(inputFocus(), editorFocus);
    EXPECT_TRUE(editor->isActiveWindow());
    EXPECT_TRUE(editor->hasFocus());
    // Typing goes on reaching the user's window while the flash is up.
    run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"),
                                    QStringLiteral("20"), QStringLiteral("abc")});
    // The text must arrive in the editor while the panel is on top, proving key events still go to
    // the focused window.
    EXPECT_TRUE(testutil::waitUntil([&] { return editor->text() == QStringLiteral("abc"); }))
        << editor->text().toStdString();
    EXPECT_TRUE(manager->isShowing());
}

TEST_F(X11Fixture, ClickDismissesWithoutTakingTheFocus)
{
    showFlash();
    QWidget* panel = manager->flashPanels().first();
    // The point is inside the panel but away from its centre, clicked through the real X server
    // with button 1.
    const QPoint at = panel->geometry().center() + QPoint(200, 150);
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(at.x()),
                                    QString::number(at.y()), QStringLiteral("click"),
                                    QStringLiteral("1")});
    ASSERT_TRUE(testutil::waitUntil([&] { return !manager->isShowing(); }));
    testutil::spin(200);
    // Checked after the flash is gone and a short pause, so a focus move caused by the click would
    // show up here.
    EXPECT_EQ(inputFocus(), editorFocus);
    EXPECT_TRUE(editor->hasFocus());
}

} // namespace
