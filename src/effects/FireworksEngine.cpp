/*
 * Simulates and draws the fireworks effect. update() spawns rockets at the bottom edge at
 * rocketBirthRate, moves them and sheds sparks behind them. When a rocket's age reaches its
 * lifespan, update() hands it to explode(), which adds a burst of stars and one screen flash.
 * Stars then move under their pattern's drag and gravity, and crossette stars split into sub-stars
 * when their run ends. drawFireworks() reads the four particle vectors straight from the engine,
 * and start() must set the screen size first, since spawn points and star speeds scale with it.
 */
#include "effects/FireworksEngine.h"

#include <cmath>

using effects::pi;
using effects::twoPi;

namespace BurstPatterns {

// One uniform draw gives chances of 30% chrysanthemum, 20% ring, 20% willow, 15% palm and 15%
// crossette.
BurstPattern random(EffectRandom& random)
{
    const double u = random.uniform(0, 1);
    if (u < 0.3)
        return BurstPattern::chrysanthemum;
    if (u < 0.5)
        return BurstPattern::ring;
    if (u < 0.7)
        return BurstPattern::willow;
    if (u < 0.85)
        return BurstPattern::palm;
    return BurstPattern::crossette;
}

const Shape& shape(BurstPattern p)
{
    // Indexed by the enum's value, so the rows must keep BurstPattern's declaration order.
    static const Shape shapes[] = {
        {400, 1.5, 0.5, 2, true, true},   // chrysanthemum
        {300, 1.0, 1.0, 3, false, false}, // ring
        {350, 2.5, 3.0, 1.5, true, false}, // willow
        {300, 1.8, 1.5, 2, true, false},  // palm
        {150, 0.35, 1.0, 2, false, false}, // crossette
    };
    return shapes[int(p)];
}

const Shape& crossetteSubShape()
{
    // update() uses this lifespan, gravity and drag for every star that has isSub set.
    static const Shape sub{8, 0.6, 1.0, 2, false, false};
    return sub;
}

} // namespace BurstPatterns

Rocket::Rocket(double w, double h, EffectRandom& random)
{
    // The launch point sits on the bottom edge (y grows downward) within the middle 70% of the
    // width.
    x = w * random.uniform(0.15, 0.85);
    y = h;
    // Speed scales with screen height: for h = 800 it is 1120 to 1760 points per second before
    // damping.
    speed = initialSpeed = h * random.uniform(1.4, 2.2);
    // An angle between -120° and -60° has a negative sine, so the rocket rises, tilted at most 30°
    // from vertical.
    const double a = random.uniform(-2 * pi / 3, -pi / 3);
    vx = std::cos(a) * speed;
    vy = std::sin(a) * speed;
}

void Rocket::update(double dt)
{
    age += dt;
    // At dt = 1/60 the factor is about 0.967; the clamp to zero keeps a long frame (dt above 0.5)
    // from reversing the rocket.
    const double damp = std::max(0.0, 1 - dampingFactor * dt);
    vx *= damp;
    vy *= damp;
    x += vx * dt;
    y += vy * dt;
}

void ExplosionParticle::recordTrail()
{
    if (pattern == BurstPattern::chrysanthemum || pattern == BurstPattern::willow
        || pattern == BurstPattern::palm)
        trail.record(x, y);
}

FireworksEngine::FireworksEngine(std::shared_ptr<EffectRandom> random) : m_random(std::move(random)) {}

void FireworksEngine::start(double width, double height)
{
    screenWidth = width;
    screenHeight = height;
    running = true;
}

void FireworksEngine::stop()
{
    // Clears every particle list so a later start() begins with an empty sky; rocketAccumulator is
    // kept.
    running = false;
    rockets.clear();
    sparks.clear();
    explosions.clear();
    flashes.clear();
}

