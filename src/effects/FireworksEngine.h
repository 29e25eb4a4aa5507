#pragma once
// Fireworks: rockets rise from the bottom edge shedding sparks and after one second burst
// into stars in one of five shapes, with a faint coloured flash over the screen.
#include "effects/EffectCanvas.h"
#include "effects/EffectEngineSupport.h"
#include "effects/EffectRandom.h"

#include <array>
#include <memory>
#include <vector>

enum class BurstPattern { chrysanthemum, ring, willow, palm, crossette };

namespace BurstPatterns {
// u = uniform(0, 1): chrysanthemum below 0.3, ring below 0.5, willow below 0.7, palm below
// 0.85, otherwise crossette.
BurstPattern random(EffectRandom& random);

struct Shape {
    int stars;
    double lifespan;
    double gravity; // times the screen height, points per second squared
    double drag;
    bool trail;
    bool twinkle;
};
const Shape& shape(BurstPattern p);
// The small stars a crossette star splits into.
const Shape& crossetteSubShape();
} // namespace BurstPatterns

struct Rocket {
    double x = 0, y = 0, vx = 0, vy = 0;
    double age = 0;
    double lifespan = 1.0;
    double speed = 0, initialSpeed = 0;
    double dampingFactor = 2.0;
    double stretchFactor = 8.0;
    double size = 2.4;

    Rocket() = default;
    Rocket(double w, double h, EffectRandom& random);
    void update(double dt);
};

struct SparkParticle {
    double x = 0, y = 0, vx = 0, vy = 0;
    double age = 0, lifespan = 0, size = 0;
};

struct ExplosionParticle {
    double x = 0, y = 0, vx = 0, vy = 0;
    double age = 0, lifespan = 0;
    double initialSize = 0;
    BurstPattern pattern = BurstPattern::chrysanthemum;
    bool isSub = false;
    double r = 1, g = 1, b = 1;
    effects::ParticleTrail<6> trail;
    static constexpr int maxTrail = 6;
    double twinkleFreq = 0, twinklePhase = 0;

    // Only chrysanthemum, willow and palm stars keep a trail.
    void recordTrail();
};

struct ScreenFlash {
    double r = 1, g = 1, b = 1;
    double age = 0;
    double duration = 0.25;
};

class FireworksEngine {
public:
    explicit FireworksEngine(std::shared_ptr<EffectRandom> random = EffectRandom::system());

    void start(double width, double height);
    void update(double dt);
    void stop();
    void explode(const Rocket& rocket);

    std::vector<Rocket> rockets;
    std::vector<SparkParticle> sparks;
    std::vector<ExplosionParticle> explosions;
    std::vector<ScreenFlash> flashes;
    double screenWidth = 0, screenHeight = 0;
    double rocketAccumulator = 0;
    double rocketBirthRate = 3.5;
    bool running = true;
    static constexpr std::array<EffectColor, 8> colorRamps{{{1.0, 0.176, 0.333},
                                                           {0.0, 0.478, 1.0},
                                                           {0.298, 0.851, 0.392},
                                                           {1.0, 0.584, 0.0},
                                                           {0.196, 0.678, 0.902},
                                                           {1.0, 0.85, 0.2},
                                                           {0.8, 0.2, 1.0},
                                                           {1.0, 0.2, 0.2}}};
    static constexpr EffectColor willowGold{1.0, 0.85, 0.2};

private:
    std::shared_ptr<EffectRandom> m_random;
    std::vector<ExplosionParticle> m_subStars;
    std::vector<std::size_t> m_bursting;
};

// The fireworks' drawing of one frame (blend mode already plus-lighter) on a canvas of
// width x height points.
void drawFireworks(const FireworksEngine& engine, EffectCanvas& canvas, double width, double height);
