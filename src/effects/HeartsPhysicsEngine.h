#pragma once
// Hearts: tinted hearts fall, sway, pulse and spin; each bounces once off the text block
// in the middle of the screen and throws a burst of white sparks.
#include "effects/EffectCanvas.h"
#include "effects/EffectEngineSupport.h"
#include "effects/EffectRandom.h"

#include <array>
#include <memory>
#include <vector>

struct EffectRect {
    double x = 0, y = 0, width = 0, height = 0;
    double maxX() const { return x + width; }
    double minY() const { return y; }
    double maxY() const { return y + height; }
    double midY() const { return y + height / 2; }
    // True when the two rectangles share an area.
    bool intersects(const EffectRect& o) const
    {
        return width > 0 && height > 0 && o.width > 0 && o.height > 0 && x < o.maxX() && o.x < maxX()
               && y < o.maxY() && o.y < maxY();
    }
    bool operator==(const EffectRect&) const = default;
};

struct PhysicsHeart {
    double x = 0, y = 0; // centre without sway
    double vx = 0, vy = 0;
    double age = 0;
    double baseSize = 0;
    double r = 0, g = 0, b = 0;
    double rotation = 0;
    double rotationSpeed = 0; // added once per frame
    bool hasCollided = false;
    bool isForeground = false;
    double targetOpacity = 0;
    double swayAmplitude = 0, swayFrequency = 0, swayPhase = 0;
    double pulsePhase = 0, pulseFrequency = 0;

    PhysicsHeart() = default;
    PhysicsHeart(bool foreground, double w, const EffectColor& color, EffectRandom& random);
    // Edge of the square it is drawn in at its current age.
    double currentSize() const;
    // Drawn x: the sway added to x.
    double swayedX() const;
};

struct HeartSparkle {
    double x = 0, y = 0, vx = 0, vy = 0;
    double age = 0, lifespan = 0, size = 0;
    double r = 1, g = 1, b = 1;
};

class HeartsPhysicsEngine {
public:
    explicit HeartsPhysicsEngine(std::shared_ptr<EffectRandom> random = EffectRandom::system());

    void start(double width, double height);
    void update(double dt);
    void stop();
    void removeOffscreenHearts();
    // The obstacle standing for the text block on a w x h screen.
    static EffectRect textRectFor(double w, double h);

    std::vector<PhysicsHeart> hearts;
    std::vector<HeartSparkle> sparkles;
    double screenWidth = 0, screenHeight = 0;
    EffectRect textRect;
    double spawnAccumulator = 0;
    double birthRate = 14;
    int maxHearts = 150;
    bool running = true;
    double gravity = 250; // foreground hearts; background hearts fall at 150
    double airDamping = 2.0;
    double bounceFactor = 0.5;
    static constexpr std::array<EffectColor, 8> colors{{{1.0, 0.25, 0.35},
                                                        {1.0, 0.4, 0.55},
                                                        {0.9, 0.2, 0.45},
                                                        {1.0, 0.45, 0.4},
                                                        {0.85, 0.25, 0.65},
                                                        {1.0, 0.55, 0.65},
                                                        {0.7, 0.35, 0.85},
                                                        {1.0, 0.35, 0.5}}};

private:
    void spawnHeart();
    std::shared_ptr<EffectRandom> m_random;
};

// The hearts' drawing of one frame: hearts in normal blend, background layer first, then
// the sparkles additively.
void drawHearts(const HeartsPhysicsEngine& engine, EffectCanvas& canvas);
