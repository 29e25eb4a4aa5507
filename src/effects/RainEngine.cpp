/*
 * Spawns rain drops at birthRate per second, moves them in straight lines, and turns foreground
 * drops that expire low on the screen into short-lived splash particles. update works in a fixed
 * order: turn the wind, spawn, move drops while collecting landings, remove finished drops, throw
 * splashes from the landings, then move and remove splashes. m_landings is cleared at the start of
 * each collection, so splashes only ever come from drops that ended in the same update. drawRain
 * only reads the engine's public vectors: background streaks, then foreground streaks, then
 * splashes.
 */
#include "effects/RainEngine.h"

#include <cmath>

using effects::pi;

namespace {
constexpr double leanAngle = 1.7453292519943295; // 100 degrees: 10 degrees off straight down
}

RainDrop::RainDrop(bool foreground, double w, double h, double wind, EffectRandom& random)
    : isForeground(foreground)
{
    // Spawn x reaches 0.4 widths past each side, e.g. w = 1000 gives -400 to 1400, so slanted
    // drops starting off-screen can still cross the visible width.
    x = w * random.uniform(-0.4, 1.4);
    y = -random.uniform(0, 20);
    // Background drops take only 60% of the wind; leanAngle is added so zero wind still gives the
    // slanted fall, e.g. wind 0.1 gives 1.845 rad in front and 1.805 rad behind.
    const double a = (foreground ? wind : 0.6 * wind) + leanAngle;
    // Speed scales with screen height: at h = 800 foreground drops move 2960 to 4240 per second,
    // background ones 1840 to 2640.
    const double speed = foreground ? h * random.uniform(3.7, 5.3) : h * random.uniform(2.3, 3.3);
    // With y growing downward and the angle near 100 degrees, cos is about -0.17 and sin about
    // 0.98, so vy is positive (falling) and vx a small sideways drift.
    vx = std::cos(a) * speed;
    vy = std::sin(a) * speed;
    size = foreground ? random.uniform(1.3, 2.2) : random.uniform(0.6, 1.0);
    baseOpacity = foreground ? random.uniform(0.5, 0.65) : random.uniform(0.15, 0.25);
    if (foreground) {
        r = 0.75;
        g = 0.75;
        b = 1.0;
    } else {
        r = 0.55;
        g = 0.55;
        b = 0.85;
    }
    // Lifespans are short against the speed, so most drops expire on screen, e.g. 3.7h per second
    // for 0.25 s covers only 0.93h.
    lifespan = foreground ? random.uniform(0.25, 0.35) : random.uniform(0.4, 0.6);
}

RainEngine::RainEngine(std::shared_ptr<EffectRandom> random) : TurningWind(3.0), m_random(std::move(random)) {}

void RainEngine::start(double width, double height)
{
    screenWidth = width;
    screenHeight = height;
    running = true;
}

void RainEngine::stop()
{
    running = false;
    drops.clear();
    splashes.clear();
}

// The landing check in update runs before this removal, so an expired drop can still be recorded
// as a landing in its last frame.
bool RainEngine::removeFinishedDrops(const RainDrop& d) const
{
    return d.age >= d.lifespan || d.y > screenHeight + 50;
}

void RainEngine::update(double dt)
{
    if (!running)
        return;
    auto& rnd = *m_random;
    const double W = screenWidth, H = screenHeight;

    turnWind(dt, rnd, 2, 4, 15, 1.5);

    for (int n = effects::spawnDue(spawnAccumulator, birthRate, dt); n > 0; --n) {
        // Each spawned drop is foreground with probability 0.7.
        const bool foreground = rnd.chance(0.7);
        drops.emplace_back(foreground, W, H, windAngle, rnd);
    }

    m_landings.clear();
    for (auto& d : drops) {
        d.age += dt;
        d.x += d.vx * dt;
        d.y += d.vy * dt;
        // A landing needs a foreground drop that has just reached its lifespan below 65% of the
        // height (H = 800 needs y > 520); the removal right after means each drop lands at most
        // once.
        if (d.age >= d.lifespan && d.isForeground && d.y > 0.65 * H)
            m_landings.push_back({d.x, d.y});
    }
    effects::removeWhere(drops, [this](const RainDrop& d) { return removeFinishedDrops(d); });

    for (const auto& landing : m_landings) {
        // 12% of landings throw no splash at all.
        if (rnd.chance(0.12))
            continue;
        const int n = rnd.uniformInt(2, 4);
        for (int i = 0; i < n; ++i) {
            SplashParticle s;
            s.x = landing.x;
            // Drops that have passed the bottom edge splash on the bottom edge.
            s.y = std::min(landing.y, H);
            // Angles between -150 and -30 degrees have a negative sine, which is upward on this
            // y-down screen, so droplets fly up and sideways.
            const double a = rnd.uniform(-5 * pi / 6, -pi / 6);
            const double speed = H * rnd.uniform(0.1, 0.4);
            s.vx = std::cos(a) * speed;
            s.vy = std::sin(a) * speed;
            splashes.push_back(s);
        }
    }

    for (auto& s : splashes) {
        // Gravity of 2H per second squared is added to the velocity before the position moves.
        s.vy += 2 * H * dt;
        s.age += dt;
        s.x += s.vx * dt;
        s.y += s.vy * dt;
    }
    effects::removeWhere(splashes, [](const SplashParticle& s) { return s.age >= 0.25; });
}

void drawRain(const RainEngine& engine, EffectCanvas& canvas, const EffectColor& splashColor)
{
    // The background pass runs first so foreground streaks are drawn over it.
    for (bool foregroundPass : {false, true}) {
        for (const auto& d : engine.drops) {
            if (d.isForeground != foregroundPass)
                continue;
            const double s = std::sqrt(d.vx * d.vx + d.vy * d.vy);
            // The negated test also skips a NaN speed, not only a near-zero one.
            if (!(s > 0.01))
                continue;
            const double dx = d.vx / s, dy = d.vy / s;
            // Length is size times max(1, speed x stretchFactor x 0.003), e.g. size 2, speed 4000,
            // stretch 12 gives 2 x 144 = 288, centred on the drop along its velocity.
            const double L = d.size * std::max(1.0, s * d.stretchFactor * 0.003);
            canvas.setOpacity(d.baseOpacity);
            canvas.strokeLine(d.x - dx * L / 2, d.y - dy * L / 2, d.x + dx * L / 2, d.y + dy * L / 2, d.size,
                              EffectColor{d.r, d.g, d.b});
        }
    }
    for (const auto& s : engine.splashes) {
        // f falls from 1 at age 0 to 0 at 0.25 s; e.g. age 0.1 gives f 0.6 and opacity 0.42.
        const double f = 1 - 4 * s.age;
        if (!(f >= 0 && f > 0.01))
            continue;
        canvas.setOpacity(0.7 * f);
        canvas.fillCircle(s.x, s.y, 1.5, splashColor);
    }
}
