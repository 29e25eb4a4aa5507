// Classic flash benchmark: the whole classic flash as the user sees it, a real panel on a
// 3840 x 2160 pixel screen at device pixel ratio 1 and 2 (offscreen), driven by its own frame
// clock for --seconds (10) per row, with the ripple off (as the flash runs) and on (started
// again whenever it ends), as one table: CPU per frame (all threads) as a share of the 60 Hz
// budget (16.7 ms), frames shown per second, frames missed, and that CPU against the floor
// measured in the same run (clearing and compositing one full frame). Goal: a quarter of
// the budget per screen. --dpr=N and --ripple=on|off run part of it; --parts times the
// outline's move, the whole band's paint and the paint of what moved, alone.
#include "FlashBenchSupport.h"
#include "arrival/AudioManager.h"
#include "arrival/FlashPanel.h"
#include "arrival/FlashPanelManager.h"
#include "arrival/FlashingViewWithMessage.h"
#include "effects/ClassicCard.h"
#include "effects/FrameClock.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using namespace flashbench;

constexpr double kGoal = 0.25;

FrameRow liveFlash(QScreen* screen, bool ripple, double seconds)
{
    FlashPanelManager::Environment env;
    env.flashStyle = [] { return QStringLiteral("classic"); };
    env.screens = [screen] { return QList<QScreen*>{screen}; };
    env.timers = FlashPanelManager::systemEnvironment().timers;
    FlashPanelManager manager(std::make_unique<AudioManager>(QStringLiteral(":/none")), env);
    manager.show(QStringLiteral("Let's grab coffee"), QStringLiteral("Grace Hopper"), true, PingEffect::none);
    settle();
    auto* view = qobject_cast<FlashingViewWithMessage*>(
        static_cast<FlashPanel*>(manager.flashPanels().first())->contentView());
    // The ripple, when on, starts again as soon as one run ends.
    int trigger = 0;
    QTimer again;
    if (ripple) {
        QObject::connect(&again, &QTimer::timeout, view, [&] {
            if (!view->ripple().isRunning(view->elapsed()))
                view->ripple().setTrigger(++trigger, view->elapsed());
        });
        again.start(5);
    }
    runFor(500);
    if (view->card().layout().dpr != screen->devicePixelRatio())
        std::fprintf(stderr, "the view draws at pixel ratio %g on a screen of %g\n", view->card().layout().dpr,
                     screen->devicePixelRatio());
    const FrameRow row = measureFrames(view->frameClock(), seconds);
    again.stop();
    manager.dismiss();
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return row;
}

// The parts of one frame alone, at 3840 x 2160 pixels: moving the outline (the band's mask
// samples), and writing the band into an image.
void printParts()
{
    std::printf("%-5s %12s %14s %12s %16s %14s %8s\n", "dpr", "outline ms", "band paint ms", "band pixels",
                "changed paint ms", "changed pixels", "rects");
    for (qreal dpr : {1.0, 2.0}) {
        const QSizeF size = QSizeF(3840, 2160) / dpr;
        classicflash::ClassicCard card;
        QElapsedTimer prepared;
        prepared.start();
        card.setLayout({size, dpr, size, true});
        std::printf("dpr %.0f: layout %.1f ms\n", dpr, prepared.nsecsElapsed() / 1e6);
        QImage target((size * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
        target.setDevicePixelRatio(dpr);
        target.fill(Qt::transparent);
        const QRegion band = card.bandRegion();
        double pixels = 0;
        for (const QRect& r : band)
            pixels += r.width() * r.height() * dpr * dpr;
        const int n = 60;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < n; ++i)
            card.setPhase(classicflash::phaseAt(i / 60.0));
        const double outlineMs = clock.nsecsElapsed() / 1e6 / n;
        clock.start();
        for (int i = 0; i < n; ++i) {
            QPainter p(&target);
            card.paint(p, band);
        }
        const double paintMs = clock.nsecsElapsed() / 1e6 / n;
        // Frame by frame, only what moved.
        double changedPixels = 0, changedMs = 0, changedRects = 0;
        for (int i = 0; i < n; ++i) {
            card.setPhase(classicflash::phaseAt(1.0 + i / 60.0));
            const QRegion changed = card.changedRegion();
            changedRects += changed.rectCount();
            for (const QRect& r : changed)
                changedPixels += r.width() * r.height() * dpr * dpr;
            clock.start();
            QPainter p(&target);
            card.paint(p, changed);
            changedMs += clock.nsecsElapsed() / 1e6;
        }
        std::printf("%-5.0f %12.2f %14.2f %12.0f %16.2f %14.0f %8.0f\n", dpr, outlineMs, paintMs, pixels,
                    changedMs / n, changedPixels / n, changedRects / n);
    }
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + FLASH_BENCH_SCREENS);
    // Two 3840 x 2160 pixel screens, the second at device pixel ratio 2.
    qputenv("QT_SCREEN_SCALE_FACTORS", "main=1;hidpi=2");
    double seconds = 10;
    double onlyDpr = 0;
    int onlyRipple = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0)
            seconds = std::max(0.1, std::atof(argv[i] + 10));
        else if (std::strncmp(argv[i], "--dpr=", 6) == 0)
            onlyDpr = std::atof(argv[i] + 6);
        else if (std::strcmp(argv[i], "--ripple=on") == 0)
            onlyRipple = 1;
        else if (std::strcmp(argv[i], "--ripple=off") == 0)
            onlyRipple = 0;
    }
    QApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--parts") == 0) {
        printParts();
        return 0;
    }
    printHeader("ripple");
    const QList<QScreen*> screens = screensByPixelRatio();
    for (QScreen* screen : screens) {
        const double dpr = screen->devicePixelRatio();
        if (onlyDpr > 0 && dpr != onlyDpr)
            continue;
        const double floor = floorCpuMs(screen);
        printFloorRow(dpr, floor);
        for (int ripple = 0; ripple < 2; ++ripple) {
            if (onlyRipple >= 0 && ripple != onlyRipple)
                continue;
            printRow(dpr, ripple ? "on" : "off", liveFlash(screen, ripple == 1, seconds), floor, kGoal);
        }
    }
    return 0;
}
