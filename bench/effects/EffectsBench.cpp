// Effect frame costs on a 3840 x 2160 screen at device pixel ratio 1 and 2, from seeded
// steady states and a synthetic fireworks worst case: engine update, particle render and
// the whole frame (update, clear, render, composite), against the 60 Hz budget and the
// floor of clearing and compositing one full 3840 x 2160 ARGB frame.
//
//   taskset -c 0 effects_bench --benchmark_repetitions=3
// Times are the thread's CPU time on one core; the table keeps each figure's best run.
#include "../BenchStatus.h"
#include "effects/EffectLayer.h"
#include "effects/EffectViews.h"

#include <QApplication>
#include <QPainter>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <ctime>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// The screen in device pixels. At a ratio of 2 the effects see a logical area of 1920 x 1080.
constexpr int pixelW = 3840, pixelH = 2160;
// About 16.67 ms.
constexpr double budgetMs = 1000.0 / 60;

// Thread CPU time: a busy machine that preempts the benchmark does not count against it.
struct Clock {
    using time_point = double;
    // Seconds of CPU time used so far by the calling thread.
    static double now()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    }
};
// Seconds between two Clock readings.
double seconds(double a, double b)
{
    return b - a;
}

// One effect in a fixed state: a fresh copy of the engine per measured frame.
struct Scene {
    std::function<void()> reset;      // back to the snapshot
    std::function<void(double)> step; // engine update
    // Paints the live engine onto the layer's canvas.
    std::function<void(EffectCanvas&)> draw;
    std::function<void(QPainter&)> overlay; // drawn after the layer (hearts' text)
    // Counts the live items of the snapshot. It is set by the builders; makeScene leaves it empty.
    std::function<std::size_t()> population;
};

template <class Engine, class Draw>
Scene makeScene(const Engine& snapshot, Draw draw)
{
    // The measured engine is a shared copy used by all three lambdas. `reset` copies the snapshot
    // back over it, so each measured frame starts from the same state.
    auto live = std::make_shared<Engine>(snapshot);
    Scene s;
    s.reset = [live, snapshot] { *live = snapshot; };
    s.step = [live](double dt) { live->update(dt); };
    s.draw = [live, draw](EffectCanvas& c) { draw(*live, c); };
    s.overlay = [](QPainter&) {};
    return s;
}

template <class Engine>
Engine warmed(double w, double h, double secondsToRun, std::uint64_t seed)
{
    // A seeded random source, so a given size and seed always warm to the same state.
    Engine e(std::make_shared<SeededEffectRandom>(seed));
    e.start(w, h);
    // Runs secondsToRun x 60 steps of 1/60 s each; 10 s, for example, is 600 updates.
    for (int i = 0; i < int(secondsToRun * 60); ++i)
        e.update(1.0 / 60);
    return e;
}

// Each count is the sum of the engine's containers, shown in the table's "alive" column.
std::size_t countOf(const FirefliesEngine& e) { return e.particles.size(); }
std::size_t countOf(const FireworksEngine& e)
{
    return e.rockets.size() + e.sparks.size() + e.explosions.size() + e.flashes.size();
}
std::size_t countOf(const RainEngine& e) { return e.drops.size() + e.splashes.size(); }
std::size_t countOf(const SnowEngine& e) { return e.particles.size(); }
std::size_t countOf(const HeartsPhysicsEngine& e) { return e.hearts.size() + e.sparkles.size(); }

