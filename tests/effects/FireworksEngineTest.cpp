/*
 * Tests the fireworks engine: the pattern chosen from one draw, rocket launch timing and ranges,
 * sparks shed in flight, bursts with their star counts, speeds and trails, crossette splitting,
 * star physics, population limits over a minute, and the draw ops for one frame. ScriptedRandom
 * pins the pattern and colour draws, and burstingEngine sets up a rocket that bursts on the next
 * update.
 */
#include "EffectTestSupport.h"
#include "effects/FireworksEngine.h"

#include <gtest/gtest.h>

namespace {
constexpr double W = 1920, H = 1080;

// An engine holding one rocket that bursts in the next update of dt.
FireworksEngine burstingEngine(std::shared_ptr<EffectRandom> r, double dt)
{
    FireworksEngine e(std::move(r));
    e.start(W, H);
    // No rocket births, so the rocket placed here is the only one.
    e.rocketBirthRate = 0;
    Rocket rocket;
    rocket.x = 900;
    rocket.y = 300;
    // Age 1 − dt/2 puts the one-second mark inside the next step of dt.
    rocket.age = 1 - dt / 2;
    e.rockets.push_back(rocket);
    return e;
}
} // namespace

// One uniform draw picks the pattern: below 0.3 chrysanthemum, below 0.5 ring, below 0.7 willow,
// below 0.85 palm, and crossette for the rest; each boundary value goes to the later pattern.
TEST(FireworksEngineTest, BurstPatternThresholds)
{
    struct Case {
        double u;
        BurstPattern p;
    } cases[] = {{0.0, BurstPattern::chrysanthemum}, {0.2999, BurstPattern::chrysanthemum},
                 {0.3, BurstPattern::ring},          {0.4999, BurstPattern::ring},
                 {0.5, BurstPattern::willow},        {0.7, BurstPattern::palm},
                 {0.8499, BurstPattern::palm},       {0.85, BurstPattern::crossette},
                 {1.0, BurstPattern::crossette}};
    for (const auto& c : cases) {
        ScriptedRandom r(c.u);
        EXPECT_EQ(BurstPatterns::random(r), c.p) << c.u;
    }
}

TEST(FireworksEngineTest, FirstRocketAfterAccumulatorReachesOneAndRocketsStartAtTheBottom)
{
    FireworksEngine e(std::make_shared<SeededEffectRandom>(2));
    e.start(W, H);
    int frames = 0;
    while (e.rockets.empty() && frames < 100) {
        e.update(1.0 / 60);
        ++frames;
    }
    EXPECT_EQ(frames, 18); // 1 / 3.5 = 0.286 s, reached in the 18th frame
    SeededEffectRandom r(9);
    // Launches sit between 15 % and 85 % of the width on the bottom edge, at 1.4H to 2.2H (1512 to
    // 2376 points per second), aimed within 30 degrees of straight up, where y grows downward.
    for (int i = 0; i < 1000; ++i) {
        const Rocket k(W, H, r);
        EXPECT_GE(k.x, 0.15 * W);
        EXPECT_LE(k.x, 0.85 * W);
        EXPECT_EQ(k.y, H);
        EXPECT_GE(k.speed, 1.4 * H);
        EXPECT_LE(k.speed, 2.2 * H);
        const double a = std::atan2(k.vy, k.vx);
        EXPECT_GE(a, -2 * effects::pi / 3 - 1e-9);
        EXPECT_LE(a, -effects::pi / 3 + 1e-9);
    }
}

TEST(FireworksEngineTest, StraightUpRocketRisesAboutNineHundredNinetyEightPoints)
{
    // At the top speed of 2.2 × 1080 = 2376 points per second, one second of flight rises only
    // about 998 points, and the rocket reaches age 1.
    Rocket k;
    k.y = H;
    k.vy = -2.2 * H;
    for (int i = 0; i < 60; ++i)
        k.update(1.0 / 60);
    EXPECT_NEAR(H - k.y, 998, 2);
    EXPECT_NEAR(k.age, 1, 1e-9);
}

