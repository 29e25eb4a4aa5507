// Lockers that tell nobody, found on a private X server: i3lock (its grab and its window),
// another client's keyboard grab alone, and what is no locker (a smaller override-redirect
// window of another client, windows of our own, our own popup menu).
#include "platform/desktop/ScreenLockerProbe.h"
#include "platform/desktop/X11.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QWidget>
#include <QWindow>

#include <cstdlib>

namespace {

// A window of another X client: override-redirect, mapped, of the given size.
struct OtherClientWindow {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t w = 0;
    explicit OtherClientWindow(QSize size)
    {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        w = xcb_generate_id(c);
        const uint32_t values[] = {screen->black_pixel, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, uint16_t(size.width()),
                          uint16_t(size.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, w);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    ~OtherClientWindow() { xcb_disconnect(c); }
};

TEST(ScreenLockerProbe, FindsLockersThatToldNobodyAndNothingElse)
{
    ASSERT_TRUE(x11::isX11());
    EXPECT_FALSE(X11ScreenLockerProbe::screenCoveredByAnother());
    EXPECT_FALSE(X11ScreenLockerProbe::keyboardGrabbedByAnother());

    // Not lockers: a smaller override-redirect window of another client; a full-screen one
    // of our own; our own popup menu holding the grab.
    {
        OtherClientWindow small(QSize(400, 300));
        EXPECT_FALSE(X11ScreenLockerProbe::screenCoveredByAnother());
    }
    QWidget own;
    own.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
    own.setGeometry(QGuiApplication::primaryScreen()->geometry());
    own.show();
    ASSERT_TRUE(testutil::waitUntil([&] { return own.windowHandle()->isExposed(); }));
    EXPECT_FALSE(X11ScreenLockerProbe::screenCoveredByAnother());
    own.hide();
    QMenu menu;
    menu.addAction(QStringLiteral("Quit"));
    menu.popup(QPoint(100, 100));
    ASSERT_TRUE(testutil::waitUntil([&] { return menu.isVisible(); }));
    testutil::spin(200);
    EXPECT_FALSE(X11ScreenLockerProbe::keyboardGrabbedByAnother());
    EXPECT_TRUE(menu.isVisible()) << "the look left our menu's grab alone";
    menu.hide();
    testutil::spin(100);

    // Another client's keyboard grab alone is a locker.
    {
        xcb_connection_t* other = xcb_connect(nullptr, nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
        xcb_grab_keyboard_reply_t* grab = xcb_grab_keyboard_reply(
            other, xcb_grab_keyboard(other, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        ASSERT_NE(grab, nullptr);
        EXPECT_EQ(grab->status, XCB_GRAB_STATUS_SUCCESS);
        std::free(grab);
        EXPECT_TRUE(X11ScreenLockerProbe::keyboardGrabbedByAnother());
        xcb_disconnect(other);
    }
    testutil::spin(100);
    EXPECT_FALSE(X11ScreenLockerProbe::keyboardGrabbedByAnother());

    // i3lock: found at once; gone, found gone within about a second, announced both times.
    X11ScreenLockerProbe probe;
    QSignalSpy changes(&probe, &ScreenLockerProbe::changed);
    EXPECT_FALSE(probe.isLockerShown());
    QProcess i3lock;
    i3lock.start(QStringLiteral("i3lock"), {QStringLiteral("-n"), QStringLiteral("-c"), QStringLiteral("1e3cc8")});
    ASSERT_TRUE(i3lock.waitForStarted(5000));
    ASSERT_TRUE(testutil::waitUntil([] { return X11ScreenLockerProbe::screenCoveredByAnother(); }, 5000));
    // i3lock maps its window before it takes the keyboard.
    EXPECT_TRUE(testutil::waitUntil([] { return X11ScreenLockerProbe::keyboardGrabbedByAnother(); }, 5000));
    testutil::spin(250);
    EXPECT_TRUE(probe.isLockerShown());
    ASSERT_TRUE(testutil::waitUntil([&] { return changes.size() == 1; }));
    i3lock.kill();
    i3lock.waitForFinished(5000);
    ASSERT_TRUE(testutil::waitUntil([&] { return changes.size() == 2; }, 3000)) << "the end of the lock is told";
    EXPECT_FALSE(probe.isLockerShown());
}

} // namespace

namespace {

// The test X server runs no screensaver: a long test is never held back by one.
TEST(TestXServer, HasItsScreensaverOff)
{
    QProcess xset;
    xset.start(QStringLiteral("xset"), {QStringLiteral("q")});
    ASSERT_TRUE(xset.waitForFinished(10000));
    const QString out = QString::fromUtf8(xset.readAllStandardOutput());
    EXPECT_TRUE(out.contains(QRegularExpression(QStringLiteral("timeout:\\s+0\\s")))) << out.toStdString();
}

} // namespace
