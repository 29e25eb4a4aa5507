#pragma once
// What the flash benchmarks share: the 60 Hz budget, process CPU time, an idle wait in the
// event loop, and the same-run floor of one frame on a screen.
#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTimer>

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

} // namespace flashbench