TEST(FireworksEngineTest, RocketShedsThreeSparksPerFrameThenBurstsAndIsRemoved)
{
    const double dt = 1.0 / 60;
    auto r = std::make_shared<ScriptedRandom>(0.1); // chrysanthemum, colour 1
    FireworksEngine e = burstingEngine(r, dt);
    // A second rocket at age 0 also sheds sparks but does not burst, so it is the one rocket left.
    e.rockets.push_back(Rocket{});
    e.rockets.back().y = 500;
    e.update(dt);
    EXPECT_EQ(e.sparks.size(), 6u); // three per rocket, whatever dt
    ASSERT_EQ(e.rockets.size(), 1u);
    // A chrysanthemum gives 400 stars and one sky flash; the stars, the flash and the sparks are
    // all aged by dt in the update that made them.
    ASSERT_EQ(e.explosions.size(), 400u);
    ASSERT_EQ(e.flashes.size(), 1u);
    EXPECT_NEAR(e.flashes[0].age, dt, 1e-12); // created and aged in the same update
    const auto& star = e.explosions[0];
    EXPECT_EQ(star.pattern, BurstPattern::chrysanthemum);
    EXPECT_EQ((EffectColor{star.r, star.g, star.b}), FireworksEngine::colorRamps[0]);
    EXPECT_NEAR(star.age, dt, 1e-12); // stepped in the update of its burst
    EXPECT_EQ(star.trail.count, 1);
    EXPECT_GT(star.twinkleFreq, 8 - 1e-9);
    EXPECT_NEAR(star.initialSize, 16 * (0.15 - 0.04), 1e-9);
    for (const auto& s : e.sparks) {
        EXPECT_GE(s.lifespan, 0.3);
        EXPECT_LE(s.lifespan, 0.6);
        EXPECT_NEAR(s.age, dt, 1e-12);
    }
}

TEST(FireworksEngineTest, WillowIsGoldAndRingAndCrossetteHaveNoTrails)
{
    const double dt = 1.0 / 60;
    struct Case {
        double u;
        BurstPattern p;
        std::size_t stars;
        bool trail;
    } cases[] = {{0.6, BurstPattern::willow, 350, true},
                 {0.4, BurstPattern::ring, 300, false},
                 {0.8, BurstPattern::palm, 300, true},
                 {0.9, BurstPattern::crossette, 150, false}};
    // Star counts depend on the pattern; after five steps only willow and palm stars carry trails,
    // of at most six points, and willow stars are gold (1, 0.85, 0.2) whatever the colour draw.
    for (const auto& c : cases) {
        auto r = std::make_shared<ScriptedRandom>(c.u);
        FireworksEngine e = burstingEngine(r, dt);
        for (int i = 0; i < 5; ++i)
            e.update(dt);
        ASSERT_EQ(e.explosions.size(), c.stars);
        for (const auto& s : e.explosions) {
            EXPECT_EQ(s.pattern, c.p);
            EXPECT_EQ(s.trail.count > 0, c.trail);
            EXPECT_LE(s.trail.count, 6);
        }
        if (c.p == BurstPattern::willow) {
            EXPECT_EQ((EffectColor{e.explosions[0].r, e.explosions[0].g, e.explosions[0].b}),
                      (EffectColor{1.0, 0.85, 0.2}));
        }
    }
}

TEST(FireworksEngineTest, StarsOfEachBurstStartWithinTheirShapesSpeedsAndDirections)
{
    struct Case {
        double u;
        BurstPattern p;
        double fLo, fHi;
        bool upward;
    } cases[] = {{0.1, BurstPattern::chrysanthemum, 0, 1, false}, {0.4, BurstPattern::ring, 0.4, 0.6, false},
                 {0.6, BurstPattern::willow, 0, 0.8, false},       {0.8, BurstPattern::palm, 0, 1, true},
                 {0.9, BurstPattern::crossette, 0.3, 0.6, false}};
    for (const auto& c : cases) {
        // u is pushed ahead of the seeded draws, so it picks the pattern while seed 4 supplies the
        // rest.
        auto r = std::make_shared<ScriptedRandom>(std::make_shared<SeededEffectRandom>(4));
        r->push({c.u});
        FireworksEngine e(r);
        e.start(W, H);
        Rocket k;
        e.explode(k);
        for (const auto& s : e.explosions) {
            const double v = std::hypot(s.vx, s.vy);
            // Star speeds are fractions of 0.5H = 540 points per second: ring 216 to 324,
            // crossette 162 to 324, willow up to 432, the others up to 540.
            EXPECT_GE(v, 0.5 * H * c.fLo - 1e-9);
            EXPECT_LE(v, 0.5 * H * c.fHi + 1e-9);
            EXPECT_GE(s.initialSize, 1.6 - 1e-9);
            EXPECT_LE(s.initialSize, 3.2 + 1e-9);
            // Palm stars that move at all head within 60 degrees of straight up.
            if (c.upward && v > 1e-6) {
                const double a = std::atan2(s.vy, s.vx);
                EXPECT_GE(a, -5 * effects::pi / 6 - 1e-9);
                EXPECT_LE(a, -effects::pi / 6 + 1e-9);
            }
        }
    }
}