void FireworksEngine::explode(const Rocket& rocket)
{
    auto& rnd = *m_random;
    const double H = screenHeight;
    const BurstPattern pattern = BurstPatterns::random(rnd);
    // Willow bursts are always gold; the other patterns take one of the eight colorRamps at
    // random.
    const EffectColor color = pattern == BurstPattern::willow
                                  ? willowGold
                                  : colorRamps[std::size_t(rnd.uniformInt(0, int(colorRamps.size()) - 1))];
    const auto& shape = BurstPatterns::shape(pattern);
    explosions.reserve(explosions.size() + std::size_t(shape.stars));
    for (int i = 0; i < shape.stars; ++i) {
        ExplosionParticle star;
        star.x = rocket.x;
        star.y = rocket.y;
        star.r = color.r;
        star.g = color.g;
        star.b = color.b;
        star.pattern = pattern;
        star.lifespan = shape.lifespan;
        double f = 0, a = 0;
        // The speed fraction sets the burst's look: ring keeps a narrow 0.4–0.6 band so its stars
        // stay on a circle, while chrysanthemum and palm spread over the full range.
        switch (pattern) {
        case BurstPattern::chrysanthemum:
        case BurstPattern::palm:
            f = rnd.uniform(0, 1);
            break;
        case BurstPattern::ring:
            f = rnd.uniform(0.4, 0.6);
            break;
        case BurstPattern::willow:
            f = rnd.uniform(0, 0.8);
            break;
        case BurstPattern::crossette:
            f = rnd.uniform(0.3, 0.6);
            break;
        }
        // Palm stars fly in an upward fan between -150° and -30°; the other patterns go in every
        // direction.
        if (pattern == BurstPattern::palm)
            a = rnd.uniform(-5 * pi / 6, -pi / 6);
        else
            a = rnd.uniform(0, twoPi);
        // Star speed is half the screen height times f: with H = 800 a ring star leaves at 160 to
        // 240 points per second.
        const double v = 0.5 * H * f;
        star.vx = std::cos(a) * v;
        star.vy = std::sin(a) * v;
        // Gives a size from 1.6 to 3.2, which drawFireworks shrinks to zero over the star's life.
        star.initialSize = 16 * (0.15 + rnd.uniform(-0.05, 0.05));
        // Only chrysanthemum stars get twinkle values; drawFireworks applies twinkle to no other
        // pattern.
        if (pattern == BurstPattern::chrysanthemum) {
            star.twinkleFreq = rnd.uniform(8, 15);
            star.twinklePhase = rnd.uniform(0, twoPi);
        }
        explosions.push_back(star);
    }
    flashes.push_back(ScreenFlash{color.r, color.g, color.b, 0, 0.25});
}

