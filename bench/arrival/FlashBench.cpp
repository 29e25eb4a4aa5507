// Edge flash benchmarks. By default: the whole flash as the user sees it, a real panel on a
// 3840 x 2160 pixel screen at device pixel ratio 1 and 2 (offscreen), driven by its own frame
// clock for --seconds (10) per effect, as one table: CPU per frame (all threads) as a share of
// the 60 Hz budget (16.7 ms), frames shown per second, frames missed, and that CPU against the
// floor measured in the same run (clearing and compositing one full frame). Before it, the
// time from show() to the first painted frame, for the first flash of the process (after the
// start-up preparation; --no-prepare leaves it out) and for later ones. --effect=NAME and
// --dpr=N run one row alone; --x11 runs on a real X server instead, naming its compositor
// (the owner of _NET_WM_CM_S0, if any) and adding the window floor: the frames a second a
// bare full-screen window filled whole each frame gets through, and each flash's frames a
// second against it. With a
// --benchmark_filter the micro benchmarks below run instead.
#include "../BenchStatus.h"
#include "FlashBenchSupport.h"
#include "arrival/AudioManager.h"
#include "arrival/EdgeGlow.h"
#include "arrival/FlashPanel.h"
#include "arrival/FlashPanelManager.h"
#include "arrival/SiriEdgeFlashView.h"
#include "effects/FrameClock.h"
#include "platform/desktop/LottieAnimation.h"
#include "platform/desktop/OverlayWindow.h"
#include "platform/desktop/X11.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <QSocketNotifier>

#include <xcb/xcb.h>
#if defined(FLASH_BENCH_DAMAGE)
#include <xcb/damage.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

using flashbench::floorCpuMs;
using flashbench::FrameRow;
using flashbench::kFrameBudgetMs;
using flashbench::printFloorRow;
using flashbench::printHeader;
using flashbench::printRow;
using flashbench::screensByPixelRatio;
using flashbench::measureFrames;
using flashbench::processCpuMs;
using flashbench::runFor;
using flashbench::settle;
const QSizeF k4K(3840, 2160);

FlashPanelManager::Environment benchEnvironment(bool withScreens)
{
    FlashPanelManager::Environment env;
    env.flashStyle = [] { return QStringLiteral("siri"); };
    env.screens = [withScreens] { return withScreens ? QGuiApplication::screens() : QList<QScreen*>(); };
    env.timers = FlashPanelManager::systemEnvironment().timers;
    return env;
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

// From show() to the first painted frame on both screens (micro benchmark form). The first run of a screen size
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

SiriEdgeFlashView* edgeViewOf(QWidget* panel)
{
    return qobject_cast<SiriEdgeFlashView*>(static_cast<FlashPanel*>(panel)->contentView());
}

#if defined(FLASH_BENCH_DAMAGE)
// What the X server reports as damaged on a window, as a compositor hears it: every
// rectangle of every request that drew into it, on a connection of its own.
class DamageWatch {
public:
    explicit DamageWatch(xcb_window_t window) : m_c(xcb_connect(nullptr, nullptr))
    {
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(m_c, &xcb_damage_id);
        if (xcb_connection_has_error(m_c) || !ext || !ext->present)
            return;
        m_notify = ext->first_event + XCB_DAMAGE_NOTIFY;
        std::free(xcb_damage_query_version_reply(m_c, xcb_damage_query_version(m_c, 1, 1), nullptr));
        xcb_damage_create(m_c, xcb_generate_id(m_c), window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        xcb_flush(m_c);
        m_reader = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_c), QSocketNotifier::Read);
        QObject::connect(m_reader.get(), &QSocketNotifier::activated, [this] { drain(); });
    }
    ~DamageWatch() { xcb_disconnect(m_c); }
    void drain()
    {
        while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
            if ((e->response_type & 0x7f) == m_notify) {
                const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(e);
                area += double(d->area.width) * d->area.height;
                ++rects;
            }
            std::free(e);
        }
    }
    // Everything the server sent until now.
    void collect()
    {
        std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
        drain();
    }
    void reset()
    {
        collect();
        area = 0;
        rects = 0;
    }
    double area = 0;
    long rects = 0;

