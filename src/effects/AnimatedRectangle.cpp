#include "effects/AnimatedRectangle.h"

#include <cmath>
#include <numbers>

QPointF AnimatedRectangle::wobble(QPointF p, double t)
{
    return QPointF(p.x() + kWobble * std::sin(kWobbleScale * p.y() + t),
                   p.y() + kWobble * std::sin(kWobbleScale * p.x() + t));
}

QPointF AnimatedRectangle::start() const
{
    return QPointF(padding, cornerRadius + padding);
}

std::array<QPointF, 14> AnimatedRectangle::baseVertices() const
{
    const double a = size.width(), b = size.height(), d = padding, c = cornerRadius;
    // Top, right, bottom, left; the quarter points of the top edge move by +d, the others by -d.
    return {QPointF(c + d, d),          QPointF(0.25 * a + d, d),     QPointF(0.75 * a + d, d),
            QPointF(a - d, c + d),      QPointF(a - d, 0.25 * b - d), QPointF(a - d, 0.75 * b - d),
            QPointF(a - d, b - d - c),  QPointF(a - d - c, b - d),    QPointF(0.75 * a - d, b - d),
            QPointF(0.25 * a - d, b - d), QPointF(c + d, b - d),      QPointF(d, b - d - c),
            QPointF(d, 0.75 * b - d),   QPointF(d, 0.25 * b - d)};
}

QPolygonF AnimatedRectangle::polygon() const
{
    QPolygonF out;
    out.reserve(15);
    out << start();
    for (const QPointF& v : baseVertices())
        out << wobble(v, t);
    return out;
}

QPainterPath AnimatedRectangle::path(const QRectF&) const
{
    QPainterPath p;
    p.addPolygon(polygon());
    p.closeSubpath();
    return p;
}

namespace classicflash {

double phaseAt(double seconds)
{
    constexpr double turn = 2.0 * std::numbers::pi;
    // The product is formed in double precision from the elapsed time, never accumulated.
    double t = std::fmod(kPhaseRate * seconds, turn);
    if (t < 0)
        t += turn;
    return t;
}

} // namespace classicflash
