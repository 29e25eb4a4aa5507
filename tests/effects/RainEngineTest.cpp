/*
 * Checks a rain engine: the calm first seconds and the eased wind after them, where and how fast
 * drops are born, which drops splash and where, how splash droplets move and fade, the draw order
 * of streaks and droplets, and the population bounds over a minute at 60 and 120 Hz. Most tests
 * put drops or splashes into a started engine with births off, then run one small update, so the
 * outcome depends only on the pushed state and the scripted random values.
 */
#include "EffectTestSupport.h"
#include "effects/RainEngine.h"

#include <gtest/gtest.h>

namespace {
constexpr double W = 1920, H = 1080;

// Starts on 1920 × 1080 and sets birthRate to 0, so later updates add no new drops.
RainEngine quietEngine(std::shared_ptr<EffectRandom> r)
{
    RainEngine e(std::move(r));
    e.start(W, H);
    e.birthRate = 0;
    return e;
}

// A drop at x = 500 with the given kind, height, age, lifespan and downward speed; vx keeps its
// default.
RainDrop drop(bool fg, double y, double age, double lifespan, double vy = 0)
{
    RainDrop d;
    d.isForeground = fg;
    d.x = 500;
    d.y = y;
    d.age = age;
    d.lifespan = lifespan;
    d.vy = vy;
    return d;
}
} // namespace

TEST(RainEngineTest, CalmUntilTheFirstWindChangeThenEasesWithinFifteenDegrees)
{
    RainEngine e(std::make_shared<SeededEffectRandom>(3));
    e.start(W, H);
    double most = 0;
    bool changed = false;
    for (int i = 0; i < 179; ++i) { // until just before 3 s
        e.update(1.0 / 60);
        ASSERT_EQ(e.windAngle, 0);
        for (const auto& d : e.drops)
            if (d.isForeground) {
                // 1.7453… rad is 100°: with windAngle 0 a foreground drop falls 10° off straight
                // down.
                ASSERT_NEAR(std::atan2(d.vy, d.vx), 1.7453292519943295, 1e-12);
            }
    }
    for (int i = 0; i < 60 * 60; ++i) {
        const double before = e.windAngle;
        e.update(1.0 / 60);
        // windTimer reads 0 right after a change: the next change is 2 to 4 s away and the new
        // target lies within ±15°.
        if (e.windTimer == 0) {
            changed = true;
            EXPECT_GE(e.nextWindChange, 2);
            EXPECT_LE(e.nextWindChange, 4);
            EXPECT_LE(std::abs(e.targetWindAngle), effects::degrees(15) + 1e-12);
        }
        // Each step moves windAngle toward the target by 1.5 · dt of the gap, which is 2.5 % per
        // update at 60 Hz.
        EXPECT_NEAR(e.windAngle - before, (e.targetWindAngle - before) * 1.5 / 60, 1e-12);
        most = std::max(most, std::abs(e.windAngle));
    }
    EXPECT_TRUE(changed);
    EXPECT_LE(most, effects::degrees(15));
}

TEST(RainEngineTest, DropsSpawnAcrossTheWideBandAboveTheTopEdge)
{
    SeededEffectRandom r(8);
    for (int i = 0; i < 2000; ++i) {
        const bool fg = i % 2 == 0;
        // Built directly with a 10° wind: foreground drops head at 10° + 100° = 110°, background
        // ones at 0.6 · 10° + 100° = 106°; speeds and their ranges scale with the screen height.
        const RainDrop d(fg, W, H, effects::degrees(10), r);
        EXPECT_GE(d.x, -0.4 * W);
        EXPECT_LE(d.x, 1.4 * W);
        EXPECT_GE(d.y, -20);
        EXPECT_LE(d.y, 0);
        const double a = std::atan2(d.vy, d.vx), s = std::hypot(d.vx, d.vy);
        EXPECT_NEAR(a, (fg ? effects::degrees(10) : 0.6 * effects::degrees(10)) + effects::degrees(100), 1e-9);
        EXPECT_GE(s, (fg ? 3.7 : 2.3) * H - 1e-6);
        EXPECT_LE(s, (fg ? 5.3 : 3.3) * H + 1e-6);
        EXPECT_GE(d.lifespan, fg ? 0.25 : 0.4);
        EXPECT_LE(d.lifespan, fg ? 0.35 : 0.6);
    }
}

