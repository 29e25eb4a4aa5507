/*
 * Checks a snow engine: where flakes are born and how fast, six calm seconds followed by a slowly
 * turning wind, the wind's push on foreground and background flakes, the removal rules, the
 * population bound over a minute at 60 and 120 Hz, and one frame's draw list. Tests set flakes on
 * a started engine with births off, or build flakes directly, so each rule can be checked in
 * isolation.
 */
#include "EffectTestSupport.h"
#include "effects/SnowEngine.h"

#include <gtest/gtest.h>

namespace {
constexpr double W = 1920, H = 1080;
}

TEST(SnowEngineTest, FlakesSpawnJustAboveTheTopWithinTwentyPointsOfTheSides)
{
    SeededEffectRandom r(6);
    for (int i = 0; i < 2000; ++i) {
        const bool fg = i % 3 == 0;
        // Built with wind 0: flakes start up to 30 above the top, vx is 0.3 · vy, and the lifespan
        // is fixed, 12 s in the foreground and 14 s in the background.
        const SnowParticle p(fg, W, H, 0, r);
        EXPECT_GE(p.x, -20);
        EXPECT_LE(p.x, W + 20);
        EXPECT_GE(p.y, -30);
        EXPECT_LE(p.y, 0);
        EXPECT_NEAR(p.vx, 0.3 * p.vy, 1e-9); // cosine of a calm wind
        EXPECT_GE(p.vy, (fg ? 0.09 : 0.06) * H - 1e-9);
        EXPECT_LE(p.vy, (fg ? 0.15 : 0.10) * H + 1e-9);
        EXPECT_EQ(p.lifespan, fg ? 12 : 14);
        EXPECT_GE(p.size, fg ? 4 : 1.2);
        EXPECT_LE(p.size, fg ? 7 : 2.5);
        EXPECT_GE(p.swayAmplitude, 5);
        EXPECT_LE(p.swayAmplitude, 35);
    }
}

TEST(SnowEngineTest, NoWindForSixSecondsThenATurningWindWithinTwelveDegrees)
{
    SnowEngine e(std::make_shared<SeededEffectRandom>(12));
    e.start(W, H);
    // 359 updates at 60 Hz are just under 6 s; until then the wind stays 0 and every flake keeps
    // vx = 0.3 · vy.
    for (int i = 0; i < 359; ++i) {
        e.update(1.0 / 60);
        ASSERT_EQ(e.windAngle, 0);
        for (const auto& p : e.particles)
            ASSERT_NEAR(p.vx, 0.3 * p.vy, 1e-9);
    }
    bool changed = false;
    for (int i = 0; i < 60 * 60; ++i) {
        const double before = e.windAngle;
        e.update(1.0 / 60);
        // At a change the next one is 5 to 8 s away; the target stays within ±12°, and the angle
        // closes 0.3 · dt of the gap each step, 0.5 % per update at 60 Hz.
        if (e.windTimer == 0) {
            changed = true;
            EXPECT_GE(e.nextWindChange, 5);
            EXPECT_LE(e.nextWindChange, 8);
        }
        EXPECT_LE(std::abs(e.targetWindAngle), effects::degrees(12) + 1e-12);
        EXPECT_NEAR(e.windAngle - before, (e.targetWindAngle - before) * 0.3 / 60, 1e-12);
    }
    EXPECT_TRUE(changed);
}

TEST(SnowEngineTest, WindPushIsSixTenthsForBackgroundFlakes)
{
    SnowEngine e(std::make_shared<ScriptedRandom>());
    e.start(W, H);
    e.birthRate = 0;
    e.windAngle = e.targetWindAngle = effects::degrees(10);
    SnowParticle fg, bg;
    fg.isForeground = true;
    fg.lifespan = bg.lifespan = 20;
    fg.rotationSpeed = 0.5;
    e.particles = {fg, bg};
    // With a 10° wind, one 0.1 s update adds 5 · sin(10°) · 0.1 ≈ 0.087 to a foreground flake's
    // vx; a background flake feels 0.6 of the angle, 6°. Rotation grows by 0.5 · 0.1 = 0.05.
    e.update(0.1);
    EXPECT_NEAR(e.particles[0].vx, 5 * std::sin(effects::degrees(10)) * 0.1, 1e-12); // 0.87 per s^2
    EXPECT_NEAR(e.particles[1].vx, 5 * std::sin(effects::degrees(6)) * 0.1, 1e-12);  // 0.52 per s^2
    EXPECT_NEAR(e.particles[0].rotation, 0.05, 1e-12);
}

