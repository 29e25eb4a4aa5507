/*
 * Tests the helpers the engines share: seeded and system random sources, the frame driver's step
 * rule, the spawn accumulator, ordered removal, fixed-size trails, and whole engine runs that must
 * repeat for a given seed.
 */
#include "effects/EffectEngineSupport.h"
#include "effects/EffectFrameDriver.h"
#include "effects/EffectRandom.h"

#include <gtest/gtest.h>
#include <set>

TEST(EffectRandomTest, SeededDrawsStayInTheirClosedRangesAndRepeat)
{
    // a and b share a seed and must match draw for draw; c is drawn in step with them so its
    // sequence stays lined up with theirs.
    SeededEffectRandom a(42), b(42), c(43);
    std::set<int> ints;
    bool differs = false;
    for (int i = 0; i < 5000; ++i) {
        const double u = a.uniform(-2.5, 7.0);
        EXPECT_GE(u, -2.5);
        EXPECT_LE(u, 7.0);
        EXPECT_EQ(u, b.uniform(-2.5, 7.0));
        differs |= u != c.uniform(-2.5, 7.0);
        const int n = a.uniformInt(6, 10);
        EXPECT_EQ(n, b.uniformInt(6, 10));
        c.uniformInt(6, 10);
        EXPECT_GE(n, 6);
        EXPECT_LE(n, 10);
        ints.insert(n);
    }
    EXPECT_TRUE(differs);
    // Over 5000 draws every value from 6 to 10 appears, so both ends of the integer range are
    // included.
    EXPECT_EQ(ints, (std::set<int>{6, 7, 8, 9, 10}));
    // A range of zero width returns its bound.
    EXPECT_EQ(a.uniform(3, 3), 3);
}

TEST(EffectRandomTest, SystemSourcesAreIndependent)
{
    // Two system sources must give at least one differing pair in eight draws.
    auto a = EffectRandom::system(), b = EffectRandom::system();
    bool differs = false;
    for (int i = 0; i < 8; ++i)
        differs |= a->uniform(0, 1) != b->uniform(0, 1);
    EXPECT_TRUE(differs);
}

TEST(EffectFrameDriverTest, FirstFrameThenMeasuredThenCappedSteps)
{
    // step returns the gap since the stored date: 0.016 when none is stored, and 0.033 for the 0.5
    // s stall. frameInterval returns the raw gap. Neither of them stores the date; only
    // storeLastDate does.
    EffectFrameDriver d;
    EXPECT_FALSE(d.lastDate());
    EXPECT_DOUBLE_EQ(d.step(1000.0), 0.016); // whatever the real time since opening
    d.storeLastDate(1000.0);
    EXPECT_NEAR(d.step(1000.010), 0.010, 1e-9);
    EXPECT_NEAR(d.frameInterval(1000.5), 0.5, 1e-9);
    EXPECT_DOUBLE_EQ(d.step(1000.5), 0.033); // a stall is one capped frame
    EXPECT_NEAR(d.step(999.99), -0.01, 1e-9); // not clamped from below
    d.storeLastDate(1000.5);
    EXPECT_NEAR(d.step(1000.52), 0.02, 1e-9);
}

TEST(EffectSpawnerTest, CarriesFractionsSoTheLongRunRateIsExact)
{
    double acc = 0;
    int total = 0;
    // 600 steps of 1/60 s make ten seconds at 80 per second, so 800 spawns within one, because
    // fractions carry over from step to step.
    for (int i = 0; i < 600; ++i)
        total += effects::spawnDue(acc, 80, 1.0 / 60);
    EXPECT_NEAR(total, 800, 1);
    acc = 0.7;
    EXPECT_EQ(effects::spawnDue(acc, 14, 0.033), 1); // 0.7 + 0.462
    EXPECT_NEAR(acc, 0.162, 1e-9);
    acc = 0;
    EXPECT_EQ(effects::spawnDue(acc, 1200, 0.033), 39); // 39.6 owed, 0.6 carried
    EXPECT_NEAR(acc, 0.6, 1e-9);
}

TEST(EffectSpawnerTest, RemovalKeepsSurvivorOrderAndTrailsDropTheOldest)
{
    std::vector<int> v{1, 2, 3, 4, 5, 6};
    effects::removeWhere(v, [](int x) { return x % 2 == 0; });
    EXPECT_EQ(v, (std::vector<int>{1, 3, 5}));

    // A trail of four keeps the newest four points in age order. After five records, (1, 10) is
    // gone, index 0 holds the oldest point kept and index 3 the newest.
    effects::ParticleTrail<4> t;
    for (int i = 1; i <= 5; ++i)
        t.record(i, 10 * i);
    ASSERT_EQ(t.count, 4);
    EXPECT_EQ(t.x[0], 2);
    EXPECT_EQ(t.y[0], 20);
    EXPECT_EQ(t.x[3], 5);
    EXPECT_EQ(t.y[3], 50);
}

#include "effects/FireworksEngine.h"
#include "effects/HeartsPhysicsEngine.h"
#include "effects/RainEngine.h"

TEST(EffectEngineDeterminismTest, TheSameSeedGivesTheSameRun)
{
    // Each run steps three engines for 300 frames, five seconds, and flattens their positions and
    // the wind angle into one vector; a different seed must change the result.
    auto run = [](std::uint64_t seed) {
        FireworksEngine f(std::make_shared<SeededEffectRandom>(seed));
        RainEngine r(std::make_shared<SeededEffectRandom>(seed));
        HeartsPhysicsEngine h(std::make_shared<SeededEffectRandom>(seed));
        f.start(1920, 1080);
        r.start(1920, 1080);
        h.start(1920, 1080);
        for (int i = 0; i < 300; ++i) {
            f.update(1.0 / 60);
            r.update(1.0 / 60);
            h.update(1.0 / 60);
        }
        std::vector<double> state;
        for (const auto& s : f.explosions)
            state.insert(state.end(), {s.x, s.y, s.r});
        for (const auto& d : r.drops)
            state.insert(state.end(), {d.x, d.y});
        for (const auto& p : h.hearts)
            state.insert(state.end(), {p.x, p.y, p.rotation});
        state.push_back(r.windAngle);
        return state;
    };
    const auto a = run(99);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, run(99));
    EXPECT_NE(a, run(100));
}
