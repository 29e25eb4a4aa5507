#pragma once
// Fireflies: warm glowing dots that wander, pulse, trail and are pulled back towards the
// middle of the screen.
#include "effects/EffectEngineSupport.h"
#include "effects/EffectRandom.h"

#include <memory>
#include <vector>

class EffectCanvas;

struct FireflyParticle {
    double x = 0, y = 0;
    double vx = 0, vy = 0;
    double age = 0;
    double lifespan = 0;
    double baseSize = 0;
    double wanderAngle = 0;
    double wanderRate = 0;
    double pulsePhase = 0, pulseFrequency = 0;
    double r = 0, g = 0, b = 0;
    effects::ParticleTrail<4> trail;
    static constexpr int maxTrail = 4;

    FireflyParticle() = default;
    // A firefly somewhere in the ellipse inscribed in a w x h screen.
    FireflyParticle(double w, double h, EffectRandom& random);
    void recordTrail() { trail.record(x, y); }
};

class FirefliesEngine {
public:
    explicit FirefliesEngine(std::shared_ptr<EffectRandom> random = EffectRandom::system());

    void start(double width, double height);
    void update(double dt);
    void stop();

    std::vector<FireflyParticle> particles;
    double screenWidth = 0, screenHeight = 0;
    double spawnAccumulator = 0;
    double birthRate = 80;
    bool running = true;

private:
    std::shared_ptr<EffectRandom> m_random;
};

// The fireflies' drawing of one frame (blend mode already plus-lighter).
void drawFireflies(const FirefliesEngine& engine, EffectCanvas& canvas);
