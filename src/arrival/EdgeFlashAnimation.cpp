/*
 * Computes the edge flash's animated values from elapsed time, the gradient colour at an angle,
 * and two layout values from the screen size. frameAt eases through easeInOut and easeOut, both
 * built on cubicBezier. gradientColorAt blends linearly between neighbouring entries of
 * gradientColors.
 */
#include "arrival/EdgeFlashAnimation.h"

#include <algorithm>
#include <cmath>

namespace edgeflash {

double cubicBezier(double x1, double y1, double x2, double y2, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    if (t == 0.0 || t == 1.0)
        return t;
    const auto coord = [](double a, double b, double s) {
        const double u = 1.0 - s;
        return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
    };
    const auto slope = [](double a, double b, double s) {
        const double u = 1.0 - s;
        return 3 * u * u * a + 6 * u * s * (b - a) + 3 * s * s * (1.0 - b);
    };
    // Solve x(s) = t: Newton steps, with bisection when the slope is flat.
    double s = t;
    // Newton's method starts from s = t and returns y as soon as x is within 1e-9. A near-flat
    // slope or eight unfinished steps fall through to bisection.
    for (int i = 0; i < 8; ++i) {
        const double err = coord(x1, x2, s) - t;
        if (std::abs(err) < 1e-9)
            return coord(y1, y2, s);
        const double d = slope(x1, x2, s);
        if (std::abs(d) < 1e-6)
            break;
        s = std::clamp(s - err / d, 0.0, 1.0);
    }
    // Bisection restarts at s = t and moves lo or hi to s depending on whether x(s) is below or
    // above t, halving up to 60 times.
    double lo = 0.0, hi = 1.0;
    s = t;
    for (int i = 0; i < 60; ++i) {
        const double x = coord(x1, x2, s);
        if (std::abs(x - t) < 1e-10)
            break;
        (x < t ? lo : hi) = s;
        s = (lo + hi) / 2;
    }
    return coord(y1, y2, s);
}

double easeInOut(double t)
{
    return cubicBezier(0.42, 0.0, 0.58, 1.0, t);
}

double easeOut(double t)
{
    return cubicBezier(0.0, 0.0, 0.58, 1.0, t);
}

Frame frameAt(double t)
{
    t = std::max(0.0, t);
    Frame f;
    f.gradientRotation = std::fmod(t, 4.0) / 4.0 * 360.0;

    const double half = t / 2.0; // one leg of the breathing cycle per 2 s
    const double leg = std::floor(half);
    double phase = half - leg;
    // Odd legs run the phase backwards, so the glow rises over 0..2 s and falls over 2..4 s; at t
    // = 2.5, leg is 1 and the phase 0.25 becomes 0.75.
    if (std::fmod(leg, 2.0) == 1.0)
        phase = 1.0 - phase;
    f.glowIntensity = 0.6 + 0.4 * easeInOut(phase);

    const double text = easeOut(std::min(1.0, t / 0.5));
    f.textOpacity = text;
    f.textScale = 0.9 + 0.1 * text;
    return f;
}

const QList<QColor>& gradientColors()
{
    static const QList<QColor> colors = {
        QColor::fromRgbF(0.98f, 0.4f, 0.4f), QColor::fromRgbF(1.0f, 0.6f, 0.2f),
        QColor::fromRgbF(1.0f, 0.85f, 0.3f), QColor::fromRgbF(0.4f, 0.85f, 0.5f),
        QColor::fromRgbF(0.3f, 0.7f, 0.9f),  QColor::fromRgbF(0.4f, 0.5f, 0.95f),
        QColor::fromRgbF(0.6f, 0.4f, 0.9f),  QColor::fromRgbF(0.9f, 0.4f, 0.7f),
        QColor::fromRgbF(0.98f, 0.4f, 0.4f),
    };
    return colors;
}

QColor gradientColorAt(double degrees)
{
    const auto& stops = gradientColors();
    double u = std::fmod(degrees, 360.0);
    if (u < 0)
        u += 360.0;
    // Spreads the angle over the eight segments between the nine stops; 90 degrees gives pos 2, i
    // 2, f 0, which is exactly the third stop. The min keeps i + 1 within range if pos reaches 8.
    const double pos = u / 360.0 * double(stops.size() - 1);
    const int i = std::min(int(pos), int(stops.size()) - 2);
    const double f = pos - i;
    const QColor& a = stops[i];
    const QColor& b = stops[i + 1];
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * f),
                            float(a.greenF() + (b.greenF() - a.greenF()) * f),
                            float(a.blueF() + (b.blueF() - a.blueF()) * f));
}

double messageMaxWidth(const QSizeF& screen)
{
    return std::min(0.7 * screen.width(), 700.0);
}

QRectF handWaveRect(const QSizeF& screen)
{
    const QSizeF size(400, 400);
    // Centres the box and then shifts it; a 1000-wide screen shifts it 350 right, an 800-wide one
    // 280.
    QRectF r(QPointF((screen.width() - size.width()) / 2, (screen.height() - size.height()) / 2),
             size);
    r.translate(std::min(0.35 * screen.width(), 350.0), -120.0);
    return r;
}

} // namespace edgeflash