// Fireworks at their busiest: the steady state with one burst of every shape at once,
// crossettes already split into their 1,200 sub-stars each, trails filled, and two fresh
// bursts flashing the screen.
FireworksEngine fireworksWorstCase(double w, double h)
{
    // The steady state after 10 s with seed 5. The ten bursts below are added to it.
    FireworksEngine e = warmed<FireworksEngine>(w, h, 10, 5);
    auto forced = std::make_shared<SeededEffectRandom>(77);
    // One scripted first draw per burst, which chooses the burst's shape. A value that repeats
    // gives the same shape again.
    const double picks[] = {0.1, 0.4, 0.6, 0.8, 0.9, 0.9, 0.1, 0.6, 0.1, 0.6};
    for (int i = 0; i < 10; ++i) {
        // Before the last two bursts, advances 22 frames, so the first eight bursts age while the
        // last two stay fresh.
        if (i == 8) {
            for (int k = 0; k < 22; ++k) // 0.37 s: crossettes split, trails full
                e.update(1.0 / 60);
        }
        // Pick the shape with a scripted first draw, the rest from the seeded source.
        struct Pick : EffectRandom {
            double first;
            std::shared_ptr<EffectRandom> rest;
            bool used = false;
            // Only the first uniform draw is scripted, mapped into the range from a to b. Later
            // draws, and every uniformInt, come from the shared source seeded with 77.
            double uniform(double a, double b) override
            {
                if (!used) {
                    used = true;
                    return a + (b - a) * first;
                }
                return rest->uniform(a, b);
            }
            int uniformInt(int m, int n) override { return rest->uniformInt(m, n); }
        };
        auto pick = std::make_shared<Pick>();
        pick->first = picks[i];
        pick->rest = forced;
        // A separate engine explodes one rocket. Only its explosions and flashes are copied into
        // `e`; the engine itself is then dropped.
        FireworksEngine burst(pick);
        burst.start(w, h);
        Rocket r;
        // Bursts spread across the width from 12% to 84%, at heights of 25%, 30% and 35% in turn.
        r.x = w * (0.12 + 0.08 * i);
        r.y = h * (0.25 + 0.05 * (i % 3));
        burst.explode(r);
        e.explosions.insert(e.explosions.end(), burst.explosions.begin(), burst.explosions.end());
        e.flashes.insert(e.flashes.end(), burst.flashes.begin(), burst.flashes.end());
    }
    for (int k = 0; k < 3; ++k) // the fresh bursts' first frames
        e.update(1.0 / 60);
    return e;
}

// One row of the table per effect and ratio. Each time is in ms and is the best of the
// repetitions.
struct Row {
    std::string name;
    double updateMs = 0, renderMs = 0, frameMs = 0;
    double clearMs = 0, compositeMs = 0; // parts of the frame
    std::size_t population = 0;
};
// Static, so figures from every benchmark run collect here for printTable after all of them
// finish.
std::map<std::string, Row>& rows()
{
    static std::map<std::string, Row> r;
    return r;
}
// Maps a ratio to its floor in ms.
std::map<double, double>& floors()
{
    static std::map<double, double> f;
    return f;
}

struct Target {
    QImage screen;
    explicit Target(double dpr) : screen(pixelW, pixelH, QImage::Format_ARGB32_Premultiplied)
    {
        // The screen starts filled with translucent black (alpha 191).
        screen.fill(QColor(0, 0, 0, 191)); // the flash's veil
        screen.setDevicePixelRatio(dpr);
    }
};

// The floor: clearing one full-size layer and drawing it once onto the screen, which is a part of
// every frame.
void benchFloor(benchmark::State& state, double dpr)
{
    Target target(dpr);
    QImage layer(pixelW, pixelH, QImage::Format_ARGB32_Premultiplied);
    layer.fill(0);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        layer.fill(0);
        QPainter p(&target.screen);
        // The layer has a ratio of 1, so scaling by 1/dpr draws its pixels one to one onto the
        // screen's device pixels.
        p.scale(1 / dpr, 1 / dpr);
        p.drawImage(0, 0, layer);
        p.end();
        const double s = seconds(t0, Clock::now());
        total += s;
        // With manual time, the benchmark library reports this thread CPU time instead of wall
        // time.
        state.SetIterationTime(s);
    }
    const double ms = total / double(state.iterations()) * 1000;
    // Keeps the smallest mean across repetitions.
    floors()[dpr] = floors().count(dpr) ? std::min(floors()[dpr], ms) : ms;
}

enum class Part { update, render, frame };