private:
    xcb_connection_t* m_c;
    int m_notify = -1;
    std::unique_ptr<QSocketNotifier> m_reader;
};
#else
// Without xcb-damage: nothing is reported.
class DamageWatch {
public:
    explicit DamageWatch(xcb_window_t) {}
    void collect() {}
    void reset() {}
    double area = -1;
    long rects = 0;
};
#endif

// One flash of effect on screen for seconds, after its start.
FrameRow liveFlash(QScreen* screen, PingEffect effect, double seconds)
{
    FlashPanelManager::Environment env = benchEnvironment(true);
    env.screens = [screen] { return QList<QScreen*>{screen}; };
    FlashPanelManager manager(std::make_unique<AudioManager>(QStringLiteral(":/none")), env);
    manager.show(QStringLiteral("Let's grab coffee"), QStringLiteral("Grace Hopper"), true, effect);
    settle();
    SiriEdgeFlashView* view = edgeViewOf(manager.flashPanels().first());
    runFor(700); // past the text's fade-in, particles coming in
    std::unique_ptr<DamageWatch> damage;
    if (x11::connection())
        damage = std::make_unique<DamageWatch>(xcb_window_t(manager.flashPanels().first()->winId()));
    if (damage)
        damage->reset();
    FrameRow row = measureFrames(view->frameClock(), seconds);
    if (damage && damage->area >= 0) {
        damage->collect();
        const double screenPixels = double(screen->geometry().width()) * screen->geometry().height()
                                    * screen->devicePixelRatio() * screen->devicePixelRatio();
        row.damagedScreens = damage->area / screenPixels / std::max(1, row.shown);
        row.damageRects = double(damage->rects) / std::max(1, row.shown);
    }
    manager.dismiss();
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return row;
}

// From show() to the first painted frame on every screen.
double showToFirstFrameMs(FlashPanelManager& manager, const QString& message = QStringLiteral("Let's grab coffee"),
                          PingEffect effect = PingEffect::rain)
{
    int painted = 0;
    QList<QMetaObject::Connection> connections;
    auto opened = QObject::connect(&manager, &FlashPanelManager::panelsChanged, [&] {
        for (QWidget* panel : manager.flashPanels()) {
            auto counted = std::make_shared<bool>(false);
            connections << QObject::connect(edgeViewOf(panel), &SiriEdgeFlashView::framePainted, [&painted, counted] {
                if (!*counted) {
                    *counted = true;
                    ++painted;
                }
            });
        }
    });
    const int screens = int(QGuiApplication::screens().size());
    QElapsedTimer clock;
    clock.start();
    manager.show(message, QStringLiteral("Grace Hopper"), false, effect);
    while (painted < screens)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    QObject::disconnect(opened);
    for (const auto& c : connections)
        QObject::disconnect(c);
    manager.dismiss();
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    runFor(100);
    return ms;
}

// The floor of a show: on every screen a window of the same kind (a panel) whose one child
// fills it with the veil once, measured the same way: from the request to its frame having
// reached the display server on every screen.
class FilledOnce : public QWidget {
public:
    std::function<void()> shown;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(rect(), QColor(0, 0, 0, 191));
        if (m_counted)
            return;
        m_counted = true;
        // The store is flushed right after this paint: the fence goes out behind it.
        QPointer<FilledOnce> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (!self)
                    return;
                if (auto fence = displayServerFence())
                    fence->mark(self->window(), [self] { if (self && self->shown) self->shown(); });
                else if (self->shown)
                    self->shown();
            },
            Qt::QueuedConnection);
    }

private:
    bool m_counted = false;
};