TEST(FireworksEngineTest, CrossetteStarsSplitOnceIntoEightSubStarsEach)
{
    const double dt = 0.01;
    auto r = std::make_shared<ScriptedRandom>(0.9);
    FireworksEngine e = burstingEngine(r, dt);
    // The burst step leaves 150 crossette stars; the loop counts updates until they split.
    e.update(dt);
    ASSERT_EQ(e.explosions.size(), 150u);
    int updates = 1;
    while (e.explosions.size() == 150u && updates < 100) {
        e.update(dt);
        ++updates;
    }
    EXPECT_EQ(updates, 35); // the stars live 0.35 s
    // Each of the 150 stars splits into eight, 1200 in all, sized 1.12 to 2.08 with a 0.6 s life.
    ASSERT_EQ(e.explosions.size(), 1200u);
    for (const auto& s : e.explosions) {
        EXPECT_TRUE(s.isSub);
        EXPECT_EQ(s.age, 0); // not stepped in the update that creates it
        EXPECT_DOUBLE_EQ(s.lifespan, 0.6);
        EXPECT_GE(s.initialSize, 1.12 - 1e-9);
        EXPECT_LE(s.initialSize, 2.08 + 1e-9);
    }
    // Directions: k * 45 degrees plus a jitter within 0.2 rad.
    for (int k = 0; k < 8; ++k) {
        // The first eight sub-stars come from one star, so index k carries the direction k × 45
        // degrees.
        const auto& s = e.explosions[std::size_t(k)];
        double a = std::atan2(s.vy, s.vx) - k * effects::pi / 4;
        a = std::remainder(a, effects::twoPi);
        EXPECT_LE(std::abs(a), 0.2 + 1e-9) << k;
    }
    // 0.59 s later the sub-stars are still alive; two more steps pass their 0.6 s lifespan and
    // empty the list.
    for (int i = 0; i < 59; ++i)
        e.update(dt);
    EXPECT_EQ(e.explosions.size(), 1200u);
    e.update(dt);
    e.update(dt);
    EXPECT_TRUE(e.explosions.empty()); // sub-stars never split again
}

TEST(FireworksEngineTest, StarStepUsesItsRowsGravityAndDrag)
{
    FireworksEngine e(std::make_shared<ScriptedRandom>());
    e.start(W, H);
    e.rocketBirthRate = 0;
    ExplosionParticle s;
    s.pattern = BurstPattern::willow;
    s.lifespan = 2.5;
    s.vx = 100;
    s.vy = -50;
    e.explosions.push_back(s);
    e.update(0.02);
    // Willow drag takes 1.5 × dt / lifespan off the velocity, 1 − 0.03 / 2.5 = 0.988, so vx
    // becomes 98.8; gravity of 3H = 3240 points per second squared is added after damping: vy =
    // −49.4 + 64.8 = 15.4.
    const double damp = 1 - 1.5 * 0.02 / 2.5;
    EXPECT_NEAR(e.explosions[0].vx, 100 * damp, 1e-9);
    EXPECT_NEAR(e.explosions[0].vy, -50 * damp + 3 * H * 0.02, 1e-9);
}

TEST(FireworksEngineTest, PopulationStaysBoundedForAMinute)
{
    for (double hz : {60.0, 120.0}) {
        FireworksEngine e(std::make_shared<SeededEffectRandom>(21));
        e.start(W, H);
        std::size_t rockets = 0, sparks = 0, stars = 0, flashes = 0;
        runFor(e, 60, hz, [&] {
            rockets = std::max(rockets, e.rockets.size());
            sparks = std::max(sparks, e.sparks.size());
            stars = std::max(stars, e.explosions.size());
            flashes = std::max(flashes, e.flashes.size());
            for (const auto& s : e.explosions)
                ASSERT_TRUE(s.age < s.lifespan || (s.isSub && s.age == 0));
            for (const auto& r : e.rockets)
                ASSERT_LT(r.age, 1);
        });
        // Rockets live 1 s at 3.5 a second; sparks at most 0.6 s at 3 per rocket per frame;
        // stars at most 2.5 s of bursts of 400 plus crossette sub-stars.
        EXPECT_LE(rockets, 5u) << hz;
        EXPECT_LE(sparks, std::size_t(5 * 3 * (0.6 * hz + 1))) << hz;
        // 0.95 s is the 0.35 s of a crossette star plus the 0.6 s of its sub-stars.
        EXPECT_LE(stars, std::size_t((3.5 * 2.5 + 1) * 400 + (3.5 * 0.95 + 1) * 1200)) << hz;
        EXPECT_LE(flashes, 3u) << hz;
        // A peak above 300 stars shows that bursts actually happened at both rates.
        EXPECT_GT(stars, 300u) << hz;
    }
}

