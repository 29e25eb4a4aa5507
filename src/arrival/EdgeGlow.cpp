// The edge glow's renderer: recolours the coarse grid for the animation values and expands
// it into the edge strips or straight into the painter's target. The whole flash in one
// pass (veil, effect layer and glow) is in EdgeGlowCompose.cpp; the masks in EdgeGlowMasks.cpp.
#include "arrival/EdgeGlow.h"

#include "arrival/EdgeFlashAnimation.h"
#include "arrival/EdgeGlowInternal.h"

#include <QPaintEngine>
#include <QPainter>

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <cmath>

namespace edgeflash {

using glow::kAngleSteps;
using glow::kChannelScale;
using glow::directTarget;

QImage* glow::directTarget(QPainter& p, qreal dpr, bool* opaque)
{
    QPaintEngine* engine = p.paintEngine();
    if (!engine || !engine->paintDevice() || engine->paintDevice()->devType() != QInternal::Image)
        return nullptr;
    auto* target = static_cast<QImage*>(engine->paintDevice());
    // An opaque target (a window without an alpha channel) shows the flash over black.
    *opaque = target->format() == QImage::Format_RGB32;
    if (target->format() != QImage::Format_ARGB32_Premultiplied && !*opaque)
        return nullptr;
    const QTransform t = p.deviceTransform();
    if (t.type() > QTransform::TxScale || !qFuzzyCompare(t.m11(), dpr) || !qFuzzyCompare(t.m22(), dpr))
        return nullptr;
    return target;
}

void EdgeGlowRenderer::setSize(const QSizeF& size, qreal dpr)
{
    const QSize pixels(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr)));
    if (m_masks && m_masks->pixels == pixels && qFuzzyCompare(m_masks->dpr, dpr))
        return;
    m_masks = GlowMasks::forSize(size, dpr);
    const GlowMasks& m = *m_masks;
    m_grid.assign(size_t(m.gridWidth) * m.gridHeight * 4, 0);
    m_top = m_bottom = m_left = m_right = QImage();
    m_rotation = m_intensity = -1;
    m_stripsCurrent = false;
}

void EdgeGlowRenderer::colourGrid(double rotation, double intensity, bool overVeil)
{
    const GlowMasks& m = *m_masks;
    // The gradient as a table over 1/1024 turns, premultiplied colour x 64.
    static const std::vector<std::array<float, 3>> table = [] {
        std::vector<std::array<float, 3>> t(kAngleSteps);
        for (int k = 0; k < kAngleSteps; ++k) {
            const QColor c = gradientColorAt(k * 360.0 / kAngleSteps);
            t[k] = {float(c.redF()), float(c.greenF()), float(c.blueF())};
        }
        return t;
    }();
    std::array<int, 3> shift;
    std::array<float, 3> opacity;
    for (int i = 0; i < kGlowLayers; ++i) {
        const double start = rotation + glowAngleOffset(i);
        shift[i] = int(std::lround(start / 360.0 * kAngleSteps));
        opacity[i] = float(glowOpacity(i) * intensity);
    }
    const float scale = 255.0f * kChannelScale;
    // Over the veil (black at kVeilOpacity) only the alpha changes: A + V(1 - A).
    const float veil = overVeil ? float(kVeilOpacity) : 0.0f;
    const uint16_t* angle = m.angle.data();
    const float* alpha = m.alpha.data();
    for (const auto& span : m.spans) {
        uint16_t* out = m_grid.data() + (size_t(span.row) * m.gridWidth + span.begin) * 4;
        for (int c = span.begin; c < span.end; ++c, ++angle, alpha += 3, out += 4) {
            // Back to front: C = s*G + (1 - s)*C, A = s + (1 - s)*A.
            float r = 0, g = 0, b = 0, a = 0;
            for (int i = 0; i < kGlowLayers; ++i) {
                const float s = alpha[i] * opacity[i];
                const auto& col = table[size_t((int(*angle) - shift[i]) & (kAngleSteps - 1))];
                const float keep = 1.0f - s;
                r = s * col[0] + keep * r;
                g = s * col[1] + keep * g;
                b = s * col[2] + keep * b;
                a = s + keep * a;
            }
            // Stored in ARGB32 byte order of the target (B, G, R, A on little-endian).
            const auto alphaOut = uint16_t((a + veil * (1.0f - a)) * scale + 0.5f);
            const auto channel = [&](float v) {
                return std::min(alphaOut, uint16_t(v * scale + 0.5f));
            };
            out[0] = channel(b);
            out[1] = channel(g);
            out[2] = channel(r);
            out[3] = alphaOut;
        }
    }
}