double floorShowMs()
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    int reached = 0;
    QElapsedTimer clock;
    clock.start();
    // As a show does: the request runs on a later turn of the event loop.
    QList<FlashPanel*> panels;
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            for (QScreen* screen : screens) {
                auto* panel = new FlashPanel(screen);
                auto* fill = new FilledOnce;
                fill->shown = [&reached] { ++reached; };
                panel->setContentView(fill);
                overlay::showWithoutFocus(panel);
                panels.append(panel);
            }
        },
        Qt::QueuedConnection);
    while (reached < screens.size())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    for (FlashPanel* panel : std::as_const(panels)) {
        panel->hide();
        delete panel;
    }
    settle();
    runFor(100);
    return ms;
}

// The window floor on a real X server: a bare full-screen panel whose one child is filled
// whole every frame, on the same frame clock and fence as a flash. Under a compositor it is
// what the compositor can take of a window that changes all over each frame.
class FilledEachFrame : public QWidget {
public:
    explicit FilledEachFrame(FrameClock* clock) : m_clock(clock) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        m_clock->framePresented();
        QPainter p(this);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(rect(), QColor(0, 0, 0, 191 + (++m_frame % 2)));
    }

private:
    FrameClock* m_clock;
    int m_frame = 0;
};

FrameRow windowFloor(QScreen* screen, double seconds)
{
    FlashPanel panel(screen);
    FrameClock clock(&panel);
    auto* fill = new FilledEachFrame(&clock);
    panel.setContentView(fill);
    clock.setFence(displayServerFence());
    clock.setProducer([fill](double) {
        fill->update();
        return true;
    });
    overlay::showWithoutFocus(&panel);
    settle();
    clock.start();
    runFor(700);
    const FrameRow row = measureFrames(clock, seconds);
    clock.stop();
    panel.hide();
    settle();
    return row;
}

// Who composites the screen: the name of the owner of _NET_WM_CM_S0 (its WM_CLASS or WM_NAME),
// or nothing.
QString compositorName()
{
    xcb_connection_t* c = x11::connection();
    const xcb_atom_t selection = x11::internAtom("_NET_WM_CM_S0");
    if (!c || selection == XCB_ATOM_NONE)
        return {};
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const xcb_window_t w = owner ? owner->owner : xcb_window_t(XCB_WINDOW_NONE);
    std::free(owner);
    if (w == XCB_WINDOW_NONE)
        return {};
    QString name = QStringLiteral("window 0x%1").arg(w, 0, 16);
    for (const xcb_atom_t atom : {xcb_atom_t(XCB_ATOM_WM_CLASS), xcb_atom_t(XCB_ATOM_WM_NAME)}) {
        xcb_get_property_reply_t* r =
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, XCB_ATOM_STRING, 0, 64), nullptr);
        if (r && xcb_get_property_value_length(r) > 0) {
            const QByteArray v(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
            name = QString::fromLatin1(v.split('\0').value(atom == XCB_ATOM_WM_CLASS ? 1 : 0)) + " (" + name + ")";
            std::free(r);
            break;
        }
        std::free(r);
    }
    return name;
}

