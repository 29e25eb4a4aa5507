#pragma once
// The turning rainbow glow along the screen edges: three blurred rounded-rectangle strokes
// painted with a conic gradient. The blurred masks depend only on the screen size and are
// computed once per size (shared by every screen of that size); each frame only recolours
// them on a coarse grid and expands that to the edge strips.
#include <QImage>
#include <QRegion>
#include <QSizeF>

#include <memory>
#include <vector>

class QPainter;

namespace edgeflash {

// Per-size data: the blurred stroke masks of the three layers and the gradient angle,
// sampled every `step` device pixels over the band along the edges.
struct GlowMasks {
    QSize pixels;         // device pixels of the screen
    qreal dpr = 1;
    int step = 4;         // device pixels between samples (a power of two)
    int shift = 2;        // log2(step)
    int band = 0;         // depth of the painted band, device pixels
    int gridWidth = 0;
    int gridHeight = 0;
    struct Span {
        int row, begin, end; // grid cells [begin, end) of one grid row
    };
    std::vector<Span> spans;
    // One entry per band cell, in span order.
    std::vector<uint16_t> angle;   // direction from the centre, 1/1024 turns, clockwise from +x
    std::vector<float> alpha;      // three blurred mask values per cell

    static std::shared_ptr<const GlowMasks> forSize(const QSizeF& size, qreal dpr);
    // The screen rectangles (logical) of the band strips.
    QRegion bandRegion() const;
};

// The glow of one view: paints the glow band for a rotation and intensity.
class EdgeGlowRenderer {
public:
    EdgeGlowRenderer() = default;

    // Prepares for a screen of this size; cheap when nothing changed.
    void setSize(const QSizeF& size, qreal dpr);
    const GlowMasks* masks() const { return m_masks.get(); }
    QRegion bandRegion() const { return m_masks ? m_masks->bandRegion() : QRegion(); }

    // Draws the glow (source-over) for the given animation values.
    void paint(QPainter& p, double rotationDegrees, double intensity, const QRegion& clip);
    // Recolours the strips without painting (used by paint; public for benchmarks).
    void update(double rotationDegrees, double intensity);

private:
    void colourGrid(double rotationDegrees, double intensity);
    void expand(QImage& strip, int x0, int y0);

    std::shared_ptr<const GlowMasks> m_masks;
    std::vector<uint16_t> m_grid; // premultiplied ARGB per grid cell, 14-bit channels
    std::vector<uint32_t> m_row;  // one grid row mixed for the current output row
    std::vector<uint32_t> m_line; // an output row starting on a cell boundary
    QImage m_top, m_bottom, m_left, m_right;
    double m_rotation = -1;
    double m_intensity = -1;
};

} // namespace edgeflash
