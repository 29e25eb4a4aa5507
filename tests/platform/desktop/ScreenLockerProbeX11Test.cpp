// Lockers that tell nobody, found on a private X server with a window manager from the window
// stack alone: i3lock, xsecurelock and xscreensaver, with no compositor, xcompmgr and picom;
// and what is no locker (another client's keyboard grab, a wallpaper window at the bottom of
// the stack, a full-screen managed window, the compositor's overlay, windows of our own). The
// look takes nothing: another client's grab and our own menu's grab stay where they are.
#include "platform/desktop/ScreenLockerProbe.h"
#include "platform/desktop/X11.h"
#include "support/GroupProcess.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <memory>
#include <utility>

namespace {

// A window of another X client, mapped, of the given size.
struct OtherClientWindow {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t w = 0;
    OtherClientWindow(QSize size, bool overrideRedirect)
    {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        w = xcb_generate_id(c);
        const uint32_t values[] = {screen->black_pixel, overrideRedirect ? 1u : 0u};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, uint16_t(size.width()),
                          uint16_t(size.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, w);
        sync();
    }
    void lower()
    {
        const uint32_t below = XCB_STACK_MODE_BELOW;
        xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &below);
        sync();
    }
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
    // A managed window is mapped once the window manager has framed it.
    bool waitViewable()
    {
        return testutil::waitUntil(
            [this] {
            xcb_get_window_attributes_reply_t* a =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
            const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(a);
            return viewable;
            },
            5000);
    }
    ~OtherClientWindow() { xcb_disconnect(c); }
};

// A client holding the keyboard grab, as a virtual machine's viewer does.
struct KeyboardGrab {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    uint8_t status = 0xff;
    KeyboardGrab()
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_grab_keyboard_reply_t* grab = xcb_grab_keyboard_reply(
            c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
        status = grab ? grab->status : 0xff;
        std::free(grab);
    }
    ~KeyboardGrab() { xcb_disconnect(c); }
};

// Whether some client holds the keyboard: a fresh client's grab is refused.
bool keyboardHeld()
{
    KeyboardGrab probe;
    return probe.status == XCB_GRAB_STATUS_ALREADY_GRABBED || probe.status == XCB_GRAB_STATUS_FROZEN;
}

std::unique_ptr<GroupProcess> startCompositor(const QString& name)
{
    if (name.isEmpty())
        return {};
    auto p =
        name == QLatin1String("picom")
            ? std::make_unique<GroupProcess>(name, QStringList{QStringLiteral("--backend"), QStringLiteral("xrender")})
            : std::make_unique<GroupProcess>(name, QStringList{});
    if (!p->started() || !testutil::waitUntil([] { return x11::hasCompositor(); }, 5000))
        return {};
    return p;
}

