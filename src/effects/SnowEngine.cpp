/*
 * Spawns snowflakes at birthRate per second, moves them with a fixed fall speed, a wind push that
 * builds up in the horizontal velocity and a sway, and draws them as dots and rotated ellipses.
 * update turns the wind, spawns, moves and then removes flakes. The sway is never stored in x; it
 * is added at draw time through swayedX. drawSnow draws background dots first and foreground
 * flakes on top.
 */
#include "effects/SnowEngine.h"

#include <cmath>

using effects::twoPi;

SnowParticle::SnowParticle(bool foreground, double w, double h, double wind, EffectRandom& random)
    : isForeground(foreground)
{
    x = random.uniform(-20, w + 20);
    y = -random.uniform(0, 30);
    // At h = 800 foreground flakes fall 72 to 120 per second, crossing in 6.7 to 11.1 s, within
    // their 12 s lifespan; background flakes fall 48 to 80, so some expire before the bottom.
    const double m = foreground ? random.uniform(0.09, 0.15) : random.uniform(0.06, 0.10);
    vy = h * m;
    // The starting drift is 0.3 of the fall speed, scaled by cos of the wind angle.
    vx = std::cos(wind) * h * m * 0.3;
    size = foreground ? random.uniform(4, 7) : random.uniform(1.2, 2.5);
    baseOpacity = foreground ? random.uniform(0.7, 1.0) : random.uniform(0.25, 0.45);
    lifespan = foreground ? 12 : 14;
    if (foreground) {
        r = g = b = 1;
    } else {
        r = g = 0.85;
        b = 0.95;
    }
    swayAmplitude = random.uniform(5, 35);
    swayFrequency = random.uniform(0.3, 0.8);
    swayPhase = random.uniform(0, twoPi);
    rotationSpeed = random.uniform(-1, 1);
}

double SnowParticle::swayedX() const
{
    // The sway frequency is in cycles per second, so the sine goes through swayFrequency full
    // turns each second of age.
    return x + swayAmplitude * std::sin(twoPi * swayFrequency * age + swayPhase);
}

SnowEngine::SnowEngine(std::shared_ptr<EffectRandom> random) : TurningWind(6.0), m_random(std::move(random)) {}

void SnowEngine::start(double width, double height)
{
    screenWidth = width;
    screenHeight = height;
    running = true;
}

void SnowEngine::stop()
{
    running = false;
    particles.clear();
}

bool SnowEngine::removeFinishedFlakes(const SnowParticle& p) const
{
    return p.age >= p.lifespan || p.y > screenHeight + 30;
}

void SnowEngine::update(double dt)
{
    if (!running)
        return;
    auto& rnd = *m_random;
    const double W = screenWidth, H = screenHeight;

    turnWind(dt, rnd, 5, 8, 12, 0.3);

    for (int n = effects::spawnDue(spawnAccumulator, birthRate, dt); n > 0; --n) {
        // Each spawned flake is foreground with probability 0.4.
        const bool foreground = rnd.chance(0.4);
        particles.emplace_back(foreground, W, H, windAngle, rnd);
    }

    // Computed once per frame; the push adds to vx each frame and so keeps accumulating, and
    // background flakes use 0.6 of the wind angle.
    const double pushFront = std::sin(windAngle) * 5 * dt;
    const double pushBack = std::sin(0.6 * windAngle) * 5 * dt;
    for (auto& p : particles) {
        p.age += dt;
        p.vx += p.isForeground ? pushFront : pushBack;
        p.x += p.vx * dt;
        p.y += p.vy * dt;
        p.rotation += p.rotationSpeed * dt;
    }
    effects::removeWhere(particles, [this](const SnowParticle& p) { return removeFinishedFlakes(p); });
}

void drawSnow(const SnowEngine& engine, EffectCanvas& canvas)
{
    for (const auto& p : engine.particles) {
        if (p.isForeground)
            continue;
        canvas.setOpacity(p.baseOpacity);
        canvas.fillCircle(p.swayedX(), p.y, p.size, EffectColor{p.r, p.g, p.b});
    }
    for (const auto& p : engine.particles) {
        if (!p.isForeground)
            continue;
        const double sx = p.swayedX();
        // A faint halo, 1.6 times the size at 20% of the opacity, goes under each foreground
        // flake.
        canvas.setOpacity(0.2 * p.baseOpacity);
        canvas.fillCircle(sx, p.y, 1.6 * p.size, effectWhite);
        canvas.setOpacity(p.baseOpacity);
        canvas.fillRotatedEllipse(sx, p.y, p.size, 0.7 * p.size, p.rotation, effectWhite);
    }
}
