#pragma once
// The classic flash's background: a red glow along the view's edges (a 44-point stroke on
// the edges, blurred with a standard deviation of 54) under a translucent black card whose
// wobbling outline (AnimatedRectangle) has a soft edge (standard deviation 28).
//
// The glow is separable and kept as four profiles per size. The card's soft mask is the
// Gaussian of the signed distance to the outline, sampled on a coarse grid and only in the
// band the outline can reach: a frame recomputes that band and nothing else. Every pixel is
// written (not blended) straight into the painter's image when it can be.
#include "effects/AnimatedRectangle.h"

#include <QColor>
#include <QRegion>
#include <QSizeF>

#include <cstdint>
#include <memory>
#include <vector>

class QImage;
class QPainter;

namespace classicflash {

constexpr double kGlowStrokeWidth = 44.0;
constexpr double kGlowCornerRadius = 10.0;
constexpr double kGlowBlur = 54.0;
constexpr double kCardBlur = 28.0;
constexpr double kCardOpacity = 0.6;
constexpr double kCardPadding = 8.0;
constexpr double kCardCornerCut = 48.0;

// The system's red and cyan.
QColor systemRed();
QColor systemCyan();

class ClassicCard {
public:
    struct Layout {
        QSizeF view;       // the view's logical size; the glow runs along its edges
        qreal dpr = 1;
        QSizeF maskSize;   // the outline's area, centred on the view
        bool gradient = true; // the card's lower third darkens to black
        bool operator==(const Layout&) const = default;
    };

    ClassicCard();
    ~ClassicCard();

    // Prepares for a layout; cheap when nothing changed.
    void setLayout(const Layout& layout);
    const Layout& layout() const { return m_layout; }
    // Moves the outline to phase t: recomputes the band's mask samples. A sample changes
    // (and its cells repaint) only when it moved by more than a third of a level.
    void setPhase(double t);
    double phase() const { return m_phase; }

    // Logical rectangles whose pixels can change with the phase; empty when the outline lies
    // wholly outside the view.
    QRegion bandRegion() const;
    // Logical rectangles whose pixels changed at the last setPhase.
    QRegion changedRegion() const;

    // Writes glow and card for the region (logical coordinates of the view) into what the
    // painter draws on, replacing what was there.
    void paint(QPainter& p, const QRegion& region) const;

    // The values at a logical point, for tests: the card mask's coverage (0..1), the card's
    // alpha before the mask, and the glow's alpha.
    double coverageAt(QPointF logical) const;
    double cardAlphaAt(double logicalY) const;
    double glowAlphaAt(QPointF logical) const;

    // The outline at the current phase, in view coordinates.
    QPolygonF outline() const;

private:
    struct Grid;
    void composeRows(uint32_t* base, qsizetype stride, const QRect& device, bool opaque) const;

    Layout m_layout;
    double m_phase = 0;
    std::unique_ptr<Grid> m_grid;
};

} // namespace classicflash
