#pragma once
// Snow: flakes drifting down in two layers, swaying and pushed by a slowly turning wind.
#include "effects/EffectCanvas.h"
#include "effects/EffectEngineSupport.h"
#include "effects/EffectRandom.h"

#include <memory>
#include <vector>

struct SnowParticle {
    double x = 0, y = 0; // centre without sway
    double vx = 0, vy = 0;
    double age = 0, lifespan = 0;
    double size = 0;
    bool isForeground = false;
    double baseOpacity = 0;
    double swayAmplitude = 0, swayFrequency = 0, swayPhase = 0;
    double rotation = 0, rotationSpeed = 0;
    double r = 0, g = 0, b = 0;

    SnowParticle() = default;
    SnowParticle(bool foreground, double w, double h, double windAngle, EffectRandom& random);
    // Drawn x: the sway added to x.
    double swayedX() const;
};

class SnowEngine : public effects::TurningWind {
public:
    explicit SnowEngine(std::shared_ptr<EffectRandom> random = EffectRandom::system());

    void start(double width, double height);
    void update(double dt);
    void stop();
    // The removal test for flakes.
    bool removeFinishedFlakes(const SnowParticle& p) const;

    std::vector<SnowParticle> particles;
    double screenWidth = 0, screenHeight = 0;
    double spawnAccumulator = 0;
    double birthRate = 70;
    bool running = true;

private:
    std::shared_ptr<EffectRandom> m_random;
};

// The snow's drawing of one frame (blend mode already plus-lighter).
void drawSnow(const SnowEngine& engine, EffectCanvas& canvas);
