/*
 * Tests the fireflies engine: its spawn rate, where and with what traits a firefly is born, the
 * colour ramp, the forces in one step, lifetimes and population, stopping, and the draw ops for
 * one frame. Seeded sources give runs that repeat, and ScriptedRandom fixes chosen draws so exact
 * values can be checked.
 */
#include "EffectTestSupport.h"
#include "effects/FirefliesEngine.h"

#include <gtest/gtest.h>

namespace {
// A 1920 by 1080 screen; many of the expected values below are fractions of H.
constexpr double W = 1920, H = 1080;
}

TEST(FirefliesEngineTest, SpawnsAt80PerSecondInsideTheScreenEllipseWithWarmColours)
{
    FirefliesEngine e(std::make_shared<SeededEffectRandom>(7));
    e.start(W, H);
    int spawned = 0;
    // One second of 1/60 s updates at 80 per second must spawn 80 fireflies, within one.
    for (int i = 0; i < 60; ++i) {
        const std::size_t before = e.particles.size();
        e.update(1.0 / 60);
        // New fireflies are appended; none of the first second's have expired yet.
        spawned += int(e.particles.size() - before);
    }
    EXPECT_NEAR(spawned, 80, 1);
    SeededEffectRandom r(3);
    for (int i = 0; i < 2000; ++i) {
        const FireflyParticle p(W, H, r);
        // Positions scaled by the half-width and half-height must lie inside the ellipse inscribed
        // in the screen.
        const double nx = (p.x - W / 2) / (W / 2), ny = (p.y - H / 2) / (H / 2);
        EXPECT_LE(nx * nx + ny * ny, 1 + 1e-9);
        EXPECT_GE(p.baseSize, 12);
        EXPECT_LE(p.baseSize, 20);
        EXPECT_GE(p.lifespan, 2.5);
        EXPECT_LE(p.lifespan, 4.0);
        EXPECT_GE(p.wanderRate, 1.5);
        EXPECT_LE(p.wanderRate, 3.0);
        EXPECT_DOUBLE_EQ(p.vx, 0);
        EXPECT_EQ(p.trail.count, 0);
        EXPECT_GE(p.g, 0.6 - 1e-12);
        EXPECT_LE(p.g, 0.9 + 1e-12);
        EXPECT_GE(p.r, 0.6 - 1e-12);
    }
}

TEST(FirefliesEngineTest, ColourRampEnds)
{
    struct Case {
        double t;
        EffectColor c;
    } cases[] = {{0.0, {1, 0.6, 0.1}}, {0.5, {1, 0.85, 0}}, {1.0, {0.6, 0.9, 0.3}}, {0.25, {1, 0.725, 0.05}}};
    // The ramp runs linearly from (1, 0.6, 0.1) at t = 0 to (1, 0.85, 0) at 0.5, then to (0.6,
    // 0.9, 0.3) at 1; t = 0.25 is the midpoint of the first leg, where g = (0.6 + 0.85) / 2 =
    // 0.725.
    for (const auto& c : cases) {
        ScriptedRandom r;
        r.push({0, 0, 0, 0, 0, 0, 0, 0, c.t}); // theta, rho, size, life, wander, rate, phase, freq, t
        const FireflyParticle p(W, H, r);
        EXPECT_NEAR(p.r, c.c.r, 1e-12) << c.t;
        EXPECT_NEAR(p.g, c.c.g, 1e-12) << c.t;
        EXPECT_NEAR(p.b, c.c.b, 1e-12) << c.t;
    }
}

TEST(FirefliesEngineTest, PullOnlyBeyondTheCircleAndSpeedCapScalesWithHeight)
{
    // R is the circle's radius, 0.45 × 1080 = 486; a step of 0.01 s is damped by a factor of 1 −
    // 0.5 × 0.01 = 0.995.
    const double R = 0.45 * H, dt = 0.01;
    auto stepOne = [&](double x, double y, double vx, double vy) {
        FirefliesEngine e(std::make_shared<ScriptedRandom>(0.5)); // wander turn draws are 0
        e.start(W, H);
        // No births, so the firefly made by hand is the only particle updated.
        e.birthRate = 0;
        FireflyParticle p;
        p.x = x;
        p.y = y;
        p.vx = vx;
        p.vy = vy;
        p.lifespan = 10;
        p.wanderAngle = effects::pi / 2; // push along +y only
        e.particles.push_back(p);
        e.update(dt);
        return e.particles.at(0);
    };
    const double damping = 1 - 0.5 * dt;
    // On the circle: no pull, so no horizontal speed at all.
    EXPECT_NEAR(stepOne(W / 2 + R, H / 2, 0, 0).vx, 0, 1e-12);
    // 10 % beyond: k = 3.
    EXPECT_NEAR(stepOne(W / 2 + 1.1 * R, H / 2, 0, 0).vx, -3 * dt * damping, 1e-9);
    // The push is 0.04 H per second squared: 43.2 on a 1080-high screen.
    EXPECT_NEAR(stepOne(W / 2, H / 2, 0, 0).vy, 43.2 * dt * damping, 1e-9);
    // Speed cap 64.8 points per second, then damping.
    const auto fast = stepOne(W / 2, H / 2, 500, 0);
    // The cap is 0.06 × 1080; a start of 500 points per second along x is cut down to it.
    EXPECT_NEAR(std::hypot(fast.vx, fast.vy), 64.8 * damping, 1e-9);
    // The trail records the position before the move.
    ASSERT_EQ(fast.trail.count, 1);
    EXPECT_DOUBLE_EQ(fast.trail.x[0], W / 2);
    // The move uses the velocity after the cap and the damping.
    EXPECT_NEAR(fast.x, W / 2 + fast.vx * dt, 1e-9);
}