TEST(FireworksEngineTest, OneFrameDrawList)
{
    FireworksEngine e(std::make_shared<ScriptedRandom>());
    SparkParticle spark{10, 20, 0, 0, 0.15, 0.3, 1.6};
    e.sparks.push_back(spark);
    Rocket rocket;
    rocket.x = 500;
    rocket.y = 600;
    rocket.vx = 0;
    rocket.vy = -1000; // L = 2.4 * 24
    e.rockets.push_back(rocket);
    ExplosionParticle ring;
    ring.pattern = BurstPattern::ring;
    ring.x = 300;
    ring.y = 310;
    ring.age = 0.2;
    ring.lifespan = 1.0;
    ring.initialSize = 2.0;
    ring.r = 0;
    ring.g = 0.5;
    ring.b = 1;
    e.explosions.push_back(ring);
    ExplosionParticle tiny = ring;
    tiny.initialSize = 1.6;
    tiny.age = 0.88; // size below 0.2: not drawn
    e.explosions.push_back(tiny);
    e.flashes.push_back(ScreenFlash{1, 0, 0, 0.125, 0.25});

    RecordingCanvas c;
    drawFireworks(e, c, W, H);
    // Nine ops in drawing order: two for the spark, four for the rocket, two for the visible ring
    // star and one flash rect; the tiny star adds none.
    ASSERT_EQ(c.ops.size(), 2u + 4u + 2u + 1u);
    // The spark draws a circle of radius 4 at 0.2, then a second circle at 0.4, in (1, 0.6, 0.2).
    EXPECT_EQ(c.ops[0].args, (std::vector<double>{10, 20, 4.0}));
    EXPECT_NEAR(c.ops[0].opacity, 0.2, 1e-12);
    EXPECT_EQ(c.ops[0].color, (EffectColor{1.0, 0.6, 0.2}));
    EXPECT_NEAR(c.ops[1].opacity, 0.4, 1e-12);
    EXPECT_EQ(c.ops[2].kind, "line");
    // The rocket's tail line runs from 57.6 below the rocket up to it, 2.16 wide, then a 0.96-wide
    // line at 0.8, then heads of radius 7.2 and 1.92 at full opacity.
    EXPECT_NEAR(c.ops[2].args[1], 600 + 57.6, 1e-9);
    EXPECT_NEAR(c.ops[2].args[3], 600, 1e-9);
    EXPECT_NEAR(c.ops[2].args[4], 2.16, 1e-12);
    EXPECT_NEAR(c.ops[3].args[4], 0.96, 1e-12);
    EXPECT_NEAR(c.ops[3].opacity, 0.8, 1e-12);
    EXPECT_NEAR(c.ops[4].args[2], 7.2, 1e-12);
    EXPECT_NEAR(c.ops[5].args[2], 1.92, 1e-12);
    EXPECT_EQ(c.ops[5].opacity, 1);
    // Ring star at t = 0.2: half way from white to its colour, no trail, no twinkle.
    EXPECT_NEAR(c.ops[6].args[2], 2.5 * 1.6, 1e-12);
    EXPECT_NEAR(c.ops[6].opacity, 0.15 * 0.8, 1e-12);
    EXPECT_NEAR(c.ops[6].color.r, 0.5, 1e-12);
    EXPECT_NEAR(c.ops[6].color.g, 0.75, 1e-12);
    EXPECT_NEAR(c.ops[7].args[2], 1.6, 1e-12);
    EXPECT_NEAR(c.ops[7].opacity, 0.8, 1e-12);
    // The live flash covers the whole screen as one rect.
    EXPECT_EQ(c.ops[8].kind, "rect");
    EXPECT_EQ(c.ops[8].args, (std::vector<double>{0, 0, W, H}));
    EXPECT_NEAR(c.ops[8].opacity, 0.075, 1e-12);
}

TEST(FireworksEngineTest, TwinkleAtZeroHidesAChrysanthemumStar)
{
    FireworksEngine e(std::make_shared<ScriptedRandom>());
    ExplosionParticle s;
    s.pattern = BurstPattern::chrysanthemum;
    s.age = 0.1;
    s.lifespan = 1.5;
    s.initialSize = 3;
    s.twinkleFreq = 10;
    s.twinklePhase = -effects::pi / 2 - effects::twoPi * 10 * 0.1; // sine = -1
    s.trail.record(1, 1);
    e.explosions.push_back(s);
    RecordingCanvas c;
    drawFireworks(e, c, W, H);
    // One trail point and two star circles are still drawn, each at opacity zero, so the twinkle
    // scales the trail as well.
    ASSERT_EQ(c.ops.size(), 3u);
    for (const auto& op : c.ops)
        EXPECT_NEAR(op.opacity, 0, 1e-9);
}
