/*
 * Simulates and draws falling hearts that bounce off a central text box. start() records the
 * screen size, places the text box and drops 20 hearts at once. update() spawns more hearts while
 * under maxHearts and applies gravity, damping, rotation and sway. On a heart's first contact with
 * the box, it bounces the heart and throws a burst of sparkles. Hearts that leave the screen below
 * or at the sides are removed, sparkles die by age, and drawHearts() paints background hearts,
 * then foreground hearts, then the additive sparkles.
 */
#include "effects/HeartsPhysicsEngine.h"

#include <cmath>

using effects::twoPi;

PhysicsHeart::PhysicsHeart(bool foreground, double w, const EffectColor& color, EffectRandom& random)
    : r(color.r), g(color.g), b(color.b), isForeground(foreground)
{
    // Hearts start above the top edge within the middle 70% of the width and fall in.
    x = w / 2 + random.uniform(-0.35 * w, 0.35 * w);
    y = -random.uniform(30, 100);
    vx = random.uniform(-30, 30);
    // Foreground hearts are larger and more opaque than background ones, and they rotate and sway
    // more.
    baseSize = foreground ? random.uniform(30, 52) : random.uniform(16, 26);
    targetOpacity = foreground ? random.uniform(0.85, 1.0) : random.uniform(0.3, 0.5);
    rotation = random.uniform(-0.3, 0.3);
    rotationSpeed = random.uniform(-0.08, 0.08) * (foreground ? 1.0 : 0.5);
    swayAmplitude = random.uniform(15, 45) * (foreground ? 1.0 : 0.6);
    swayFrequency = random.uniform(0.3, 0.7);
    swayPhase = random.uniform(0, twoPi);
    pulsePhase = random.uniform(0, twoPi);
    pulseFrequency = random.uniform(0.8, 1.5);
}

double PhysicsHeart::currentSize() const
{
    // Pulses the size by ±12%: a base of 40 ranges from 35.2 to 44.8.
    return baseSize * (1 + 0.12 * std::sin(twoPi * pulseFrequency * age + pulsePhase));
}

double PhysicsHeart::swayedX() const
{
    // The sway is only an offset used for drawing and collision; x itself moves by vx, and the
    // off-screen test uses it.
    return x + swayAmplitude * std::sin(twoPi * swayFrequency * age + swayPhase);
}

HeartsPhysicsEngine::HeartsPhysicsEngine(std::shared_ptr<EffectRandom> random) : m_random(std::move(random)) {}

EffectRect HeartsPhysicsEngine::textRectFor(double w, double h)
{
    // The box is at most 500 wide and 120 tall, centred horizontally and raised 20 above the
    // vertical centre: for 1200 × 800 it is (350, 320, 500, 120).
    const double W = std::min(500.0, w / 2);
    return EffectRect{(w - W) / 2, (h - 120) / 2 - 20, W, 120};
}

void HeartsPhysicsEngine::spawnHeart()
{
    const double t = m_random->uniform(0, 1);
    const auto& color = colors[std::size_t(m_random->uniformInt(0, int(colors.size()) - 1))];
    // 60% of hearts are foreground.
    hearts.emplace_back(t < 0.6, screenWidth, color, *m_random);
}

void HeartsPhysicsEngine::start(double width, double height)
{
    screenWidth = width;
    screenHeight = height;
    running = true;
    textRect = textRectFor(width, height);
    for (int i = 0; i < 20; ++i)
        spawnHeart();
}

void HeartsPhysicsEngine::stop()
{
    running = false;
    hearts.clear();
    sparkles.clear();
}

void HeartsPhysicsEngine::removeOffscreenHearts()
{
    const double w = screenWidth, h = screenHeight;
    // Nothing is removed above the top, where new hearts start.
    effects::removeWhere(hearts, [w, h](const PhysicsHeart& p) { return p.y > h + 100 || p.x < -200 || p.x > w + 200; });
}

