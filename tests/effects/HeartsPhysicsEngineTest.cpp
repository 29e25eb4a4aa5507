/*
 * Checks a hearts effect engine on a 1920 × 1080 screen: the hearts seeded at start, the
 * fractional spawn accumulator and the 150-heart cap, bounces off a centred text rectangle that
 * throw sparkles, strict off-screen removal, sparkle expiry, stop and restart, and the order and
 * opacity of one frame's draw list. Tests write the engine's public state (hearts, sparkles,
 * birthRate, gravity, spawnAccumulator) directly to build exact situations. ScriptedRandom(0.5)
 * makes draws land mid-range so results can be worked out by hand, while SeededEffectRandom gives
 * repeatable varied runs.
 */
#include "EffectTestSupport.h"
#include "effects/HeartsPhysicsEngine.h"

#include <gtest/gtest.h>

namespace {
constexpr double W = 1920, H = 1080;

// Starts the engine, then throws away its 20 seed hearts and sets birthRate to 0, so each test
// sees only the hearts it pushes itself.
HeartsPhysicsEngine startedEngine(std::shared_ptr<EffectRandom> r)
{
    HeartsPhysicsEngine e(std::move(r));
    e.start(W, H);
    e.hearts.clear();
    e.birthRate = 0;
    return e;
}

// A foreground heart of base size 40 at full target opacity in the colour (1, 0.25, 0.35), which
// the sparkle and draw tests expect to see again; every other field keeps its default.
PhysicsHeart heartAt(double x, double y, double vy)
{
    PhysicsHeart p;
    p.x = x;
    p.y = y;
    p.vy = vy;
    p.baseSize = 40;
    p.isForeground = true;
    p.targetOpacity = 1;
    p.r = 1;
    p.g = 0.25;
    p.b = 0.35;
    return p;
}
} // namespace

TEST(HeartsPhysicsEngineTest, TextRectangleAndSeedHearts)
{
    // The rectangle is 500 × 120, centred: x = (1920 − 500) / 2 = 710 and y = (1080 − 120) / 2 =
    // 460. On an 800-wide screen only its width, 400, is checked.
    EXPECT_EQ(HeartsPhysicsEngine::textRectFor(1920, 1080), (EffectRect{710, 460, 500, 120}));
    EXPECT_EQ(HeartsPhysicsEngine::textRectFor(800, 600).width, 400);
    HeartsPhysicsEngine e(std::make_shared<SeededEffectRandom>(1));
    e.start(W, H);
    // Start seeds 20 hearts just above the top edge (y from −100 to −30) within 35 % of the width
    // either side of the centre; foreground hearts may be larger, spin faster and sway wider than
    // background ones.
    EXPECT_EQ(e.hearts.size(), 20u);
    int foreground = 0;
    for (const auto& p : e.hearts) {
        EXPECT_GE(p.x, W / 2 - 0.35 * W);
        EXPECT_LE(p.x, W / 2 + 0.35 * W);
        EXPECT_GE(p.y, -100);
        EXPECT_LE(p.y, -30);
        EXPECT_GE(p.baseSize, p.isForeground ? 30 : 16);
        EXPECT_LE(p.baseSize, p.isForeground ? 52 : 26);
        EXPECT_LE(std::abs(p.rotationSpeed), p.isForeground ? 0.08 : 0.04);
        EXPECT_LE(p.swayAmplitude, p.isForeground ? 45 : 27);
        EXPECT_NE(std::find(e.colors.begin(), e.colors.end(), EffectColor{p.r, p.g, p.b}), e.colors.end());
        foreground += p.isForeground;
    }
    // Seed 1 must give at least one foreground heart, so both kinds are seeded.
    EXPECT_GT(foreground, 0);
}

TEST(HeartsPhysicsEngineTest, SpawnerOwesFourHundredSixtyTwoThousandthsPerCappedFrameAndPausesAtTheCap)
{
    HeartsPhysicsEngine e(std::make_shared<SeededEffectRandom>(2));
    e.start(W, H);
    // Each 0.033 s update adds 0.462 to the accumulator, which is 14 per second; a heart is born
    // only once the accumulator reaches 1.
    e.update(0.033);
    EXPECT_NEAR(e.spawnAccumulator, 0.462, 1e-12);
    EXPECT_EQ(e.hearts.size(), 20u);
    e.update(0.033);
    EXPECT_NEAR(e.spawnAccumulator, 0.924, 1e-12);
    // Third update: 0.924 + 0.462 = 1.386, so one heart is born and 0.386 carries over; the looser
    // tolerance allows for rounding in the sum.
    e.update(0.033);
    EXPECT_EQ(e.hearts.size(), 21u);
    EXPECT_NEAR(e.spawnAccumulator, 0.386, 1e-9);

    // Filling to 150 hearts by hand reaches the cap; the accumulator must then stay exactly where
    // it was, neither growing nor being spent.
    while (e.hearts.size() < 150)
        e.hearts.push_back(heartAt(100, 0, 0));
    const double acc = e.spawnAccumulator;
    e.update(0.033);
    EXPECT_EQ(e.spawnAccumulator, acc);
}