// Bilinear expansion of the grid into one strip whose top-left is at device (x0, y0).
// Vertically each output row mixes two grid rows; horizontally each cell is stepped to
// its right neighbour in `step` increments (adds only, four channels at once).
void EdgeGlowRenderer::expand(QImage& strip, int x0, int y0)
{
    expandInto(strip.bits(), strip.bytesPerLine(), strip.width(), strip.height(), x0, y0);
}

void EdgeGlowRenderer::expandInto(uchar* base, qsizetype bytesPerLine, int w, int h, int x0, int y0,
                                  const std::vector<uint16_t>* grid)
{
    const std::vector<uint16_t>& cells4 = grid ? *grid : m_grid;
    const GlowMasks& m = *m_masks;
    const int f = m.step, sh = m.shift;
    if (w <= 0 || h <= 0)
        return;
    const int c0 = x0 >> sh;
    const int c1 = ((x0 + w - 1) >> sh) + 1;
    const int cells = c1 - c0 + 1;
    m_row.resize(size_t(cells) * 4);
    const bool aligned = (x0 & (f - 1)) == 0;
    if (!aligned)
        m_line.resize(size_t(cells) * f);
    const int outShift = 6 + 2 * sh; // the grid's x64 and the two weight scales
    for (int y = 0; y < h; ++y) {
        const int gy = y0 + y;
        const int r = gy >> sh;
        const uint32_t wy1 = uint32_t(gy & (f - 1)), wy0 = uint32_t(f) - wy1;
        const uint16_t* g0 = cells4.data() + (size_t(r) * m.gridWidth + c0) * 4;
        const uint16_t* g1 = g0 + size_t(m.gridWidth) * 4;
        uint32_t* row = m_row.data();
        for (int k = 0; k < cells * 4; ++k)
            row[k] = g0[k] * wy0 + g1[k] * wy1;

        auto* scan = reinterpret_cast<uint32_t*>(base + bytesPerLine * y);
        uint32_t* out = aligned ? scan : m_line.data();
        const int pixels = aligned ? w : (cells - 1) * f;
        const int fullCells = pixels / f;
        for (int c = 0; c < fullCells; ++c) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c * 4));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c * 4 + 4));
            __m128i v = _mm_slli_epi32(a, sh);
            const __m128i d = _mm_sub_epi32(b, a);
            uint32_t* o = out + c * f;
            for (int j = 0; j < f; j += 4) {
                const __m128i p0 = _mm_srli_epi32(v, outShift);
                v = _mm_add_epi32(v, d);
                const __m128i p1 = _mm_srli_epi32(v, outShift);
                v = _mm_add_epi32(v, d);
                const __m128i p2 = _mm_srli_epi32(v, outShift);
                v = _mm_add_epi32(v, d);
                const __m128i p3 = _mm_srli_epi32(v, outShift);
                v = _mm_add_epi32(v, d);
                const __m128i lo = _mm_packs_epi32(p0, p1);
                const __m128i hi = _mm_packs_epi32(p2, p3);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + j), _mm_packus_epi16(lo, hi));
            }
        }
        // The last partial cell of an aligned strip.
        for (int x = fullCells * f; x < pixels; ++x) {
            const int c = x >> sh;
            const uint32_t wx1 = uint32_t(x & (f - 1)), wx0 = uint32_t(f) - wx1;
            const uint32_t* a = row + c * 4;
            uint32_t px = 0;
            for (int ch = 0; ch < 4; ++ch)
                px |= ((a[ch] * wx0 + a[ch + 4] * wx1) >> outShift) << (8 * ch);
            out[x] = px;
        }
        if (!aligned)
            std::memcpy(scan, m_line.data() + (x0 - c0 * f), size_t(w) * 4);
    }
}

