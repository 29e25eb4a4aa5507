#pragma once
// What the flash benchmarks share: the 60 Hz budget, process CPU time, an idle wait in the
// event loop, the frames of a running flash, the same-run floor of one frame on a screen, and
// the table of both.
#include "effects/FrameClock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace flashbench {

constexpr double kFrameBudgetMs = 1000.0 / 60.0;

// CPU time of the whole process (Qt's raster engine spreads large fills over a thread
// pool), in milliseconds.
inline double processCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

inline void settle()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

inline void runFor(int ms) // sleeps in the event loop, no busy waiting
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct FrameRow {
    double cpuMsPerFrame = 0;
    double framesPerSecond = 0;
    int missed = 0;
    int shown = 0;
    // On a real X server: the area the server reports damaged per frame, in screens, and
    // the rectangles it came in (overlapping rectangles add up to more than what changed).
    double damagedScreens = -1;
    double damageRects = 0;
};

// The frames `clock` shows over the next `seconds` in the event loop, and their CPU cost.
inline FrameRow measureFrames(FrameClock& clock, double seconds)
{
    clock.resetCounts();
    const double cpu0 = processCpuMs();
    QElapsedTimer wall;
    wall.start();
    runFor(int(seconds * 1000));
    FrameRow row;
    const double wallMs = double(wall.nsecsElapsed()) / 1e6;
    row.shown = clock.framesShown();
    row.missed = clock.framesMissed();
    row.cpuMsPerFrame = (processCpuMs() - cpu0) / double(std::max(1, row.shown));
    row.framesPerSecond = 1000.0 * row.shown / wallMs;
    return row;
}

// The floor of one frame on this screen: what the window's backing store does for any full
// repaint, clearing it and compositing one full-screen layer onto it.
inline double floorCpuMs(QScreen* screen)
{
    const QSize pixels = (QSizeF(screen->geometry().size()) * screen->devicePixelRatio()).toSize();
    QImage store(pixels, QImage::Format_ARGB32_Premultiplied);
    QImage layer(pixels, QImage::Format_ARGB32_Premultiplied);
    layer.fill(QColor(0, 0, 0, 191));
    const int n = 60;
    const double cpu0 = processCpuMs();
    for (int i = 0; i < n; ++i) {
        QPainter p(&store);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(store.rect(), Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.drawImage(0, 0, layer);
    }
    return (processCpuMs() - cpu0) / n;
}

// The table: a header naming the flashes' column, then per screen (lowest pixel ratio first)
// the floor's row and one row per flash.
inline void printHeader(const char* flashes, bool windowColumn = false)
{
    std::printf("%-5s %-10s %12s %8s %8s %7s %8s %6s %9s\n", "dpr", flashes, "cpu ms/frame", "budget", "frames/s",
                "missed", "x floor", "goal", windowColumn ? "x window" : "");
}

inline QList<QScreen*> screensByPixelRatio()
{
    QList<QScreen*> screens = QGuiApplication::screens();
    std::sort(screens.begin(), screens.end(),
              [](QScreen* a, QScreen* b) { return a->devicePixelRatio() < b->devicePixelRatio(); });
    return screens;
}

inline void printFloorRow(double dpr, double floor)
{
    std::printf("%-5.0f %-10s %12.2f %8.2f %8s %7s %8.2f\n", dpr, "(floor)", floor, floor / kFrameBudgetMs, "",
                "", 1.0);
}

// The window floor's row on a real X server (frames a second of a bare full-screen window).
inline void printWindowFloorRow(double dpr, const FrameRow& row)
{
    std::printf("%-5.0f %-10s %12.2f %8.2f %8.1f %7d %8s %6s %9.2f\n", dpr, "(window)", row.cpuMsPerFrame,
                row.cpuMsPerFrame / kFrameBudgetMs, row.framesPerSecond, row.missed, "", "", 1.0);
    std::fflush(stdout);
}

// Met: at most `goal` of the budget and no frame missed; with a window floor's frames a
// second, also its frames a second against that.
inline void printRow(double dpr, const char* name, const FrameRow& row, double floor, double goal, double windowFps = 0)
{
    const double share = row.cpuMsPerFrame / kFrameBudgetMs;
    const bool met = share <= goal && row.missed == 0;
    std::printf("%-5.0f %-10s %12.2f %8.2f %8.1f %7d %8.2f %6s", dpr, name, row.cpuMsPerFrame, share,
                row.framesPerSecond, row.missed, row.cpuMsPerFrame / floor, met ? "met" : "MISSED");
    if (windowFps > 0)
        std::printf(" %9.2f", row.framesPerSecond / windowFps);
    if (row.damagedScreens >= 0)
        std::printf("   damage %.2f screens in %.1f rects a frame", row.damagedScreens, row.damageRects);
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace flashbench
