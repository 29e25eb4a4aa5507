// Edge flash benchmarks. Figures are reported as milliseconds and as a share of the 60 Hz
// frame budget (16.7 ms): "budget_share" 0.25 means a quarter of a frame.
#include "arrival/AudioManager.h"
#include "arrival/EdgeGlow.h"
#include "arrival/FlashPanel.h"
#include "arrival/FlashPanelManager.h"
#include "arrival/SiriEdgeFlashView.h"
#include "platform/desktop/LottieAnimation.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <ctime>

namespace {

constexpr double kFrameBudgetMs = 1000.0 / 60.0;
const QSizeF k4K(3840, 2160);

FlashPanelManager::Environment benchEnvironment(bool withScreens)
{
    FlashPanelManager::Environment env;
    env.flashStyle = [] { return QStringLiteral("siri"); };
    env.screens = [withScreens] { return withScreens ? QGuiApplication::screens() : QList<QScreen*>(); };
    env.timers = FlashPanelManager::systemEnvironment().timers;
    return env;
}

void settle()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// CPU time of the whole process (Qt's raster engine spreads large fills over a thread
// pool), in milliseconds.
double processCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void report(benchmark::State& state, double totalMs, double cpuMs, int64_t frames)
{
    const double perFrame = totalMs / double(frames);
    const double cpuPerFrame = cpuMs / double(frames);
    state.counters["ms_per_frame"] = perFrame;
    state.counters["budget_share"] = perFrame / kFrameBudgetMs;
    state.counters["cpu_ms_per_frame"] = cpuPerFrame;
    state.counters["cpu_budget_share"] = cpuPerFrame / kFrameBudgetMs;
}

// One frame of the edge view at 3840 x 2160 (glow turning, text settled). "full" repaints the
// whole screen (what happens under an animated effect); "band" repaints only what the view
// itself invalidates each frame when no effect runs.
void paintFrames(benchmark::State& state, bool full)
{
    FlashPanelManager manager(std::make_unique<AudioManager>(QStringLiteral(":/none")),
                              benchEnvironment(false));
    manager.show(QStringLiteral("Let's grab coffee"), QStringLiteral("Grace Hopper"), true,
                 PingEffect::none);
    settle();
    SiriEdgeFlashView view(&manager, k4K);
    QImage target(k4K.toSize(), QImage::Format_ARGB32_Premultiplied);
    target.fill(Qt::transparent);
    double t = 2.0;
    view.setAnimationTime(t);
    view.render(&target); // masks and text are prepared once
    const QRegion band = edgeflash::GlowMasks::forSize(k4K, 1.0)->bandRegion();
    const QRegion region = full ? QRegion(QRect(QPoint(), k4K.toSize())) : band;
    QElapsedTimer clock;
    double totalMs = 0;
    double cpuMs = 0;
    for (auto _ : state) {
        t += 1.0 / 60.0;
        view.setAnimationTime(t);
        clock.start();
        const double cpu0 = processCpuMs();
        // As the window's backing store does: clear the dirty region, then paint it.
        {
            QPainter clear(&target);
            clear.setCompositionMode(QPainter::CompositionMode_Source);
            for (const QRect& r : region)
                clear.fillRect(r, Qt::transparent);
        }
        view.render(&target, QPoint(), region, QWidget::DrawChildren);
        totalMs += clock.nsecsElapsed() / 1e6;
        cpuMs += processCpuMs() - cpu0;
        benchmark::DoNotOptimize(target.constBits());
    }
    report(state, totalMs, cpuMs, state.iterations());
}

void BM_EdgeViewFullFrame4K(benchmark::State& state)
{
    paintFrames(state, true);
}
BENCHMARK(BM_EdgeViewFullFrame4K)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EdgeViewGlowBandFrame4K(benchmark::State& state)
{
    paintFrames(state, false);
}
BENCHMARK(BM_EdgeViewGlowBandFrame4K)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Only the recolouring of the glow (no blending into the screen).
void BM_GlowRecolour4K(benchmark::State& state)
{
    edgeflash::EdgeGlowRenderer glow;
    glow.setSize(k4K, 1.0);
    double rotation = 0;
    QElapsedTimer clock;
    double totalMs = 0;
    double cpuMs = 0;
    for (auto _ : state) {
        rotation = std::fmod(rotation + 1.5, 360.0);
        clock.start();
        const double cpu0 = processCpuMs();
        glow.update(rotation, 0.8);
        glow.expandStrips();
        totalMs += clock.nsecsElapsed() / 1e6;
        cpuMs += processCpuMs() - cpu0;
    }
    report(state, totalMs, cpuMs, state.iterations());
}
BENCHMARK(BM_GlowRecolour4K)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The live window on the 3840 x 2160 offscreen screen, driven by its own frame clock for
// two seconds: CPU per painted frame, including the backing store's clear and flush.
void liveFrames(benchmark::State& state, PingEffect effect)
{
    FlashPanelManager::Environment env = benchEnvironment(true);
    env.screens = [] { return QList<QScreen*>{QGuiApplication::screens().first()}; };
    FlashPanelManager manager(std::make_unique<AudioManager>(QStringLiteral(":/none")), env);
    manager.show(QStringLiteral("Let's grab coffee"), QStringLiteral("Grace Hopper"), true, effect);
    settle();
    auto* view = qobject_cast<SiriEdgeFlashView*>(
        static_cast<FlashPanel*>(manager.flashPanels().first())->contentView());
    int frames = 0;
    QObject::connect(view, &SiriEdgeFlashView::framePainted, [&] { ++frames; });
    const auto runFor = [](int ms) { // sleeps in the event loop, no busy waiting
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
    runFor(700); // past the text's fade-in
    double cpuMs = 0, wallMs = 0;
    int64_t painted = 0;
    for (auto _ : state) {
        frames = 0;
        const double cpu0 = processCpuMs();
        QElapsedTimer clock;
        clock.start();
        runFor(2000);
        wallMs += clock.elapsed();
        cpuMs += processCpuMs() - cpu0;
        painted += frames;
    }
    const double perFrame = cpuMs / double(std::max<int64_t>(1, painted));
    state.counters["frames_per_s"] = 1000.0 * double(painted) / wallMs;
    state.counters["cpu_ms_per_frame"] = perFrame;
    state.counters["cpu_budget_share"] = perFrame / kFrameBudgetMs;
}

void BM_EdgeViewLive4K(benchmark::State& state)
{
    liveFrames(state, PingEffect::none);
}
BENCHMARK(BM_EdgeViewLive4K)->Unit(benchmark::kMillisecond)->Iterations(1);

// One frame of the full-screen confetti overlay at 3840 x 2160 (the effect, not the edge
// view): clearing the frame and rasterising it with rlottie.
void BM_ConfettiFrame4K(benchmark::State& state)
{
    auto confetti = LottieAnimationCache::shared().animation(QStringLiteral("confetti"));
    QImage frame(k4K.toSize(), QImage::Format_ARGB32_Premultiplied);
    int f = 0;
    double cpuMs = 0, totalMs = 0;
    QElapsedTimer clock;
    for (auto _ : state) {
        clock.start();
        const double cpu0 = processCpuMs();
        frame.fill(Qt::transparent);
        confetti->render(f, frame);
        f = (f + 1) % confetti->totalFrames();
        cpuMs += processCpuMs() - cpu0;
        totalMs += clock.nsecsElapsed() / 1e6;
    }
    report(state, totalMs, cpuMs, state.iterations());
}
BENCHMARK(BM_ConfettiFrame4K)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// From show() to the first painted frame on both screens. The first run of a screen size
// computes its glow masks; later flashes reuse them.
void BM_ShowToFirstFrameTwoScreens(benchmark::State& state)
{
    FlashPanelManager manager(std::make_unique<AudioManager>(QStringLiteral(":/none")),
                              benchEnvironment(true));
    QElapsedTimer clock;
    double totalMs = 0;
    double cpuMs = 0;
    double firstMs = -1;
    for (auto _ : state) {
        int painted = 0;
        QList<QMetaObject::Connection> connections;
        QObject::connect(&manager, &FlashPanelManager::panelsChanged, [&] {
            for (QWidget* panel : manager.flashPanels()) {
                auto* view = qobject_cast<SiriEdgeFlashView*>(static_cast<FlashPanel*>(panel)->contentView());
                bool counted = false;
                connections << QObject::connect(view, &SiriEdgeFlashView::framePainted, [&painted, counted]() mutable {
                    if (!counted) {
                        counted = true;
                        ++painted;
                    }
                });
            }
        });
        clock.start();
        const double cpu0 = processCpuMs();
        manager.show(QStringLiteral("Let's grab coffee"), QStringLiteral("Grace Hopper"), false,
                     PingEffect::none);
        while (painted < 2)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double ms = clock.nsecsElapsed() / 1e6;
        cpuMs += processCpuMs() - cpu0;
        if (firstMs < 0)
            firstMs = ms;
        totalMs += ms;
        state.PauseTiming();
        QObject::disconnect(&manager, &FlashPanelManager::panelsChanged, nullptr, nullptr);
        for (const auto& c : connections)
            QObject::disconnect(c);
        manager.dismiss();
        settle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["ms_show_to_first_frame"] = totalMs / double(state.iterations());
    state.counters["cpu_ms_show_to_first_frame"] = cpuMs / double(state.iterations());
    state.counters["ms_very_first_flash"] = firstMs;
}
BENCHMARK(BM_ShowToFirstFrameTwoScreens)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + FLASH_BENCH_SCREENS);
    QApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