void benchScene(benchmark::State& state, std::function<Scene(double, double)> build, double dpr, Part part,
                std::string key)
{
    // The logical size the effect works in.
    const double w = pixelW / dpr, h = pixelH / dpr;
    Scene scene = build(w, h);
    Target target(dpr);
    EffectLayer layer;
    layer.resize(w, h, dpr);
    // One untimed frame first, so every measured frame clears what a frame before it drew.
    {
        scene.reset();
        scene.step(1.0 / 60);
        layer.beginFrame();
        scene.draw(layer);
        QPainter p(&target.screen);
        layer.composite(p);
    }
    double total = 0, clearTotal = 0, compositeTotal = 0;
    for (auto _ : state) {
        // The reset falls outside every timed span, so each mode measures a frame starting from
        // the snapshot.
        scene.reset();
        double s = 0;
        if (part == Part::update) {
            const auto t0 = Clock::now();
            scene.step(1.0 / 60);
            s = seconds(t0, Clock::now());
        } else if (part == Part::render) {
            // The render part never steps the engine, so it draws the snapshot's state. The clear
            // is done before its timer starts.
            layer.beginFrame();
            const auto t0 = Clock::now();
            // Only the render part sets plus-lighter blending explicitly, and it does so inside
            // its timed span.
            layer.setBlendMode(EffectBlendMode::plusLighter);
            scene.draw(layer);
            s = seconds(t0, Clock::now());
        } else {
            const auto t0 = Clock::now();
            scene.step(1.0 / 60);
            const auto t1 = Clock::now();
            layer.beginFrame();
            const auto t2 = Clock::now();
            scene.draw(layer);
            const auto t3 = Clock::now();
            QPainter p(&target.screen);
            layer.composite(p);
            scene.overlay(p);
            p.end();
            const auto t4 = Clock::now();
            s = seconds(t0, t4);
            // The clear covers beginFrame alone. The composite covers compositing, the overlay and
            // ending the painter.
            clearTotal += seconds(t1, t2);
            compositeTotal += seconds(t3, t4);
        }
        total += s;
        state.SetIterationTime(s);
    }
    const double ms = total / double(state.iterations()) * 1000;
    // With repetitions the table keeps each figure's best run (the least disturbed).
    Row& row = rows()[key];
    row.name = key;
    // Zero means not yet set, so the first run's value is taken; later runs can only lower it.
    auto keep = [](double& slot, double v) { slot = slot > 0 ? std::min(slot, v) : v; };
    if (part == Part::update)
        keep(row.updateMs, ms);
    else if (part == Part::render)
        keep(row.renderMs, ms);
    else
        keep(row.frameMs, ms);
    scene.reset();
    // The population counts the snapshot, not the live engine, so it is the same for every part.
    row.population = scene.population ? scene.population() : 0;
    // A budget of 1.0 means a full 60 Hz frame.
    state.counters["budget"] = ms / budgetMs;
    // The clear and composite times are kept only from the run that set the best frame time, so
    // they match the frame figure beside them.
    if (part == Part::frame && row.frameMs == ms) {
        row.clearMs = clearTotal / double(state.iterations()) * 1000;
        row.compositeMs = compositeTotal / double(state.iterations()) * 1000;
    }
    // Only when a floor for this ratio has been recorded earlier in this process.
    if (floors().count(dpr))
        state.counters["xfloor"] = ms / floors()[dpr];
}

template <class Engine, class Draw>
std::function<Scene(double, double)> builder(double warmSeconds, std::uint64_t seed, Draw draw)
{
    // Captures by value. Each benchmark builds and warms its own snapshot for the size it asks
    // for.
    return [=](double w, double h) {
        Engine snapshot = warmed<Engine>(w, h, warmSeconds, seed);
        Scene s = makeScene(snapshot, draw);
        s.population = [snapshot] { return countOf(snapshot); };
        return s;
    };
}

