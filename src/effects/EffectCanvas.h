#pragma once
// The small drawing interface the effects draw through. Coordinates are canvas points,
// origin top-left, y down; colours are sRGB components 0..1, drawn opaque and scaled by
// the current opacity.

struct EffectColor {
    double r = 1, g = 1, b = 1;
    bool operator==(const EffectColor&) const = default;
};

inline constexpr EffectColor effectWhite{1, 1, 1};

enum class EffectBlendMode {
    normal,
    plusLighter, // additive: overlapping draws brighten each other
};

class EffectCanvas {
public:
    virtual ~EffectCanvas() = default;

    virtual void setBlendMode(EffectBlendMode mode) = 0;
    virtual void setOpacity(double opacity) = 0;

    // Fills the circle inscribed in the square of edge diameter centred on (x, y).
    virtual void fillCircle(double x, double y, double diameter, const EffectColor& c) = 0;
    // Strokes the segment with butt ends.
    virtual void strokeLine(double x0, double y0, double x1, double y1, double width,
                            const EffectColor& c) = 0;
    virtual void fillRect(double x, double y, double w, double h, const EffectColor& c) = 0;
    // Translates to (cx, cy), rotates by angle and fills the ellipse inscribed in the
    // rectangle (-w/2, -h/2, w, h).
    virtual void fillRotatedEllipse(double cx, double cy, double w, double h, double angle,
                                    const EffectColor& c) = 0;
    // The heart symbol in the square of edge size centred on (cx, cy), rotated by angle, its
    // pixels tinted with c, as one layer at the current opacity.
    virtual void drawHeart(double cx, double cy, double size, double angle, const EffectColor& c) = 0;
};