TEST(HeartsPhysicsEngineTest, NeverMoreThanOneHundredFiftyHeartsOverAMinute)
{
    for (double hz : {60.0, 120.0}) {
        for (double h : {1080.0, 20000.0}) { // a tall screen keeps hearts long enough to reach the cap
            HeartsPhysicsEngine e(std::make_shared<SeededEffectRandom>(51));
            e.start(W, h);
            std::size_t most = 0, sparkles = 0;
            runFor(e, 60, hz, [&] {
                most = std::max(most, e.hearts.size());
                sparkles = std::max(sparkles, e.sparkles.size());
                for (const auto& s : e.sparkles)
                    ASSERT_LT(s.age, s.lifespan);
            });
            // The cap holds at both frame rates. Only on the 20000-tall screen do hearts live long
            // enough for it to be reached, and every run must throw sparkles, each younger than
            // its lifespan whenever it is checked.
            EXPECT_LE(most, 150u) << hz << " " << h;
            EXPECT_GT(sparkles, 0u) << hz << " " << h;
            if (h > 10000) {
                EXPECT_EQ(most, 150u) << hz;
            }
        }
    }
}

TEST(HeartsPhysicsEngineTest, TopHitSetsTheHeartOnTheBlockAndThrowsSparkles)
{
    auto r = std::make_shared<ScriptedRandom>(0.5);
    HeartsPhysicsEngine e = startedEngine(r);
    // Falling onto the top edge (460) on the left half, no sway.
    e.hearts.push_back(heartAt(800, 445, 300));
    const double dt = 0.01;
    e.update(dt);
    ASSERT_EQ(e.hearts.size(), 1u);
    const auto& p = e.hearts[0];
    EXPECT_TRUE(p.hasCollided);
    const double s = 40; // pulse phase 0 at age ~0
    EXPECT_NEAR(p.y, 460 - p.currentSize() / 2, 1e-9);
    // Gravity first adds 250 · 0.01 = 2.5 to vy (300 → 302.5), then the bounce sends it back up at
    // half strength: −151.25.
    EXPECT_NEAR(p.vy, -(300 + 250 * dt) * 0.5, 1e-9);
    // With draws at 0.5 the sideways push is the middle of 120…240, and it points left because x =
    // 800 lies left of the centre 960.
    EXPECT_NEAR(p.vx, -180, 1e-9); // pushed left by uniform(120 ... 240)
    EXPECT_NEAR(p.rotationSpeed, 0, 1e-12);
    ASSERT_EQ(e.sparkles.size(), 8u); // 6 + floor(0.5 * 5)
    for (const auto& sp : e.sparkles) {
        // Sparkles start at the heart's x and have already moved one step, so x = 800 + vx · dt;
        // each carries the heart's colour.
        EXPECT_NEAR(sp.x, 800 + sp.vx * dt, 1e-9);
        EXPECT_NEAR(sp.lifespan, 0.45, 1e-12);
        EXPECT_NEAR(sp.size, 3.5, 1e-12);
        EXPECT_EQ((EffectColor{sp.r, sp.g, sp.b}), (EffectColor{1, 0.25, 0.35}));
    }
    (void)s;

    // Bounced once: it later passes through the block without a second burst.
    for (int i = 0; i < 200; ++i)
        e.update(dt);
    EXPECT_TRUE(e.sparkles.empty());
}

TEST(HeartsPhysicsEngineTest, BottomHitAndCentreLineAndExactMiddle)
{
    struct Case {
        const char* name;
        double x, y;
        double vx;
        bool top;
    } cases[] = {
        {"below the middle, right half", 1150, 575, 120, false},
        {"exactly at mid-height", 1150, 520, 120, false},
        {"on the centre line falls right", 960, 440, 180, true},
    };
    // Base size 100 makes each heart overlap the block, and the 1e-9 s step keeps it in place, so
    // its position alone picks the edge. At or below the block's mid-height (460 + 60 = 520) it is
    // a bottom hit that keeps y and is pushed 120 to the side; above that it is set on the top
    // edge and pushed 180. x = 960, exactly the centre, goes right.
    for (const auto& c : cases) {
        HeartsPhysicsEngine e = startedEngine(std::make_shared<ScriptedRandom>(0.5));
        PhysicsHeart p = heartAt(c.x, c.y, 0);
        p.baseSize = 100;
        e.hearts.push_back(p);
        e.update(1e-9); // nearly no movement: the position decides
        const auto& q = e.hearts[0];
        EXPECT_TRUE(q.hasCollided) << c.name;
        EXPECT_NEAR(q.vx, c.vx, 1e-6) << c.name;
        const double expectedY = c.top ? 460 - q.currentSize() / 2 : c.y;
        EXPECT_NEAR(q.y, expectedY, 1e-6) << c.name;
    }
}