void registerAll()
{
    struct Effect {
        std::string name;
        std::function<Scene(double, double)> build;
    };
    std::vector<Effect> effects;
    // Each effect has its own seed (1 to 6) and warm-up time (5 to 20 s).
    effects.push_back({"fireflies", builder<FirefliesEngine>(10, 1, [](const FirefliesEngine& e, EffectCanvas& c) {
                           drawFireflies(e, c);
                       })});
    effects.push_back({"fireworks", builder<FireworksEngine>(10, 2, [](const FireworksEngine& e, EffectCanvas& c) {
                           drawFireworks(e, c, e.screenWidth, e.screenHeight);
                       })});
    effects.push_back({"fireworks worst", [](double w, double h) {
                           FireworksEngine snapshot = fireworksWorstCase(w, h);
                           Scene s = makeScene(snapshot, [](const FireworksEngine& e, EffectCanvas& c) {
                               drawFireworks(e, c, e.screenWidth, e.screenHeight);
                           });
                           s.population = [snapshot] { return countOf(snapshot); };
                           return s;
                       }});
    effects.push_back({"rain", builder<RainEngine>(5, 3, [](const RainEngine& e, EffectCanvas& c) {
                           drawRain(e, c, defaultRainSplashColor);
                       })});
    effects.push_back({"snow", builder<SnowEngine>(20, 4, [](const SnowEngine& e, EffectCanvas& c) {
                           drawSnow(e, c);
                       })});
    effects.push_back({"hearts", [](double w, double h) {
                           HeartsPhysicsEngine snapshot = warmed<HeartsPhysicsEngine>(w, h, 12, 6);
                           Scene s = makeScene(snapshot, [](const HeartsPhysicsEngine& e, EffectCanvas& c) {
                               drawHearts(e, c);
                           });
                           // Only the hearts effect has an overlay: a text label image drawn over
                           // the layer, and only in the frame part.
                           auto view = std::make_shared<HeartPhysicsView>(QSizeF(w, h), "See you at the station at six!",
                                                                          "Ada Lovelace");
                           s.overlay = [view](QPainter& p) {
                               // The label is made at the screen's ratio, so it matches the pixels
                               // it is drawn on.
                               const double dpr = p.device()->devicePixelRatioF();
                               p.drawImage(view->messageLabelOrigin(dpr), view->messageLabel(dpr));
                           };
                           s.population = [snapshot] { return countOf(snapshot); };
                           return s;
                       }});

    // For each ratio, the floor is registered first, then update, render and frame for every
    // effect.
    for (double dpr : {1.0, 2.0}) {
        const std::string suffix = dpr == 1 ? " @1x" : " @2x";
        benchmark::RegisterBenchmark(("floor" + suffix).c_str(), benchFloor, dpr)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        for (const auto& e : effects) {
            const std::string key = e.name + suffix;
            const std::pair<const char*, Part> parts[] = {
                {"update", Part::update}, {"render", Part::render}, {"frame", Part::frame}};
            for (const auto& [label, part] : parts)
                benchmark::RegisterBenchmark((key + " " + label).c_str(), benchScene, e.build, dpr, part, key)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
        }
    }
}

void printTable()
{
    std::printf("\n%-22s %7s %9s %9s %9s %8s %7s %9s %9s  %s\n", "effect", "alive", "update", "render", "frame",
                "budget", "xfloor", "clear", "composite", "goal");
    for (double dpr : {1.0, 2.0})
        std::printf("%-22s %7s %9s %9s %8.2fms %7.0f%% %7.2f\n", dpr == 1 ? "floor @1x" : "floor @2x", "", "", "",
                    floors()[dpr], floors()[dpr] / budgetMs * 100, 1.0);
    // The rows come out in key order, so the @1x and @2x rows of an effect sit together and
    // effects are alphabetical.
    for (const auto& [key, r] : rows()) {
        const bool worst = key.find("worst") != std::string::npos;
        // The frame goal is 12.5 ms for the worst case and 8.3 ms otherwise. A row meets its goal
        // only if its update is also at most 0.25 ms.
        const double goal = worst ? 12.5 : 8.3;
        // The floor for the row's ratio. If none was recorded, the lookup inserts 0 and xfloor
        // prints as 0.
        const double fl = floors()[key.find("@2x") != std::string::npos ? 2.0 : 1.0];
        const bool ok = r.frameMs <= goal && r.updateMs <= 0.25;
        std::printf("%-22s %7zu %7.3fms %7.2fms %7.2fms %7.0f%% %7.2f %7.2fms %7.2fms  %s (frame <= %.1f ms)\n",
                    key.c_str(), r.population, r.updateMs, r.renderMs, r.frameMs, r.frameMs / budgetMs * 100,
                    fl > 0 ? r.frameMs / fl : 0, r.clearMs, r.compositeMs, ok ? "meets" : "MISSES", goal);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The offscreen platform is used unless one is already set, so no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    registerAll();
    const int status = runReportingErrors();
    benchmark::Shutdown();
    // Printed after Shutdown, from the rows collected by every run.
    printTable();
    return status;
}