TEST(RainEngineTest, OnlyForegroundDropsEndingLowSplash)
{
    // Each case ages its drop by 0.01 s. A drop whose age crosses its lifespan splashes only if it
    // is foreground and strictly below 0.65 · H = 702. One that passes H + 50 as it ends (45 +
    // 1000 · 0.01 = 55 below H) splashes at H; one already 60 below and still young leaves no
    // splash.
    struct Case {
        const char* name;
        RainDrop d;
        bool splashes;
        double splashY;
    } cases[] = {
        {"ends exactly on the line", drop(true, 0.65 * H, 0.295, 0.3), false, 0},
        {"ends below the line", drop(true, 0.65 * H + 1, 0.295, 0.3), true, 0.65 * H + 1},
        {"ends above the line", drop(true, 0.5 * H, 0.295, 0.3), false, 0},
        {"background drop", drop(false, 0.9 * H, 0.295, 0.3), false, 0},
        {"still alive", drop(true, 0.9 * H, 0.1, 0.3), false, 0},
        {"passes H + 50 as it ends", drop(true, H + 45, 0.295, 0.3, 1000), true, H},
        {"already far below", drop(true, H + 60, 0.1, 0.3), false, 0},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<ScriptedRandom>(0.5); // splash, 3 droplets
        RainEngine e = quietEngine(r);
        e.drops.push_back(c.d);
        e.update(0.01);
        // A drop still in the list must have had life left after this update.
        EXPECT_TRUE(e.drops.empty() || c.d.age + 0.01 < c.d.lifespan) << c.name;
        EXPECT_EQ(e.splashes.size(), c.splashes ? 3u : 0u) << c.name;
        for (const auto& s : e.splashes)
            EXPECT_NEAR(s.y - s.vy * 0.01, c.splashY, 1e-6) << c.name;
    }
}

TEST(RainEngineTest, TwelvePercentOfLandingsMakeNoSplashAndDropletsFlyUp)
{
    auto r = std::make_shared<ScriptedRandom>(0.5);
    // 0.11 falls below the 0.12 threshold, so this landing makes no splash.
    r->push({0.11}); // no splash
    RainEngine e = quietEngine(r);
    e.drops.push_back(drop(true, 0.9 * H, 0.295, 0.3));
    e.update(0.01);
    EXPECT_TRUE(e.splashes.empty());

    r->push({0.12, 0.99, 0.0, 0.0}); // splash, 4 droplets, first at -150 deg and 0.1 H/s
    e.drops.push_back(drop(true, 0.9 * H, 0.295, 0.3));
    e.update(0.01);
    ASSERT_EQ(e.splashes.size(), 4u);
    const auto& s = e.splashes[0];
    const double vy0 = std::sin(-5 * effects::pi / 6) * 0.1 * H;
    // The droplet's vy is its starting vy plus 2 · H · 0.01 of gravity, and its age is already
    // 0.01: it ran one step in the update that made it.
    EXPECT_NEAR(s.vy, vy0 + 2 * H * 0.01, 1e-9);
    EXPECT_NEAR(s.age, 0.01, 1e-12);
}