TEST(HeartsPhysicsEngineTest, HeartsLeaveOnlyBeyondTheirBounds)
{
    HeartsPhysicsEngine e = startedEngine(std::make_shared<ScriptedRandom>());
    e.gravity = 0;
    auto still = [](double x, double y) {
        PhysicsHeart p = heartAt(x, y, 0);
        p.isForeground = true;
        return p;
    };
    e.hearts = {still(100, H + 100), still(100, H + 100.01), still(-200, 100), still(-200.01, 100),
                still(W + 200, 100), still(W + 200.01, 100)};
    // Removal is strict: a heart exactly 100 below the bottom or 200 beyond a side stays, one 0.01
    // further goes, and the survivors keep their order.
    e.removeOffscreenHearts();
    ASSERT_EQ(e.hearts.size(), 3u);
    EXPECT_EQ(e.hearts[0].y, H + 100);
    EXPECT_EQ(e.hearts[1].x, -200);
    EXPECT_EQ(e.hearts[2].x, W + 200);
}

TEST(HeartsPhysicsEngineTest, SparkleDiesInTheUpdateItsAgeReachesItsLifespan)
{
    HeartsPhysicsEngine e = startedEngine(std::make_shared<ScriptedRandom>());
    HeartSparkle sp;
    sp.age = 0.295;
    sp.lifespan = 0.3;
    sp.vx = 100;
    e.sparkles.push_back(sp);
    HeartSparkle young = sp;
    young.age = 0;
    e.sparkles.push_back(young);
    // The old sparkle reaches 0.295 + 0.01 = 0.305 ≥ 0.3 and is gone within this update; the young
    // one loses 3 % of its vx and goes from vy 0 to 2 in this 0.01 s step.
    e.update(0.01);
    ASSERT_EQ(e.sparkles.size(), 1u);
    EXPECT_NEAR(e.sparkles[0].vx, 100 * (1 - 0.03), 1e-9);
    EXPECT_NEAR(e.sparkles[0].vy, 2, 1e-9);
}

TEST(HeartsPhysicsEngineTest, StopEmptiesAndLaterUpdatesDoNothing)
{
    HeartsPhysicsEngine e(std::make_shared<SeededEffectRandom>(3));
    e.update(0.033); // before start: spawns nothing yet (0.462 owed) and survives a zero screen
    e.start(W, H);
    e.update(0.033);
    e.stop();
    // After stop, an update adds nothing to the emptied lists; a new start seeds 20 hearts again.
    EXPECT_TRUE(e.hearts.empty() && e.sparkles.empty());
    e.update(0.033);
    EXPECT_TRUE(e.hearts.empty() && e.sparkles.empty());
    e.start(W, H);
    EXPECT_EQ(e.hearts.size(), 20u);
}

TEST(HeartsPhysicsEngineTest, OneFrameDrawList)
{
    HeartsPhysicsEngine e(std::make_shared<ScriptedRandom>());
    PhysicsHeart fg = heartAt(300, 400, 0);
    fg.age = 0.25;
    fg.rotation = 0.2;
    PhysicsHeart bg = heartAt(500, 100, 0);
    bg.isForeground = false;
    bg.targetOpacity = 0.3;
    bg.age = 0.01; // 0.006: still invisible
    PhysicsHeart bg2 = bg;
    bg2.age = 0.02; // 0.012
    e.hearts = {fg, bg, bg2};
    HeartSparkle sp;
    sp.x = 7;
    sp.y = 8;
    sp.size = 4;
    sp.age = 0.15;
    sp.lifespan = 0.3;
    e.sparkles.push_back(sp);

    RecordingCanvas c;
    drawHearts(e, c);
    // Three ops, not four: the background heart at opacity 0.006 is left out. Background hearts
    // come first with normal blending, then foreground hearts, then sparkles as white plusLighter
    // circles given as (x, y, size).
    ASSERT_EQ(c.ops.size(), 3u);
    EXPECT_EQ(c.ops[0].kind, "heart");
    EXPECT_EQ(c.ops[0].args[0], 500);
    // The opacities fit a fade-in over the first half second: 0.3 × 0.02 / 0.5 = 0.012 for the
    // background heart and 1 × 0.25 / 0.5 = 0.5 for the foreground one.
    EXPECT_NEAR(c.ops[0].opacity, 0.012, 1e-12);
    EXPECT_EQ(c.ops[0].blend, EffectBlendMode::normal);
    EXPECT_EQ(c.ops[1].kind, "heart");
    EXPECT_EQ(c.ops[1].args[0], 300);
    EXPECT_NEAR(c.ops[1].args[2], fg.currentSize(), 1e-12);
    EXPECT_NEAR(c.ops[1].args[3], 0.2, 1e-12);
    EXPECT_NEAR(c.ops[1].opacity, 0.5, 1e-12);
    EXPECT_EQ(c.ops[1].color, (EffectColor{1, 0.25, 0.35}));
    EXPECT_EQ(c.ops[2].kind, "circle");
    EXPECT_EQ(c.ops[2].blend, EffectBlendMode::plusLighter);
    EXPECT_NEAR(c.ops[2].opacity, 0.45, 1e-12);
    EXPECT_EQ(c.ops[2].color, effectWhite);
    EXPECT_EQ(c.ops[2].args, (std::vector<double>{7, 8, 4}));
}
