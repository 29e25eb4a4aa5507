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

class EffectLayer;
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
    // The screen rectangles (logical) of the band strips: rounded outwards (all that the
    // strips touch) or inwards (only what they cover completely).
    QRegion bandRegion(bool inner = false) const;
};

// The glow of one view: paints the glow band for a rotation and intensity.
class EdgeGlowRenderer {
public:
    EdgeGlowRenderer() = default;

    // Prepares for a screen of this size; cheap when nothing changed.
    void setSize(const QSizeF& size, qreal dpr);
    const GlowMasks* masks() const { return m_masks.get(); }
    QRegion bandRegion(bool inner = false) const
    {
        return m_masks ? m_masks->bandRegion(inner) : QRegion();
    }

    // Draws the glow for the given animation values. overVeil: the strips already hold the
    // glow composed over the black veil and replace what is beneath them (nothing animates
    // under the glow); otherwise the glow is blended over what was painted before.
    void paint(QPainter& p, double rotationDegrees, double intensity, const QRegion& clip,
               bool overVeil = false);
    // The four edge strips (top, bottom, left, right): their logical rectangles, and one
    // strip drawn with its top-left corner at the painter's origin.
    static constexpr int kStrips = 4;
    QRect stripRect(int strip) const;
    void paintStrip(QPainter& p, int strip, double rotationDegrees, double intensity,
                    bool overVeil);
    // The whole flash beneath its text in one pass over the painter's target, for the
    // painter's clip region: the veil, the effect layer over it (premultiplied, device pixels
    // of the screen; may be null) and the glow over both, written (not blended) into the
    // target. Only when the painter draws straight into an ARGB32 premultiplied (or opaque
    // RGB32: then over black) image at the masks' scale with the view at its origin; false
    // (nothing drawn) otherwise. onlyChanged: the target already holds the previous frame,
    // and parts of the region the layer left alone in both frames are not written.
    bool composeFlash(QPainter& p, const QRegion& region, const EffectLayer* layer, double rotationDegrees,
                      double intensity, double veilOpacity, bool onlyChanged = false);
    // Recolours the glow for new animation values (the coarse grid; cheap when unchanged).
    void update(double rotationDegrees, double intensity, bool overVeil = false);
    // Expands the current colouring into the four strip images.
    void expandStrips();

private:
    void colourGrid(double rotationDegrees, double intensity, bool overVeil);
    void expand(QImage& strip, int x0, int y0);
    // From the glow's grid, or another of the same shape.
    void expandInto(uchar* base, qsizetype bytesPerLine, int w, int h, int x0, int y0,
                    const std::vector<uint16_t>* grid = nullptr);
    // The grid composed over a black veil of alpha veil (0..255), made when it changes.
    const std::vector<uint16_t>& gridOverVeil(uint32_t veil);
    bool paintDirect(QPainter& p, QPoint devicePos, QSize size, const QRect& logical);
    // Strip image (possibly not made yet), its device position and size.
    QImage& stripImage(int strip, QPoint* devicePos, QSize* size);

    std::shared_ptr<const GlowMasks> m_masks;
    std::vector<uint16_t> m_grid; // premultiplied ARGB per grid cell, 14-bit channels
    std::vector<uint16_t> m_gridVeil; // m_grid over the veil
    int m_gridVeilFor = -1;           // its veil alpha; -1: out of date
    std::vector<uint32_t> m_row;  // one grid row mixed for the current output row
    std::vector<uint32_t> m_line; // an output row starting on a cell boundary
    QImage m_top, m_bottom, m_left, m_right;
    double m_rotation = -1;
    double m_intensity = -1;
    bool m_overVeil = false;
    bool m_stripsCurrent = false;
};

} // namespace edgeflash