void FireworksEngine::update(double dt)
{
    if (!running)
        return;
    auto& rnd = *m_random;
    const double W = screenWidth, H = screenHeight;

    // Starts as many rockets as effects::spawnDue reports due for rocketBirthRate over dt.
    for (int n = effects::spawnDue(rocketAccumulator, rocketBirthRate, dt); n > 0; --n)
        rockets.emplace_back(W, H, rnd);

    m_bursting.clear();
    for (std::size_t i = 0; i < rockets.size(); ++i) {
        Rocket& rocket = rockets[i];
        rocket.update(dt);
        // Three sparks per rocket per update, so the spark count follows the frame rate as well as
        // the rocket count.
        for (int k = 0; k < 3; ++k) {
            SparkParticle spark;
            spark.x = rocket.x;
            spark.y = rocket.y;
            const double a = rnd.uniform(0, twoPi);
            const double speed = rnd.uniform(5, 30);
            spark.vx = std::cos(a) * speed;
            spark.vy = std::sin(a) * speed;
            spark.size = rnd.uniform(1.2, 2.0);
            spark.lifespan = rnd.uniform(0.3, 0.6);
            sparks.push_back(spark);
        }
        // Indices are gathered and explode() runs after the loop; explode() appends only to
        // explosions and flashes, so the rockets it reads stay in place.
        if (rocket.age >= rocket.lifespan)
            m_bursting.push_back(i);
    }
    for (std::size_t i : m_bursting)
        explode(rockets[i]);
    // With the default lifespan of 1.0, a rocket is removed in the same update it bursts, so it
    // explodes once.
    effects::removeWhere(rockets, [](const Rocket& r) { return r.age >= 1; });

    for (auto& s : sparks) {
        s.age += dt;
        s.x += s.vx * dt;
        s.y += s.vy * dt;
    }
    effects::removeWhere(sparks, [](const SparkParticle& s) { return s.age >= s.lifespan; });

    // Sub-stars go into m_subStars, because appending to explosions inside the range-for below
    // could reallocate it under the loop.
    m_subStars.clear();
    const auto& subShape = BurstPatterns::crossetteSubShape();
    for (auto& star : explosions) {
        const auto& shape = star.isSub ? subShape : BurstPatterns::shape(star.pattern);
        star.age += dt;
        // Drag is spread over the star's lifespan: a chrysanthemum (drag 2, lifespan 1.5) at dt =
        // 1/60 keeps about 97.8% of its speed per update.
        const double damp = std::max(0.0, 1 - shape.drag * dt / star.lifespan);
        star.vx *= damp;
        // Gravity is a multiple of screen height: a willow star (3.0) on an 800-point screen gains
        // 2400 points per second of downward speed each second.
        star.vy = star.vy * damp + shape.gravity * H * dt;
        star.x += star.vx * dt;
        star.y += star.vy * dt;
        star.recordTrail();
        // A primary crossette star splits when its 0.35 s run ends; isSub keeps the sub-stars from
        // splitting again.
        if (star.age >= star.lifespan && star.pattern == BurstPattern::crossette && !star.isSub) {
            for (int k = 0; k < 8; ++k) {
                const double j = rnd.uniform(-0.2, 0.2);
                const double f = rnd.uniform(0.15, 0.35);
                ExplosionParticle sub;
                // Sub-stars start smaller than primary stars, at 1.12 to 2.08.
                sub.initialSize = 16 * (0.1 + rnd.uniform(-0.03, 0.03));
                sub.x = star.x;
                sub.y = star.y;
                sub.r = star.r;
                sub.g = star.g;
                sub.b = star.b;
                sub.pattern = BurstPattern::crossette;
                sub.isSub = true;
                sub.lifespan = subShape.lifespan;
                // Eight directions 45° apart, each jittered by up to 0.2 radians; with H = 800 the
                // sub-stars leave at 60 to 140 points per second.
                const double a = k * pi / 4 + j;
                const double v = 0.5 * H * f;
                sub.vx = std::cos(a) * v;
                sub.vy = std::sin(a) * v;
                m_subStars.push_back(sub);
            }
        }
    }
    effects::removeWhere(explosions, [](const ExplosionParticle& s) { return s.age >= s.lifespan; });
    // Appended after the removal, so the new sub-stars (age 0) are not removed along with their
    // spent parent.
    explosions.insert(explosions.end(), m_subStars.begin(), m_subStars.end());

    for (auto& f : flashes)
        f.age += dt;
    effects::removeWhere(flashes, [](const ScreenFlash& f) { return f.age >= f.duration; });
}