TEST(ScreenLockerProbe, TakesNothingAndCountsNothingThatIsNoLocker)
{
    ASSERT_TRUE(x11::isX11());
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    EXPECT_FALSE(X11ScreenLockerProbe::screenCoveredByAnother());

    // A viewer holding the keyboard grab in a managed window: no locker, and its grab stays.
    {
        OtherClientWindow viewer(QSize(800, 600), false);
        ASSERT_TRUE(viewer.waitViewable());
        KeyboardGrab grab;
        ASSERT_EQ(grab.status, XCB_GRAB_STATUS_SUCCESS);
        for (int i = 0; i < 5; ++i)
            EXPECT_FALSE(X11ScreenLockerProbe::screenCoveredByAnother());
        EXPECT_TRUE(keyboardHeld()) << "the look left the viewer's grab alone";
    }
    // A small override-redirect window of another client; a full-screen managed one.
    {
        OtherClientWindow small(QSize(400, 300), true);
        EXPECT_FALSE(X11ScreenLockerProbe::screenCoveredByAnother());
        OtherClientWindow player(screen, false);
        ASSERT_TRUE(player.waitViewable());
        testutil::spin(200);
        EXPECT_FALSE(X11ScreenLockerProbe::screenCoveredByAnother());
    }
    // A full-screen override-redirect window at the bottom of the stack, below a managed
    // window (an animated wallpaper); raised above everything, it is a locker.
    {
        OtherClientWindow desk(QSize(600, 400), false);
        ASSERT_TRUE(desk.waitViewable());
        testutil::spin(200);
        OtherClientWindow wallpaper(screen, true);
        wallpaper.lower();
        EXPECT_FALSE(X11ScreenLockerProbe::screenCoveredByAnother());
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(wallpaper.c, wallpaper.w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        wallpaper.sync();
        EXPECT_TRUE(X11ScreenLockerProbe::screenCoveredByAnother());
    }
    // Windows of our own: a full-screen one, and our popup menu, whose grab stays.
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
    EXPECT_FALSE(X11ScreenLockerProbe::screenCoveredByAnother());
    testutil::spin(200);
    EXPECT_TRUE(menu.isVisible()) << "the look left our menu's grab alone";
    menu.hide();
    testutil::spin(100);

    // The compositors' own windows: none is a locker.
    for (const QString& name : {QStringLiteral("xcompmgr"), QStringLiteral("picom")}) {
        auto compositor = startCompositor(name);
        ASSERT_TRUE(compositor) << name.toStdString();
        testutil::spin(500);
        EXPECT_FALSE(X11ScreenLockerProbe::screenCoveredByAnother()) << name.toStdString();
        compositor->stop();
        ASSERT_TRUE(testutil::waitUntil([] { return !x11::hasCompositor(); }, 5000));
    }
}

struct LockerCase {
    const char* name;
    QString program;
    QStringList args;
    QStringList env;
    QStringList activate; // a command that starts the lock once the program runs (none: at once)
    QStringList stop;     // a command that ends it (none: killed)
};

// Each locker under each compositor: the probe, made before, tells of the lock by itself (the
// server's events, nobody asks it), and of its end; the locker holds the keyboard, which it
// could not have if anything of ours had taken it.
TEST(ScreenLockerProbe, FollowsEveryLockerUnderEveryCompositor)
{
    ASSERT_TRUE(x11::isX11());
    const QList<LockerCase> lockers = {
        {"i3lock",
         QStringLiteral("i3lock"),
         {QStringLiteral("-n"), QStringLiteral("-c"), QStringLiteral("1e3cc8")},
         {},
         {},
         {}},
        {"xsecurelock", QStringLiteral("xsecurelock"), {}, {}, {}, {}},
        // Its lock window alone, inside the compositor's overlay window.
        {"xsecurelock without obscurer",
         QStringLiteral("xsecurelock"),
         {},
         {QStringLiteral("XSECURELOCK_COMPOSITE_OBSCURER=0")},
         {},
         {}},
        {"xscreensaver",
         QStringLiteral("xscreensaver"),
         {QStringLiteral("-no-splash")},
         {},
         {QStringLiteral("xscreensaver-command"), QStringLiteral("-activate")},
         {QStringLiteral("xscreensaver-command"), QStringLiteral("-exit")}},
    };
    for (const QString& compositorName : {QString(), QStringLiteral("xcompmgr"), QStringLiteral("picom")}) {
        X11ScreenLockerProbe probe; // before the compositor: as at a login, it sees the overlay come
        auto compositor = startCompositor(compositorName);
        ASSERT_EQ(bool(compositor), !compositorName.isEmpty()) << compositorName.toStdString();
        testutil::spin(300);
        ASSERT_FALSE(probe.isLockerShown()) << compositorName.toStdString();
        for (const LockerCase& locker : lockers) {
            const std::string what = std::string(locker.name) + " under "
                                     + (compositorName.isEmpty() ? "no compositor" : compositorName.toStdString());
            QSignalSpy changes(&probe, &ScreenLockerProbe::changed);
            GroupProcess program(locker.program, locker.args, locker.env, locker.stop);
            ASSERT_TRUE(program.started()) << what;
            if (!locker.activate.isEmpty()) {
                testutil::spin(1500);
                QProcess::execute(locker.activate.first(), locker.activate.mid(1));
            }
            ASSERT_TRUE(testutil::waitUntil([&] { return changes.size() == 1; }, 8000)) << what << ": the lock is told";
            EXPECT_TRUE(probe.lastFound()) << what;
            EXPECT_TRUE(probe.isLockerShown()) << what;
            EXPECT_TRUE(testutil::waitUntil(keyboardHeld, 5000)) << what << ": the locker has its grab";
            program.stop();
            ASSERT_TRUE(testutil::waitUntil([&] { return changes.size() == 2; }, 5000)) << what << ": the end is told";
            EXPECT_FALSE(probe.isLockerShown()) << what;
            testutil::spin(300);
        }
    }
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
