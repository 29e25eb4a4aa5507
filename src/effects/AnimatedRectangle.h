#pragma once
// The wobbling outline of the classic flash's card: a rectangle with cut corners whose
// fourteen vertices each move along two sines of the phase t. A pure function of its inputs.
#include <QPainterPath>
#include <QPointF>
#include <QPolygonF>
#include <QSizeF>

#include <array>

struct AnimatedRectangle {
    QSizeF size;              // the area the outline is laid out in (a x b)
    double padding = 0;       // inset of the outline from the edges (d)
    double cornerRadius = 0;  // length of the cut at each corner (c)
    double t = 0;             // wobble phase, radians added to every sine

    static constexpr double kWobble = 10.0;       // points each vertex moves at most, per axis
    static constexpr double kWobbleScale = 0.1;   // radians per point inside the sines

    // (x + 10 sin(0.1 y + t), y + 10 sin(0.1 x + t))
    static QPointF wobble(QPointF p, double t);

    // The starting point (d, c + d), not wobbled.
    QPointF start() const;
    // The fourteen vertices before the wobble, in path order.
    std::array<QPointF, 14> baseVertices() const;
    // The start point and the fourteen wobbled vertices: the closed outline.
    QPolygonF polygon() const;
    // The same outline as a closed path; the offered rectangle is not used.
    QPainterPath path(const QRectF& = QRectF()) const;
};

namespace classicflash {

// The wobble phase advances 0.03 every 0.01 s: 3 radians per second of display.
constexpr double kPhaseRate = 3.0;
// The phase after the given seconds of display, kept in [0, 2 pi): the sines see the same
// angle as an ever-growing phase would, and a flash that stays up for days keeps its steps.
double phaseAt(double seconds);

} // namespace classicflash