void printTable(double seconds, bool prepare, const QString& only, double onlyDpr, bool showTimes, bool onX11)
{
    if (onX11) {
        const QString compositor = compositorName();
        std::printf("X server %s, compositor: %s\n", qgetenv("DISPLAY").constData(),
                    compositor.isEmpty() ? "none" : qPrintable(compositor));
    }
    if (showTimes) {
        FlashPanelManager manager(std::make_unique<AudioManager>(QStringLiteral(":/none")), benchEnvironment(true));
        if (prepare) {
            manager.prepareSoon(0);
            runFor(300); // start-up is over, the preparation ran
        }
        const double first = showToFirstFrameMs(manager);
        double later = 0;
        const int runs = 8;
        for (int i = 0; i < runs; ++i)
            later += showToFirstFrameMs(manager);
        double floor = 0;
        for (int i = 0; i < runs; ++i)
            floor += floorShowMs() / runs;
        std::printf("show to first frame on both screens (rain): first flash %.1f ms%s, later flashes %.1f ms; "
                    "floor (a panel filled once) %.1f ms; x floor: first %.2f, later %.2f\n",
                    first, prepare ? "" : " (not prepared)", later / runs, floor, first / floor,
                    later / runs / floor);
        // A sender's megabyte costs what a short message does: only what fits is laid out.
        QString huge;
        for (int i = 0; i < 110000; ++i)
            huge += QStringLiteral("love you ");
        for (const auto& [effect, name] : {std::pair(PingEffect::none, "edge"), std::pair(PingEffect::love, "hearts")}) {
            const double shortMs = showToFirstFrameMs(manager, QStringLiteral("Let's grab coffee"), effect);
            const double hugeMs = showToFirstFrameMs(manager, huge, effect);
            std::printf("show to first frame, %s: a short message %.1f ms, a 1 MiB message %.1f ms\n", name, shortMs,
                        hugeMs);
        }
        std::printf("\n");
    }

    const QList<std::pair<PingEffect, const char*>> effects = {
        {PingEffect::none, "none"},         {PingEffect::love, "love"},         {PingEffect::fireflies, "fireflies"},
        {PingEffect::fireworks, "fireworks"}, {PingEffect::rain, "rain"},       {PingEffect::snow, "snow"},
        {PingEffect::confetti, "confetti"}, {PingEffect::handwave, "handwave"},
    };
    printHeader("effect", onX11);
    const QList<QScreen*> screens = screensByPixelRatio();
    for (QScreen* screen : screens) {
        const double floor = floorCpuMs(screen);
        const double dpr = screen->devicePixelRatio();
        if (onlyDpr > 0 && dpr != onlyDpr)
            continue;
        printFloorRow(dpr, floor);
        // On a real server the frames a bare window gets through in this run: the pace of
        // the server (and the compositor) that no flash can beat.
        const FrameRow window = onX11 ? windowFloor(screen, seconds) : FrameRow{};
        if (onX11)
            flashbench::printWindowFloorRow(dpr, window);
        for (const auto& [effect, name] : effects) {
            if (!only.isEmpty() && only != QLatin1String(name))
                continue;
            const double goal = effect == PingEffect::fireworks ? 0.75 : 0.5;
            printRow(dpr, name, liveFlash(screen, effect, seconds), floor, goal, window.framesPerSecond);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    // --x11: on the X server of $DISPLAY, its screens as they are; frames count once they
    // reached the server. Otherwise two 3840 x 2160 pixel offscreen screens, the second at
    // device pixel ratio 2 (Qt's own scaling, so that its backing store holds device pixels).
    bool onX11 = false;
    for (int i = 1; i < argc; ++i)
        onX11 = onX11 || std::strcmp(argv[i], "--x11") == 0;
    if (onX11) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + FLASH_BENCH_SCREENS);
        qputenv("QT_SCREEN_SCALE_FACTORS", "main=1;hidpi=2");
    }
    double seconds = 10;
    bool prepare = true;
    bool micro = false;
    QString only;
    double onlyDpr = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0)
            seconds = std::max(0.1, std::atof(argv[i] + 10));
        else if (std::strcmp(argv[i], "--no-prepare") == 0)
            prepare = false;
        else if (std::strncmp(argv[i], "--effect=", 9) == 0)
            only = QString::fromUtf8(argv[i] + 9);
        else if (std::strncmp(argv[i], "--dpr=", 6) == 0)
            onlyDpr = std::atof(argv[i] + 6);
        else if (std::strncmp(argv[i], "--benchmark_filter", 18) == 0)
            micro = true;
    }
    QApplication app(argc, argv);
    if (!micro) {
        printTable(seconds, prepare, only, onlyDpr, only.isEmpty() && onlyDpr == 0, onX11);
        return 0;
    }
    ::benchmark::Initialize(&argc, argv);
    const int status = runReportingErrors();
    ::benchmark::Shutdown();
    return status;
}