void HeartsPhysicsEngine::update(double dt)
{
    if (!running)
        return;
    auto& rnd = *m_random;
    const double w = screenWidth;

    // The cap is checked once before spawning, so one frame may add all that spawnDue reports;
    // while at the cap, the accumulator is left untouched.
    if (int(hearts.size()) < maxHearts) {
        for (int n = effects::spawnDue(spawnAccumulator, birthRate, dt); n > 0; --n)
            spawnHeart();
    }

    const double damp = std::max(0.0, 1 - airDamping * dt);
    for (std::size_t i = 0; i < hearts.size(); ++i) {
        PhysicsHeart& p = hearts[i];
        // Background hearts fall under a fixed 150 rather than gravity.
        p.vy += (p.isForeground ? gravity : 150.0) * dt;
        p.age += dt;
        p.vx *= damp;
        p.x += p.vx * dt;
        // rotationSpeed is added once per update, not scaled by dt.
        p.rotation += p.rotationSpeed;
        // Size and swayed x are taken before y moves, and the box test below pairs them with the
        // new y.
        const double s = p.currentSize();
        const double xs = p.swayedX();
        p.y += p.vy * dt;
        // Each heart bounces at most once.
        if (p.hasCollided)
            continue;
        const EffectRect square{xs - s / 2, p.y - s / 2, s, s};
        if (!square.intersects(textRect))
            continue;
        p.hasCollided = true;
        // The sideways push goes away from the screen centre, judged by the unswayed x.
        const bool left = p.x < w / 2;
        // A heart above the box's middle lands on its top edge and is thrown upward; one below it
        // keeps falling, slowed by bounceFactor.
        if (textRect.midY() > p.y) {
            p.y = textRect.minY() - s / 2;
            p.vy = -std::abs(p.vy) * bounceFactor;
            const double kick = rnd.uniform(120, 240);
            p.vx += left ? -kick : kick;
        } else {
            p.vy *= bounceFactor;
            p.vx += left ? -120.0 : 120.0;
        }
        p.rotationSpeed = rnd.uniform(-0.15, 0.15);
        const int n = rnd.uniformInt(6, 10);
        // 6 to 10 sparkles in the heart's colour burst from the contact point at 40–150 points per
        // second.
        for (int k = 0; k < n; ++k) {
            HeartSparkle sp;
            sp.x = xs;
            sp.y = p.y;
            sp.r = p.r;
            sp.g = p.g;
            sp.b = p.b;
            const double a = rnd.uniform(0, twoPi);
            const double v = rnd.uniform(40, 150);
            sp.vx = v * std::cos(a);
            sp.vy = v * std::sin(a);
            sp.lifespan = rnd.uniform(0.3, 0.6);
            sp.size = rnd.uniform(2, 5);
            sparkles.push_back(sp);
        }
    }
    removeOffscreenHearts();

    // Sparkles lose horizontal speed at 3 per second and fall at 200 points per second squared.
    const double sparkDamp = std::max(0.0, 1 - 3 * dt);
    for (auto& sp : sparkles) {
        sp.age += dt;
        sp.vx *= sparkDamp;
        sp.vy += 200 * dt;
        sp.x += sp.vx * dt;
        sp.y += sp.vy * dt;
    }
    effects::removeWhere(sparkles, [](const HeartSparkle& sp) { return sp.age >= sp.lifespan; });
}

void drawHearts(const HeartsPhysicsEngine& engine, EffectCanvas& canvas)
{
    // The background pass runs first, so foreground hearts are painted on top.
    for (bool foregroundPass : {false, true}) {
        for (const auto& p : engine.hearts) {
            if (p.isForeground != foregroundPass)
                continue;
            // Hearts fade in over their first half second, up to targetOpacity.
            const double o = std::min(2 * p.age, 1.0) * p.targetOpacity;
            if (!(o > 0.01))
                continue;
            canvas.setBlendMode(EffectBlendMode::normal);
            canvas.setOpacity(o);
            canvas.drawHeart(p.swayedX(), p.y, p.currentSize(), p.rotation, EffectColor{p.r, p.g, p.b});
        }
    }
    // Sparkles are added with plus-lighter blending; the hearts before them use normal blending.
    canvas.setBlendMode(EffectBlendMode::plusLighter);
    for (const auto& sp : engine.sparkles) {
        const double life = 1 - sp.age / sp.lifespan;
        if (!(life > 0.01))
            continue;
        canvas.setOpacity(0.9 * life);
        canvas.fillCircle(sp.x, sp.y, sp.size, effectWhite);
    }
}
