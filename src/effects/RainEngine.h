#pragma once
// Rain: slanted streaks in two layers under a wind that changes every few seconds;
// foreground drops ending low on the screen throw up splash droplets.
#include "effects/EffectCanvas.h"
#include "effects/EffectEngineSupport.h"
#include "effects/EffectRandom.h"

#include <memory>
#include <vector>

struct RainDrop {
    double x = 0, y = 0, vx = 0, vy = 0;
    double age = 0, lifespan = 0;
    double size = 0; // streak width and base length
    double baseOpacity = 0;
    bool isForeground = false;
    double r = 0, g = 0, b = 0;
    double stretchFactor = 12;

    RainDrop() = default;
    // A drop of the given layer just above the top edge, moving with wind angle windAngle.
    RainDrop(bool foreground, double w, double h, double windAngle, EffectRandom& random);
};

struct SplashParticle {
    double x = 0, y = 0, vx = 0, vy = 0;
    double age = 0;
    double lifespan = 0.25;
};

class RainEngine : public effects::TurningWind {
public:
    explicit RainEngine(std::shared_ptr<EffectRandom> random = EffectRandom::system());

    void start(double width, double height);
    void update(double dt);
    void stop();
    // The removal test for drops.
    bool removeFinishedDrops(const RainDrop& d) const;

    std::vector<RainDrop> drops;
    std::vector<SplashParticle> splashes;
    double screenWidth = 0, screenHeight = 0;
    double spawnAccumulator = 0;
    double birthRate = 1200;
    bool running = true;

private:
    std::shared_ptr<EffectRandom> m_random;
    struct Landing {
        double x, y;
    };
    std::vector<Landing> m_landings;
};

inline constexpr EffectColor defaultRainSplashColor{0.8, 0.85, 1.0};

// The rain's drawing of one frame (blend mode already plus-lighter).
void drawRain(const RainEngine& engine, EffectCanvas& canvas, const EffectColor& splashColor);