TEST(RainEngineTest, SplashesFadeAndLeaveAtAQuarterSecond)
{
    RainEngine e = quietEngine(std::make_shared<ScriptedRandom>());
    SplashParticle s;
    s.x = 10;
    s.y = 20;
    s.age = 0.1;
    e.splashes.push_back(s);
    RecordingCanvas c;
    // At age 0.1 the droplet shows at 0.7 × 0.6 = 0.42 opacity with radius 1.5 in the default
    // splash colour; 0.24 + 0.01 reaches 0.25 and removes it.
    drawRain(e, c, defaultRainSplashColor);
    ASSERT_EQ(c.ops.size(), 1u);
    EXPECT_NEAR(c.ops[0].opacity, 0.7 * 0.6, 1e-12);
    EXPECT_EQ(c.ops[0].args, (std::vector<double>{10, 20, 1.5}));
    EXPECT_EQ(c.ops[0].color, (EffectColor{0.8, 0.85, 1.0}));
    e.splashes[0].age = 0.24;
    e.update(0.01);
    EXPECT_TRUE(e.splashes.empty());
}

TEST(RainEngineTest, OneFrameDrawListDrawsBackgroundFirst)
{
    RainEngine e(std::make_shared<ScriptedRandom>());
    RainDrop fg = drop(true, 100, 0, 1, 1000);
    fg.size = 2;
    fg.baseOpacity = 0.6;
    fg.r = 0.75;
    fg.g = 0.75;
    fg.b = 1;
    RainDrop bg = drop(false, 200, 0, 1, 10); // slow: length is its size
    bg.size = 1;
    bg.baseOpacity = 0.2;
    e.drops = {fg, bg};
    RecordingCanvas c;
    drawRain(e, c, defaultRainSplashColor);
    ASSERT_EQ(c.ops.size(), 2u);
    // Background drops are drawn first. A streak's length is size · 0.036 · speed, but the slow
    // drop's 0.36 gives way to its size 1, so it spans y 199.5 to 200.5 with width 1; the fast
    // foreground drop spans 72 points centred on its y, with width 2.
    EXPECT_EQ(c.ops[0].args, (std::vector<double>{500, 199.5, 500, 200.5, 1}));
    EXPECT_NEAR(c.ops[0].opacity, 0.2, 1e-12);
    const double L = 2 * 36; // size * 0.036 * 1000
    EXPECT_NEAR(c.ops[1].args[1], 100 - L / 2, 1e-9);
    EXPECT_NEAR(c.ops[1].args[3], 100 + L / 2, 1e-9);
    EXPECT_EQ(c.ops[1].args[4], 2);
    EXPECT_EQ(c.ops[1].color, (EffectColor{0.75, 0.75, 1}));
}

TEST(RainEngineTest, PopulationStaysBoundedForAMinuteAndStopKeepsTheWind)
{
    for (double hz : {60.0, 120.0}) {
        RainEngine e(std::make_shared<SeededEffectRandom>(31));
        e.start(W, H);
        std::size_t drops = 0, splashes = 0;
        runFor(e, 60, hz, [&] {
            drops = std::max(drops, e.drops.size());
            splashes = std::max(splashes, e.splashes.size());
            for (const auto& d : e.drops)
                ASSERT_TRUE(d.age < d.lifespan && d.y <= H + 50);
        });
        // Worked bounds: 1200 × 0.6 + 1 = 721 drops, where 0.6 s is the longest background
        // lifespan, and 1200 × 4 × 0.25 + 4 = 1204 droplets, from at most four droplets per
        // landing living 0.25 s.
        EXPECT_LE(drops, std::size_t(1200 * 0.6 + 1)) << hz;
        EXPECT_GT(drops, 300u) << hz;
        EXPECT_LE(splashes, std::size_t(1200 * 4 * 0.25 + 4)) << hz;
        EXPECT_GT(splashes, 0u) << hz;
        const double wind = e.windAngle, timer = e.windTimer;
        // stop empties drops and splashes, and a later update leaves the wind angle and its timer
        // unchanged.
        e.stop();
        EXPECT_TRUE(e.drops.empty() && e.splashes.empty());
        e.update(0.02);
        EXPECT_EQ(e.windAngle, wind);
        EXPECT_EQ(e.windTimer, timer);
    }
}
