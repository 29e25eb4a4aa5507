// The real program flashes while the user types into another program: xdotool types 5,000
// characters into an xterm (managed by openbox) while a friend's pings arrive and flash; the
// xterm gets every character and never loses the focus. A viewer holding the keyboard grab
// in a managed window and a full-screen wallpaper window at the bottom of the stack hold no
// ping, and the viewer keeps its grab.
#include "app/AppPair.h"
#include "app/XWindows.h"
#include "support/KeyboardHeld.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

class AppTyping : public AppPair {
protected:
    void startBen()
    {
        ben->writeSettings({"lan_enabled=false"});
        ben->start();
        ASSERT_GE(ben->waitForLine("IncomingMessageListener: Started listening for user " + benId), 0)
            << ben->output().toStdString();
        ASSERT_GE(ben->waitForLine("BrelvoApp: Ready"), 0);
        testutil::spin(500);
    }
    // Ann's ping (urgent when asked) reaches Ben; whether he held it.
    bool pingIsHeld(const QString& text, bool urgent = true)
    {
        const int from = ben->lineCount();
        ann->send(QString("send %1 Ben %2 %3").arg(benId, urgent ? "1" : "0", text));
        EXPECT_EQ(ann->waitFor("SENT ", 20000).split(' ').value(2), "firebase");
        EXPECT_GE(ben->waitForLine("IncomingMessageListener: Received Firebase ping from Ann: " + text, 20000, from), 0)
            << ben->output().toStdString();
        testutil::spin(200);
        return ben->indexOf("PingQueueManager: Enqueued ping from Ann", from) >= 0;
    }
    QString shot(const char* what) const
    {
        return QStringLiteral("app-typing-%1-%2")
            .arg(QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name()), what);
    }
};

TEST_F(AppTyping, AnXtermGetsEveryKeyAndKeepsTheFocusWhilePingsFlash)
{
    startBen();
    ASSERT_TRUE(screenshots::take(shot("before")));
    // The xterm reports its focus changes (ESC [ I, ESC [ O) in what it passes on, and cat
    // writes everything it gets, byte for byte.
    const QString typedFile = root.path() + "/typed";
    QProcess xterm;
    xterm.start("xterm", {"-geometry", "100x30+40+40", "-e", "sh", "-c",
                          "printf '\\033[?1004h'; stty raw -echo; exec cat > '" + typedFile + "'"});
    ASSERT_TRUE(xterm.waitForStarted(5000));
    QString window;
    ASSERT_TRUE(testutil::waitUntil(
        [&] {
        window = run("xdotool", {"search", "--onlyvisible", "--class", "xterm"}).section('\n', 0, 0).trimmed();
        return !window.isEmpty();
        },
        10000));
    run("xdotool", {"windowactivate", "--sync", window});
    ASSERT_TRUE(testutil::waitUntil([&] { return run("xdotool", {"getwindowfocus"}).trimmed() == window; }, 5000));
    ASSERT_TRUE(testutil::waitUntil([&] { return QFile::exists(typedFile); }, 5000));
    testutil::spin(500);
    // What came before the typing (the focus report of the activation) is not looked at.
    const qint64 before = QFileInfo(typedFile).size();

    QString text;
    while (text.size() < 5000)
        text += QStringLiteral("the quick brown fox jumps 0123456789 ");
    text.truncate(5000);
    QProcess typing;
    typing.start("xdotool", {"type", "--delay", "2", text});
    ASSERT_TRUE(typing.waitForStarted(5000));
    // Pings all along, urgent and timed: flashes come, change and go while the keys go in.
    int sent = 0;
    while (typing.state() != QProcess::NotRunning && sent < 40) {
        EXPECT_FALSE(pingIsHeld(QString("Typing ping %1").arg(sent), sent % 3 != 2)) << sent;
        ++sent;
        if (sent == 3) {
            ASSERT_TRUE(screenshots::take(shot("flash")));
        }
        testutil::spin(400);
    }
    ASSERT_TRUE(testutil::waitUntil([&] { return typing.state() == QProcess::NotRunning; }, 120000));
    testutil::spin(1000);
    EXPECT_GE(sent, 12);
    EXPECT_GT(screenshots::differingPixels(shot("before"), shot("flash")), 1280 * 800 / 20) << "the flash is on screen";

    QFile typed(typedFile);
    ASSERT_TRUE(typed.open(QIODevice::ReadOnly));
    const QByteArray got = typed.readAll().mid(before);
    EXPECT_FALSE(got.contains("\x1b[O")) << "the xterm lost the focus";
    EXPECT_FALSE(got.contains("\x1b[I")) << "the xterm got the focus back";
    EXPECT_EQ(got.size(), text.size());
    EXPECT_EQ(QString::fromLatin1(got), text);
    xterm.kill();
    xterm.waitForFinished(5000);
    EXPECT_TRUE(ben->terminateAndWait()) << ben->output().toStdString();
}

TEST_F(AppTyping, AGrabbingViewerAndABottomWallpaperHoldNoPing)
{
    startBen();
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const auto sync = [c] { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); };
    // A full-screen override-redirect window, lowered to the bottom: an animated wallpaper.
    const xcb_window_t wallpaper = xcb_generate_id(c);
    const uint32_t wallpaperValues[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, wallpaper, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, wallpaperValues);
    xcb_map_window(c, wallpaper);
    const uint32_t below = XCB_STACK_MODE_BELOW;
    xcb_configure_window(c, wallpaper, XCB_CONFIG_WINDOW_STACK_MODE, &below);
    // A viewer: a managed window that holds the keyboard.
    const xcb_window_t viewer = xcb_generate_id(c);
    const uint32_t viewerValues[] = {screen->white_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, viewer, screen->root, 100, 100, 640, 480, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, viewerValues);
    xcb_map_window(c, viewer);
    sync();
    ASSERT_TRUE(testutil::waitUntil(
        [&] {
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, viewer), nullptr);
        const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return viewable;
        },
        5000));
    xcb_grab_keyboard_reply_t* grab = xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 0, viewer, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    ASSERT_NE(grab, nullptr);
    EXPECT_EQ(grab->status, XCB_GRAB_STATUS_SUCCESS);
    std::free(grab);
    testutil::spin(300);
    ASSERT_TRUE(screenshots::take(shot("before")));

    EXPECT_FALSE(pingIsHeld("Past the viewer and the wallpaper"));
    testutil::spin(1500); // past the panel's first return to the top
    ASSERT_TRUE(screenshots::take(shot("flash")));
    EXPECT_GT(screenshots::differingPixels(shot("before"), shot("flash")), 1280 * 800 / 20) << "the flash is on screen";
    EXPECT_FALSE(pingIsHeld("And a second one", false));
    EXPECT_TRUE(testutil::keyboardHeld()) << "the viewer keeps its grab";
    xcb_disconnect(c);
    EXPECT_TRUE(ben->terminateAndWait()) << ben->output().toStdString();
}

} // namespace