void drawFireworks(const FireworksEngine& engine, EffectCanvas& canvas, double width, double height)
{
    static constexpr EffectColor sparkGlow{1.0, 0.6, 0.2};
    for (const auto& s : engine.sparks) {
        const double life = 1 - s.age / s.lifespan;
        // The negated comparison also skips a NaN ratio.
        if (!(life > 0.01))
            continue;
        // A faint orange halo 2.5 times the spark's size goes under a brighter white core, and
        // both fade with life.
        canvas.setOpacity(0.4 * life);
        canvas.fillCircle(s.x, s.y, 2.5 * s.size, sparkGlow);
        canvas.setOpacity(0.8 * life);
        canvas.fillCircle(s.x, s.y, s.size, effectWhite);
    }

    for (const auto& r : engine.rockets) {
        const double s = std::sqrt(r.vx * r.vx + r.vy * r.vy);
        // Skips a rocket that has no direction to draw a streak along.
        if (!(s > 0.01))
            continue;
        const double dx = r.vx / s, dy = r.vy / s;
        // Streak length grows with speed: a 2.4-point rocket at 1000 points per second gives 2.4 ×
        // 24 = 57.6 points; below about 42 points per second it stays at size.
        const double L = r.size * std::max(1.0, s * r.stretchFactor * 0.003);
        // The streak starts behind the head, opposite the direction of motion.
        const double x0 = r.x - dx * L, y0 = r.y - dy * L;
        canvas.setOpacity(0.5);
        canvas.strokeLine(x0, y0, r.x, r.y, 0.9 * r.size, EffectColor{1.0, 0.7, 0.3});
        canvas.setOpacity(0.8);
        canvas.strokeLine(x0, y0, r.x, r.y, 0.4 * r.size, EffectColor{1.0, 0.9, 0.7});
        canvas.setOpacity(0.4);
        canvas.fillCircle(r.x, r.y, 3 * r.size, sparkGlow);
        canvas.setOpacity(1);
        canvas.fillCircle(r.x, r.y, 0.8 * r.size, effectWhite);
    }

    for (const auto& star : engine.explosions) {
        const double t = star.age / star.lifespan;
        // Size falls linearly from initialSize to zero over the lifespan; stars under 0.2 points
        // are not drawn.
        const double s = t > 1 ? 0.0 : star.initialSize * (1 - t);
        if (!(s > 0.2))
            continue;
        // Colour starts white and reaches the star's colour at 40% of its life: with r = 0 at t =
        // 0.2, m = 0.5 and the red channel is 0.5.
        const double m = t > 1 ? 1.0 : std::min(1.0, t / 0.4);
        const EffectColor c{1 + (star.r - 1) * m, 1 + (star.g - 1) * m, 1 + (star.b - 1) * m};
        const double fade = std::max(0.0, 1 - t);
        // Twinkle factor lies between 0 and 1 for chrysanthemum stars and is 1 for the rest.
        const double w = star.pattern == BurstPattern::chrysanthemum
                             ? 0.5 + 0.5 * std::sin(twoPi * star.twinkleFreq * star.age + star.twinklePhase)
                             : 1.0;
        if (star.pattern == BurstPattern::chrysanthemum || star.pattern == BurstPattern::willow
            || star.pattern == BurstPattern::palm) {
            const int n = star.trail.count;
            for (int i = 0; i < n; ++i) {
                // Trail opacity rises with the index: with six points, index 0 gets 1/7 and index
                // 5 gets 6/7 of 0.3 × fade × w.
                canvas.setOpacity((i + 1) * fade / (n + 1) * 0.3 * w);
                canvas.fillCircle(star.trail.x[i], star.trail.y[i], 0.4 * s, c);
            }
        }
        // A halo at 2.5 times the size goes under the full-opacity core.
        canvas.setOpacity(0.15 * fade * w);
        canvas.fillCircle(star.x, star.y, 2.5 * s, c);
        canvas.setOpacity(w * fade);
        canvas.fillCircle(star.x, star.y, s, c);
    }

    for (const auto& f : engine.flashes) {
        const double life = 1 - f.age / f.duration;
        if (life < 0)
            continue;
        // A flash starts at 0.15 opacity and fades linearly to nothing over its duration, covering
        // the whole canvas in its colour.
        const double a = 0.15 * life;
        if (!(a > 0.001))
            continue;
        canvas.setOpacity(a);
        canvas.fillRect(0, 0, width, height, EffectColor{f.r, f.g, f.b});
    }
}
