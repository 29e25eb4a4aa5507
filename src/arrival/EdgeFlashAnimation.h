#pragma once
// The edge flash's animated values and layout, as plain functions of time and screen size.
#include <QColor>
#include <QList>
#include <QRectF>
#include <QSizeF>

namespace edgeflash {

// The animated values at a time after the view was first shown.
struct Frame {
    double gradientRotation = 0; // degrees, start angle of the edge gradient, 0..360
    double glowIntensity = 0.6;  // factor on the glow layers' opacity, 0.6..1.0
    double textOpacity = 0;      // 0..1
    double textScale = 0.9;      // 0.9..1
};

// One turn every 4 s (linear, repeating); the glow breathes 0.6 -> 1.0 -> 0.6 with
// ease-in-out over 2 s each way; the text fades and grows in with ease-out over 0.5 s.
Frame frameAt(double secondsSinceShown);

// Unit cubic Bezier timing curves (x1, y1, x2, y2), as animation systems define them.
double cubicBezier(double x1, double y1, double x2, double y2, double t);
double easeInOut(double t); // (0.42, 0, 0.58, 1)
double easeOut(double t);   // (0, 0, 0.58, 1)

// The nine colour stops of the edge gradient; the last repeats the first.
const QList<QColor>& gradientColors();
// The gradient colour at an angle (degrees) past the gradient's start angle.
QColor gradientColorAt(double degreesPastStart);

// Glow layer i (0, 1, 2): blur radius, opacity before intensity, and angle offset.
constexpr int kGlowLayers = 3;
inline double glowBlurRadius(int i) { return 30.0 + 20.0 * i; }
inline double glowOpacity(int i) { return 0.8 - 0.2 * i; }
inline double glowAngleOffset(int i) { return 120.0 * i; }
constexpr double kGlowStrokeWidth = 60.0;
constexpr double kGlowOutset = 20.0;       // the rectangle reaches this far beyond each edge
constexpr double kGlowCornerRadius = 40.0;

constexpr double kVeilOpacity = 0.75;
constexpr double kTextSpacing = 20.0;
constexpr double kSenderFontSize = 24.0;
constexpr double kMessageFontSize = 48.0;

// The widest the message may be on a screen of this size: min(0.7 x width, 700).
double messageMaxWidth(const QSizeF& screen);
// The hand-wave overlay: 400 x 400, centred, moved right by min(0.35 x width, 350) and up by 120.
QRectF handWaveRect(const QSizeF& screen);

} // namespace edgeflash