void EdgeGlowRenderer::update(double rotation, double intensity, bool overVeil)
{
    if (!m_masks)
        return;
    if (rotation == m_rotation && intensity == m_intensity && overVeil == m_overVeil)
        return;
    m_rotation = rotation;
    m_intensity = intensity;
    m_overVeil = overVeil;
    colourGrid(rotation, intensity, overVeil);
    m_stripsCurrent = false;
    m_gridVeilFor = -1;
}

const std::vector<uint16_t>& EdgeGlowRenderer::gridOverVeil(uint32_t veil)
{
    if (m_gridVeilFor == int(veil))
        return m_gridVeil;
    m_gridVeilFor = int(veil);
    m_gridVeil.resize(m_grid.size());
    // Only the alpha changes over black: A + V(1 - A), on the grid's x64 scale.
    const float v = float(veil) / 255.0f;
    const float full = 255.0f * kChannelScale;
    // Only the band's cells (and the row below each, which the expansion reads) are used.
    const GlowMasks& m = *m_masks;
    const auto cells = [&](size_t begin, size_t end) {
        for (size_t i = begin * 4; i < end * 4 && i < m_grid.size(); i += 4) {
            m_gridVeil[i] = m_grid[i];
            m_gridVeil[i + 1] = m_grid[i + 1];
            m_gridVeil[i + 2] = m_grid[i + 2];
            const float a = m_grid[i + 3];
            m_gridVeil[i + 3] = uint16_t(a + v * (full - a) + 0.5f);
        }
    };
    for (const auto& span : m.spans) {
        for (int r = span.row; r <= span.row + 1 && r < m.gridHeight; ++r) {
            const size_t rowStart = size_t(r) * size_t(m.gridWidth);
            cells(rowStart + size_t(std::max(0, span.begin - 1)), rowStart + size_t(std::min(m.gridWidth, span.end + 1)));
        }
    }
    return m_gridVeil;
}

void EdgeGlowRenderer::expandStrips()
{
    if (!m_masks || m_stripsCurrent)
        return;
    m_stripsCurrent = true;
    // The strip images are made on first use: a window's backing store usually takes the
    // glow directly (see paintDirect).
    for (int i = 0; i < kStrips; ++i) {
        QPoint pos;
        QSize size;
        QImage& img = stripImage(i, &pos, &size);
        if (img.size() != size && !size.isEmpty()) {
            img = QImage(size, QImage::Format_ARGB32_Premultiplied);
            img.setDevicePixelRatio(m_masks->dpr);
        }
    }
    const int W = m_masks->pixels.width(), H = m_masks->pixels.height(), D = m_masks->band;
    expand(m_top, 0, 0);
    expand(m_bottom, 0, H - D);
    expand(m_left, 0, D);
    expand(m_right, W - D, D);
}

QImage& EdgeGlowRenderer::stripImage(int strip, QPoint* pos, QSize* size)
{
    const int W = m_masks->pixels.width(), H = m_masks->pixels.height(), D = m_masks->band;
    static constexpr int kTop = 0, kBottom = 1, kLeft = 2;
    switch (strip) {
    case kTop:
        *pos = QPoint(0, 0);
        *size = QSize(W, D);
        return m_top;
    case kBottom:
        *pos = QPoint(0, H - D);
        *size = QSize(W, D);
        return m_bottom;
    case kLeft:
        *pos = QPoint(0, D);
        *size = QSize(D, H - 2 * D);
        return m_left;
    default:
        *pos = QPoint(W - D, D);
        *size = QSize(D, H - 2 * D);
        return m_right;
    }
}

