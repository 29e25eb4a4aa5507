/*
 * Runs the fireflies. Each update spawns particles at the birth rate, steers each one by random
 * wander, a spring back into a central circle, a speed cap and damping, and then drops those past
 * their lifespan. drawFireflies renders each particle as layered glows with fading trails.
 */
#include "effects/FirefliesEngine.h"

#include "effects/EffectCanvas.h"

#include <cmath>

using effects::twoPi;

FireflyParticle::FireflyParticle(double w, double h, EffectRandom& random)
{
    const double theta = random.uniform(0, twoPi);
    // The square root spreads points evenly over the ellipse's area instead of bunching them at
    // the centre.
    const double rho = std::sqrt(random.uniform(0, 1));
    x = w / 2 + std::cos(theta) * rho * w / 2;
    y = h / 2 + std::sin(theta) * rho * h / 2;
    baseSize = random.uniform(12, 20);
    lifespan = random.uniform(2.5, 4.0);
    wanderAngle = random.uniform(0, twoPi);
    wanderRate = random.uniform(1.5, 3.0);
    pulsePhase = random.uniform(0, twoPi);
    pulseFrequency = random.uniform(0.5, 1.5);
    // t sweeps a colour ramp: t = 0 gives (1, 0.6, 0), t near 0.5 gives (1, 0.85, 0), and t = 1
    // gives (0.6, 0.9, 0.3).
    const double t = random.uniform(0, 1);
    if (t < 0.5) {
        r = 1;
        g = 0.6 + 0.5 * t;
        b = 0.1 * (1 - 2 * t);
    } else {
        const double u = 2 * (t - 0.5);
        r = 1 - 0.4 * u;
        g = 0.85 + 0.05 * u;
        b = 0.3 * u;
    }
}

FirefliesEngine::FirefliesEngine(std::shared_ptr<EffectRandom> random) : m_random(std::move(random)) {}

void FirefliesEngine::start(double width, double height)
{
    screenWidth = width;
    screenHeight = height;
    running = true;
}

void FirefliesEngine::stop()
{
    running = false;
    particles.clear();
}

void FirefliesEngine::update(double dt)
{
    if (!running)
        return;
    const double W = screenWidth, H = screenHeight;
    for (int n = effects::spawnDue(spawnAccumulator, birthRate, dt); n > 0; --n)
        particles.emplace_back(W, H, *m_random);

    const double cx = W / 2, cy = H / 2;
    const double R = 0.45 * std::min(W, H);
    const double push = 0.04 * H * dt;
    const double maxSpeed = 0.06 * H;
    const double damping = 1 - 0.5 * dt;
    for (auto& p : particles) {
        p.age += dt;
        p.wanderAngle += m_random->uniform(-p.wanderRate, p.wanderRate) * dt;
        p.vx += std::cos(p.wanderAngle) * push;
        p.vy += std::sin(p.wanderAngle) * push;
        const double dx = p.x - cx, dy = p.y - cy;
        const double L = std::sqrt(dx * dx + dy * dy);
        if (L > R) {
            // The pull grows with the overshoot. On a 1000 x 800 screen R = 360, so a firefly at
            // distance 432 gets k = 6 points per second squared towards the centre.
            const double k = 30 * (L - R) / R;
            p.vx -= k * (dx / L) * dt;
            p.vy -= k * (dy / L) * dt;
        }
        const double s = std::sqrt(p.vx * p.vx + p.vy * p.vy);
        // The cap applies after the forces and before damping, so the final speed stays below
        // maxSpeed.
        if (s > maxSpeed) {
            p.vx *= maxSpeed / s;
            p.vy *= maxSpeed / s;
        }
        p.vx *= damping;
        p.vy *= damping;
        // The trail records the position from before this frame's move.
        p.recordTrail();
        p.x += p.vx * dt;
        p.y += p.vy * dt;
    }
    effects::removeWhere(particles, [](const FireflyParticle& p) { return p.age >= p.lifespan; });
}

void drawFireflies(const FirefliesEngine& engine, EffectCanvas& canvas)
{
    for (const auto& p : engine.particles) {
        const double k = p.age / p.lifespan;
        const double pulse = 0.15 + 0.85 * (0.5 + 0.5 * std::sin(twoPi * p.pulseFrequency * p.age + p.pulsePhase));
        const double fadeIn = std::min(k / 0.15, 1.0);
        const double fadeOut = k <= 0.7 ? 1.0 : std::max(0.0, 1 - (k - 0.7) / 0.3);
        const double a = fadeIn * pulse * fadeOut;
        // Written as a negation so that a NaN alpha is skipped as well.
        if (!(a > 0.01))
            continue;
        const double s = p.baseSize * (0.1 + 0.9 * std::min(1.0, 4 * k));
        const EffectColor c{p.r, p.g, p.b};
        const int n = p.trail.count;
        for (int i = 0; i < n; ++i) {
            // With 4 trail points and a = 1, opacities rise by index from 0.07 to 0.28.
            canvas.setOpacity((i + 1) * a / (n + 1) * 0.35);
            canvas.fillCircle(p.trail.x[i], p.trail.y[i], 0.5 * s, c);
        }
        canvas.setOpacity(0.3 * a);
        canvas.fillCircle(p.x, p.y, 2 * s, c);
        canvas.setOpacity(0.55 * a);
        canvas.fillCircle(p.x, p.y, 0.8 * s, c);
        canvas.setOpacity(0.95 * a);
        canvas.fillCircle(p.x, p.y, 0.4 * s, effectWhite);
    }
}
