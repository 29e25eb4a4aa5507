// The whole flash on a real X server at 1920 x 1080: every particle effect keeps moving in
// the middle of the screen from one displayed frame to the next, and its engine is stepped
// exactly once per displayed frame by the panel's one frame clock.
#include "arrival/AudioManager.h"
#include "arrival/FakeTimers.h"
#include "arrival/FlashPanel.h"
#include "arrival/FlashPanelManager.h"
#include "arrival/SiriEdgeFlashView.h"
#include "arrival/X11Grab.h"
#include "effects/EffectCanvasView.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QWindow>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Pixels that differ between two grabs (the drawing is exact: a still pixel stays equal).
int changedPixels(const QImage& a, const QImage& b)
{
    int n = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int d = std::abs(qRed(pa[x]) - qRed(pb[x])) + std::abs(qGreen(pa[x]) - qGreen(pb[x]))
                          + std::abs(qBlue(pa[x]) - qBlue(pb[x]));
            n += d > 0;
        }
    }
    return n;
}

void saveScreenshot(const QString& name)
{
    const QString shot = QDir(testutil::buildDir()).filePath(name);
    QProcess import;
    import.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), shot});
    if (import.waitForFinished(20000))
        std::printf("screenshot: %s\n", qPrintable(shot));
}

TEST(FlashFrames, EveryParticleEffectMovesInTheMiddleFrameAfterFrame)
{
    ASSERT_TRUE(x11::isX11());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    ASSERT_EQ(screen.size(), QSize(1920, 1080));
    // The middle of the screen, well inside the glow band along the edges (200 points deep)
    // and clear of the text block.
    const QRect middle(screen.width() / 2 - 560, screen.height() / 2 - 330, 1120, 200);

    for (PingEffect effect : {PingEffect::love, PingEffect::fireflies, PingEffect::fireworks, PingEffect::rain,
                              PingEffect::snow}) {
        SCOPED_TRACE(PingEffects::caseName(effect).toStdString());
        FakeTimers timers;
        FlashPanelManager::Environment env = FlashPanelManager::systemEnvironment();
        env.flashStyle = [] { return QStringLiteral("siri"); };
        env.timers = timers.factory();
        env.screens = [] { return QList<QScreen*>{QGuiApplication::primaryScreen()}; };
        FlashPanelManager manager(std::make_unique<AudioManager>(QStringLiteral(":/none")), env);
        manager.show(QStringLiteral("Look at this"), QStringLiteral("Ada"), true, effect);
        ASSERT_TRUE(testutil::waitUntil([&] {
            const auto panels = manager.flashPanels();
            return !panels.isEmpty() && panels.first()->windowHandle()->isExposed();
        }));
        auto* view = qobject_cast<SiriEdgeFlashView*>(static_cast<FlashPanel*>(manager.flashPanels().first())->contentView());
        ASSERT_NE(view, nullptr);
        auto* canvas = qobject_cast<EffectCanvasView*>(view->effectOverlay());
        ASSERT_NE(canvas, nullptr);
        // Until the first particles have come down (or up) into the middle.
        ASSERT_TRUE(testutil::waitUntil([&] { return canvas->layer().touchedRegion().intersects(middle); }, 10000));

        // After each displayed frame (once its paint has reached the server), grab the middle.
        FrameClock& clock = view->frameClock();
        // Counted from a moment the server has caught up (at most the latest frame in flight):
        // answers to frames from before the count would count as shown.
        ASSERT_TRUE(testutil::waitUntil([&] { return clock.framesProduced() - clock.framesShown() <= 1; }, 10000));
        clock.resetCounts();
        const int stepped0 = canvas->framesStepped();
        QList<QImage> frames;
        auto grab = QObject::connect(view, &SiriEdgeFlashView::framePainted, view,
                                     [&] { frames.append(grabScreen(middle)); }, Qt::QueuedConnection);
        // Two seconds, and on a busy machine as long as it takes to see 40 frames.
        testutil::spin(2000);
        testutil::waitUntil([&] { return frames.size() >= 40; }, 30000);
        QObject::disconnect(grab);
        const int produced = clock.framesProduced();
        const int shown = clock.framesShown();
        const int stepped = canvas->framesStepped() - stepped0;

        // The engine is stepped once per frame the clock produced, and every produced frame
        // reaches the screen (the last few a little later on a busy machine).
        EXPECT_EQ(stepped, produced);
        EXPECT_LE(shown, produced + 1);
        EXPECT_TRUE(testutil::waitUntil([&] { return clock.framesShown() >= produced - 1; }, 10000))
            << clock.framesShown() << " shown of " << produced;
        ASSERT_GE(frames.size(), 40) << "frames keep coming";
        int moving = 0;
        for (int i = 1; i < frames.size(); ++i)
            moving += changedPixels(frames[i - 1], frames[i]) > 0;
        // The middle changes from one displayed frame to the next (fireworks may leave it
        // dark for a moment between bursts; on a loaded machine frames that come close
        // together can move a slow particle by less than a pixel). A frozen effect moves in none.
        EXPECT_GE(moving, (frames.size() - 1) * 3 / 4) << moving << " of " << frames.size() - 1;

        saveScreenshot(QStringLiteral("arrival-flash-%1.png").arg(PingEffects::rawValue(effect)));
        manager.dismiss();
        testutil::waitUntil([&] { return manager.flashPanels().isEmpty(); });
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A frame counts as shown only once the X server has it: while another client holds the
// server grabbed (nothing of ours is handled), the count stands still, whatever is painted.
TEST(FlashFrames, AFrameCountsOnlyOnceItReachedTheServer)
{
    ASSERT_TRUE(x11::isX11());
    FakeTimers timers;
    FlashPanelManager::Environment env = FlashPanelManager::systemEnvironment();
    env.flashStyle = [] { return QStringLiteral("siri"); };
    env.timers = timers.factory();
    env.screens = [] { return QList<QScreen*>{QGuiApplication::primaryScreen()}; };
    FlashPanelManager manager(std::make_unique<AudioManager>(QStringLiteral(":/none")), env);
    manager.show(QStringLiteral("Look at this"), QStringLiteral("Ada"), true, PingEffect::rain);
    ASSERT_TRUE(testutil::waitUntil([&] {
        const auto panels = manager.flashPanels();
        return !panels.isEmpty() && panels.first()->windowHandle()->isExposed();
    }));
    auto* view = qobject_cast<SiriEdgeFlashView*>(static_cast<FlashPanel*>(manager.flashPanels().first())->contentView());
    ASSERT_NE(view, nullptr);
    FrameClock& clock = view->frameClock();
    ASSERT_TRUE(testutil::waitUntil([&] { return clock.framesShown() > 10; }, 20000));

    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(other), 0);
    const int atGrab = clock.framesShown();
    xcb_grab_server(other);
    std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr)); // the grab holds
    std::atomic<bool> released{false};
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        // Said before the release: the server answers the waiting frames at once after it,
        // sooner than a flag set afterwards would be seen.
        released = true;
        xcb_ungrab_server(other);
        xcb_flush(other);
    });
    int whileGrabbed = atGrab;
    int producedWhileGrabbed = 0;
    const int produced0 = clock.framesProduced();
    while (!released) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!released) {
            whileGrabbed = clock.framesShown();
            producedWhileGrabbed = clock.framesProduced() - produced0;
        }
    }
    release.join();
    EXPECT_LE(whileGrabbed - atGrab, 1) << "frames counted that the server never had ("
                                        << producedWhileGrabbed << " produced)";
    // Released: the frames reach the server, and count, again.
    EXPECT_TRUE(testutil::waitUntil([&] { return clock.framesShown() > whileGrabbed + 10; }, 20000));
    xcb_disconnect(other);
    manager.dismiss();
    testutil::waitUntil([&] { return manager.flashPanels().isEmpty(); });
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