QRect EdgeGlowRenderer::stripRect(int strip) const
{
    if (!m_masks || m_masks->band <= 0)
        return {};
    QPoint pos;
    QSize size;
    const_cast<EdgeGlowRenderer*>(this)->stripImage(strip, &pos, &size);
    const qreal dpr = m_masks->dpr;
    const int x0 = int(std::floor(pos.x() / dpr)), y0 = int(std::floor(pos.y() / dpr));
    const int x1 = int(std::ceil((pos.x() + size.width()) / dpr));
    const int y1 = int(std::ceil((pos.y() + size.height()) / dpr));
    return QRect(x0, y0, x1 - x0, y1 - y0);
}

void EdgeGlowRenderer::paintStrip(QPainter& p, int strip, double rotation, double intensity,
                                  bool overVeil)
{
    if (!m_masks || m_masks->band <= 0)
        return;
    update(rotation, intensity, overVeil);
    QPoint pos;
    QSize size;
    stripImage(strip, &pos, &size);
    if (size.isEmpty())
        return;
    const qreal dpr = m_masks->dpr;
    const QRect r = stripRect(strip);
    if (overVeil && paintDirect(p, pos, size, r))
        return;
    expandStrips();
    const QImage& img = stripImage(strip, &pos, &size);
    if (overVeil)
        p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(QPointF(pos.x() / dpr - r.x(), pos.y() / dpr - r.y()), img);
}

// Over the veil the strip replaces whatever is beneath it, so when the painter draws
// straight into an ARGB32 image at the strip's own resolution (a window's backing store),
// the strip is expanded right into that image, saving a copy of the whole band.
bool EdgeGlowRenderer::paintDirect(QPainter& p, QPoint devicePos, QSize size, const QRect& logical)
{
    const qreal dpr = m_masks->dpr;
    bool opaque = false;
    QImage* target = directTarget(p, dpr, &opaque);
    if (!target)
        return false;
    QPaintEngine* engine = p.paintEngine();
    const QTransform t = p.deviceTransform();
    const QPointF origin = t.map(QPointF(devicePos.x() / dpr - logical.x(), devicePos.y() / dpr - logical.y()));
    const QPoint at(qRound(origin.x()), qRound(origin.y()));
    if (std::abs(origin.x() - at.x()) > 1e-3 || std::abs(origin.y() - at.y()) > 1e-3)
        return false;
    const QRect device(at, size);
    if (!target->rect().contains(device))
        return false;
    // Only where the painter may draw: the whole strip must be inside its clip.
    QRegion allowed = engine->systemClip();
    if (p.hasClipping())
        allowed = allowed.isEmpty() ? t.map(p.clipRegion()) : allowed.intersected(t.map(p.clipRegion()));
    if (!allowed.isEmpty() && allowed.intersected(device) != QRegion(device))
        return false;
    uchar* base = target->bits() + target->bytesPerLine() * at.y() + at.x() * 4;
    expandInto(base, target->bytesPerLine(), size.width(), size.height(), devicePos.x(), devicePos.y());
    return true;
}

void EdgeGlowRenderer::paint(QPainter& p, double rotation, double intensity, const QRegion& clip,
                             bool overVeil)
{
    if (!m_masks || m_masks->band <= 0)
        return;
    update(rotation, intensity, overVeil);
    expandStrips();
    p.save();
    if (overVeil)
        p.setCompositionMode(QPainter::CompositionMode_Source);
    const GlowMasks& m = *m_masks;
    const qreal dpr = m.dpr;
    const int W = m.pixels.width(), H = m.pixels.height(), D = m.band;
    const auto draw = [&](const QImage& img, int x, int y) {
        if (img.isNull())
            return;
        const QRectF target(x / dpr, y / dpr, img.width() / dpr, img.height() / dpr);
        if (!clip.isEmpty() && !clip.intersects(target.toAlignedRect()))
            return;
        p.drawImage(QPointF(x / dpr, y / dpr), img);
    };
    draw(m_top, 0, 0);
    draw(m_bottom, 0, H - D);
    draw(m_left, 0, D);
    draw(m_right, W - D, D);
    p.restore();
}

} // namespace edgeflash