TEST(SnowEngineTest, RemovalAtLifespanOrThirtyBelowTheBottomIgnoringSway)
{
    SnowEngine e(std::make_shared<ScriptedRandom>());
    e.start(W, H);
    e.birthRate = 0;
    SnowParticle at, below, old, swaying;
    at.y = H + 30;
    below.y = H + 30.001;
    at.lifespan = below.lifespan = swaying.lifespan = 14;
    old.age = 11.995;
    old.lifespan = 12;
    swaying.x = -19;
    swaying.swayAmplitude = 35;
    e.particles = {at, below, old, swaying};
    // A flake goes when y is strictly beyond H + 30 or its age reaches its lifespan (11.995 + 0.01
    // ≥ 12); x is not checked, so the flake at −19 swaying 35 stays.
    e.update(0.01);
    ASSERT_EQ(e.particles.size(), 2u);
    EXPECT_EQ(e.particles[0].y, H + 30);
    EXPECT_EQ(e.particles[1].x, -19);
}

TEST(SnowEngineTest, PopulationStaysBoundedForAMinute)
{
    for (double hz : {60.0, 120.0}) {
        SnowEngine e(std::make_shared<SeededEffectRandom>(41));
        e.start(W, H);
        std::size_t most = 0;
        runFor(e, 60, hz, [&] {
            most = std::max(most, e.particles.size());
            for (const auto& p : e.particles)
                ASSERT_TRUE(p.age < p.lifespan && p.y <= H + 30);
        });
        // Worked bound: 70 × 14 + 1 = 981, which matches 70 flakes a second living at most 14 s.
        EXPECT_LE(most, std::size_t(70 * 14 + 1)) << hz;
        EXPECT_GT(most, 300u) << hz;
    }
}

TEST(SnowEngineTest, OneFrameDrawListBackgroundDotsThenGlowAndSpinningOval)
{
    SnowEngine e(std::make_shared<ScriptedRandom>());
    SnowParticle fg, bg;
    fg.isForeground = true;
    fg.x = 100;
    fg.y = 50;
    fg.size = 6;
    fg.baseOpacity = 0.8;
    fg.rotation = 0.4;
    fg.swayAmplitude = 35;
    fg.swayPhase = effects::pi / 2; // drawn 35 points right of x
    bg.x = 300;
    bg.y = 60;
    bg.size = 2;
    bg.baseOpacity = 0.3;
    bg.r = bg.g = 0.85;
    bg.b = 0.95;
    e.particles = {fg, bg};
    RecordingCanvas c;
    // Background flakes are drawn first as plain dots. Each foreground flake then gets a glow
    // circle and an ellipse, both at x + 35 · sin(π/2) = 135: the glow has radius 1.6 × 6 = 9.6 at
    // 0.2 × 0.8 = 0.16 opacity, and the ellipse is 6 by 0.7 × 6 = 4.2, turned by 0.4, at the base
    // opacity.
    drawSnow(e, c);
    ASSERT_EQ(c.ops.size(), 3u);
    EXPECT_EQ(c.ops[0].kind, "circle");
    EXPECT_EQ(c.ops[0].args, (std::vector<double>{300, 60, 2}));
    EXPECT_EQ(c.ops[0].color, (EffectColor{0.85, 0.85, 0.95}));
    EXPECT_NEAR(c.ops[0].opacity, 0.3, 1e-12);
    EXPECT_EQ(c.ops[1].kind, "circle");
    EXPECT_NEAR(c.ops[1].args[0], 135, 1e-9);
    EXPECT_NEAR(c.ops[1].args[2], 9.6, 1e-12);
    EXPECT_NEAR(c.ops[1].opacity, 0.16, 1e-12);
    EXPECT_EQ(c.ops[2].kind, "ellipse");
    EXPECT_NEAR(c.ops[2].args[0], 135, 1e-9);
    EXPECT_NEAR(c.ops[2].args[2], 6, 1e-12);
    EXPECT_NEAR(c.ops[2].args[3], 4.2, 1e-12);
    EXPECT_NEAR(c.ops[2].args[4], 0.4, 1e-12);
    EXPECT_NEAR(c.ops[2].opacity, 0.8, 1e-12);
}