TEST(FirefliesEngineTest, LifetimeTrailAndPopulationOverAMinute)
{
    // Runs one minute at both 60 and 120 Hz, so the bounds must hold whatever the frame rate.
    for (double hz : {60.0, 120.0}) {
        FirefliesEngine e(std::make_shared<SeededEffectRandom>(11));
        e.start(W, H);
        std::size_t most = 0;
        runFor(e, 60, hz, [&] {
            most = std::max(most, e.particles.size());
            for (const auto& p : e.particles) {
                // No firefly survives to its lifespan, and trails never hold more than four
                // points.
                ASSERT_LT(p.age, p.lifespan);
                ASSERT_LE(p.trail.count, 4);
            }
        });
        EXPECT_LE(most, 320u) << hz;
        EXPECT_GE(most, 230u) << hz; // about 80 x 3.25 live at once
    }
}

TEST(FirefliesEngineTest, FirstUpdateGivesTrailOfTheSpawnPositionAndExpiryRemoves)
{
    auto rnd = std::make_shared<SeededEffectRandom>(5);
    FirefliesEngine e(rnd);
    e.start(W, H);
    e.update(0.016); // 1.28 owed: one firefly
    ASSERT_EQ(e.particles.size(), 1u);
    EXPECT_NEAR(e.spawnAccumulator, 0.28, 1e-9);
    const auto& p = e.particles[0];
    ASSERT_EQ(p.trail.count, 1);
    // The trail point is the spawn position, one step of the final velocity back from where the
    // firefly is now; the new firefly is aged in the same update that spawned it.
    EXPECT_NEAR(p.x - p.vx * 0.016, p.trail.x[0], 1e-9);
    EXPECT_DOUBLE_EQ(p.age, 0.016);

    e.birthRate = 0;
    // With 0.01 s of life left, the next 0.01 s step reaches its lifespan and removes it.
    e.particles[0].age = e.particles[0].lifespan - 0.01;
    e.update(0.01);
    EXPECT_TRUE(e.particles.empty());
}

TEST(FirefliesEngineTest, StopEmptiesAndKeepsTheAccumulator)
{
    FirefliesEngine e(std::make_shared<SeededEffectRandom>(1));
    e.update(0.016); // before start: spawns against a zero screen
    EXPECT_EQ(e.particles.size(), 1u);
    e.start(W, H);
    e.update(0.033);
    // stop empties the particles and clears running; updates while stopped spawn nothing and leave
    // the accumulator alone until start is called.
    e.stop();
    EXPECT_TRUE(e.particles.empty());
    const double acc = e.spawnAccumulator;
    e.update(0.033);
    EXPECT_TRUE(e.particles.empty());
    EXPECT_EQ(e.spawnAccumulator, acc);
    EXPECT_FALSE(e.running);
    e.start(W, H);
    EXPECT_TRUE(e.running);
}

TEST(FirefliesEngineTest, OneFrameDrawList)
{
    FirefliesEngine e(std::make_shared<ScriptedRandom>());
    FireflyParticle p;
    p.x = 100;
    p.y = 200;
    p.age = 1;
    p.lifespan = 4; // k = 0.25: full size, full fade-in
    p.baseSize = 16;
    p.pulseFrequency = 0;
    p.pulsePhase = effects::pi / 2; // pulse = 1
    p.r = 1;
    p.g = 0.7;
    p.b = 0.1;
    p.trail.record(90, 190);
    p.trail.record(95, 195);
    e.particles.push_back(p);
    // A copy at age 0 draws nothing, so all five ops belong to the first firefly.
    FireflyParticle dim = p;
    dim.age = 0; // invisible at birth
    e.particles.push_back(dim);

    RecordingCanvas c;
    drawFireflies(e, c);
    // Two trail circles come first, oldest first, then the halo, the body and the white core.
    ASSERT_EQ(c.ops.size(), 5u);
    const double a = 1;
    EXPECT_EQ(c.ops[0].kind, "circle");
    // Trail points are drawn at half the base size, 8, with opacity rising by index: i / 3 × 0.35
    // for points i = 1 and 2 of the two.
    EXPECT_EQ(c.ops[0].args, (std::vector<double>{90, 190, 8}));
    EXPECT_NEAR(c.ops[0].opacity, 1 * a / 3 * 0.35, 1e-12);
    EXPECT_NEAR(c.ops[1].opacity, 2 * a / 3 * 0.35, 1e-12);
    // The halo is twice the base size, 32, at 0.3; the body is 0.8 of the base size in the
    // firefly's colour at 0.55; the core is 0.4 of it in white at 0.95.
    EXPECT_EQ(c.ops[2].args, (std::vector<double>{100, 200, 32}));
    EXPECT_NEAR(c.ops[2].opacity, 0.3, 1e-12);
    EXPECT_EQ(c.ops[3].args, (std::vector<double>{100, 200, 0.8 * 16}));
    EXPECT_NEAR(c.ops[3].opacity, 0.55, 1e-12);
    EXPECT_EQ(c.ops[4].args, (std::vector<double>{100, 200, 0.4 * 16}));
    EXPECT_NEAR(c.ops[4].opacity, 0.95, 1e-12);
    EXPECT_EQ(c.ops[4].color, effectWhite);
    EXPECT_EQ(c.ops[3].color, (EffectColor{1, 0.7, 0.1}));
    for (const auto& op : c.ops)
        EXPECT_EQ(op.blend, EffectBlendMode::plusLighter);
}
