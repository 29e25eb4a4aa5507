#include "arrival/EdgeGlow.h"

#include "arrival/EdgeFlashAnimation.h"
#include "effects/EffectLayer.h"

#include <QHash>
#include <QMutex>
#include <QPaintEngine>
#include <QPainter>

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <cmath>

namespace edgeflash {

namespace {

constexpr int kAngleSteps = 1024;
constexpr int kChannelScale = 64; // grid channels hold value x 64 (0..16320)

// Blurred indicator of the interval [a, b] at x: a Gaussian of standard deviation sigma
// convolved with the interval.
double blurredInterval(double x, double a, double b, double sigma)
{
    const double k = 1.0 / (sigma * std::sqrt(2.0));
    return 0.5 * (std::erf((x - a) * k) - std::erf((x - b) * k));
}

struct Key {
    int w, h, dprMilli;
    bool operator==(const Key& o) const { return w == o.w && h == o.h && dprMilli == o.dprMilli; }
};
size_t qHash(const Key& k, size_t seed = 0)
{
    return qHashMulti(seed, k.w, k.h, k.dprMilli);
}

// The image the painter draws straight into, when pixels can be written into it directly:
// premultiplied ARGB32 or RGB32 (then *opaque), with the painter scaling by exactly dpr.
// Else null.
QImage* directTarget(QPainter& p, qreal dpr, bool* opaque)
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

} // namespace

std::shared_ptr<const GlowMasks> GlowMasks::forSize(const QSizeF& size, qreal dpr)
{
    // One entry per screen size, kept for later flashes (a few hundred kilobytes each, and
    // a desktop has only a handful of screen sizes).
    static QMutex mutex;
    static QHash<Key, std::shared_ptr<const GlowMasks>> cache;
    const Key key{int(std::lround(size.width())), int(std::lround(size.height())),
                  int(std::lround(dpr * 1000))};
    QMutexLocker lock(&mutex);
    if (auto hit = cache.value(key))
        return hit;

    auto m = std::make_shared<GlowMasks>();
    m->dpr = dpr;
    m->pixels = QSize(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr)));
    const int W = m->pixels.width(), H = m->pixels.height();
    // The glow is a smooth field (blur radius >= 30 points): linear steps between samples
    // 8 points apart stay below one step of 8-bit colour.
    m->step = dpr >= 1.5 ? 16 : 8;
    m->shift = dpr >= 1.5 ? 4 : 3;
    const int f = m->step;
    // Deep enough that the widest layer has faded to about one step of 8-bit colour.
    const double depthPoints = 200.0;
    m->band = std::min({int(std::ceil(depthPoints * dpr)), W / 2, H / 2});
    m->band = std::max(0, m->band);
    m->gridWidth = (W - 1) / f + 2;
    m->gridHeight = (H - 1) / f + 2;

    const double w = size.width(), h = size.height();
    const double cx = w / 2, cy = h / 2;
    const double outer0 = -kGlowOutset, outer1x = w + kGlowOutset, outer1y = h + kGlowOutset;
    const double inner0 = outer0 + kGlowStrokeWidth;
    const double inner1x = outer1x - kGlowStrokeWidth, inner1y = outer1y - kGlowStrokeWidth;

    const int D = m->band;
    const auto inBand = [&](int pos, int extent) {
        return pos < D + 2 * f || pos + 2 * f > extent - D;
    };
    std::array<std::vector<double>, 3> ox, ix;
    for (int i = 0; i < kGlowLayers; ++i) {
        ox[i].resize(m->gridWidth);
        ix[i].resize(m->gridWidth);
        const double sigma = glowBlurRadius(i);
        for (int c = 0; c < m->gridWidth; ++c) {
            const double x = (c * f + 0.5) / dpr;
            ox[i][c] = blurredInterval(x, outer0, outer1x, sigma);
            ix[i][c] = inner1x > inner0 ? blurredInterval(x, inner0, inner1x, sigma) : 0.0;
        }
    }
    for (int r = 0; r < m->gridHeight; ++r) {
        const int y = r * f;
        const double Y = (y + 0.5) / dpr;
        std::array<double, 3> oy, iy;
        for (int i = 0; i < kGlowLayers; ++i) {
            const double sigma = glowBlurRadius(i);
            oy[i] = blurredInterval(Y, outer0, outer1y, sigma);
            iy[i] = inner1y > inner0 ? blurredInterval(Y, inner0, inner1y, sigma) : 0.0;
        }
        auto addCells = [&](int begin, int end) {
            begin = std::max(begin, 0);
            end = std::min(end, m->gridWidth);
            if (begin >= end)
                return;
            m->spans.push_back({r, begin, end});
            for (int c = begin; c < end; ++c) {
                const double X = (c * f + 0.5) / dpr;
                double deg = std::atan2(Y - cy, X - cx) * 180.0 / M_PI;
                if (deg < 0)
                    deg += 360.0;
                m->angle.push_back(uint16_t(int(std::lround(deg / 360.0 * kAngleSteps)) % kAngleSteps));
                for (int i = 0; i < kGlowLayers; ++i) {
                    const double a = ox[i][c] * oy[i] - ix[i][c] * iy[i];
                    m->alpha.push_back(float(std::clamp(a, 0.0, 1.0)));
                }
            }
        };
        if (inBand(y, H)) {
            addCells(0, m->gridWidth);
        } else {
            int left = 0;
            while (left < m->gridWidth && inBand(left * f, W))
                ++left;
            int right = m->gridWidth;
            while (right > left && inBand((right - 1) * f, W))
                --right;
            addCells(0, left);
            addCells(right, m->gridWidth);
        }
    }
    cache.insert(key, m);
    return m;
}

QRegion GlowMasks::bandRegion(bool inner) const
{
    const int W = pixels.width(), H = pixels.height(), D = band;
    if (D <= 0)
        return {};
    QRegion region;
    const auto logical = [&](int x, int y, int w, int h) {
        const auto lo = [&](double v) { return int(inner ? std::ceil(v) : std::floor(v)); };
        const auto hi = [&](double v) { return int(inner ? std::floor(v) : std::ceil(v)); };
        const int x0 = lo(x / dpr), y0 = lo(y / dpr);
        const int x1 = hi((x + w) / dpr), y1 = hi((y + h) / dpr);
        return QRect(x0, y0, x1 - x0, y1 - y0);
    };
    region += logical(0, 0, W, D);
    region += logical(0, H - D, W, D);
    region += logical(0, D, D, H - 2 * D);
    region += logical(W - D, D, D, H - 2 * D);
    return region;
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

namespace {

// out = s + d * (1 - sa) per channel, four premultiplied pixels at a time.
inline __m128i over4(__m128i s, __m128i d)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i k255 = _mm_set1_epi16(255);
    const __m128i bias = _mm_set1_epi16(128);
    // Alpha of each source pixel in all four 16-bit lanes of that pixel.
    const auto spread = [&](__m128i v) {
        __m128i a = _mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 3, 3, 3));
        return _mm_shufflehi_epi16(a, _MM_SHUFFLE(3, 3, 3, 3));
    };
    const auto blendHalf = [&](__m128i sh, __m128i dh) {
        const __m128i inv = _mm_sub_epi16(k255, spread(sh));
        __m128i t = _mm_add_epi16(_mm_mullo_epi16(dh, inv), bias);
        t = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
        return _mm_add_epi16(sh, t);
    };
    const __m128i lo = blendHalf(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero));
    const __m128i hi = blendHalf(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero));
    return _mm_packus_epi16(lo, hi);
}

inline uint32_t over1(uint32_t s, uint32_t d)
{
    return uint32_t(_mm_cvtsi128_si32(over4(_mm_cvtsi32_si128(int(s)), _mm_cvtsi32_si128(int(d)))));
}

// Layer pixels over a black veil of alpha v: the colour stays, alpha = a + v (1 - a).
void layerOverVeil(uint32_t* out, const uint32_t* layer, int n, uint32_t v)
{
    int i = 0;
    const __m128i rgbMask = _mm_set1_epi32(0x00ffffff);
    const __m128i k255 = _mm_set1_epi32(255);
    const __m128i vv = _mm_set1_epi32(int(v));
    for (; i + 4 <= n; i += 4) {
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(layer + i));
        const __m128i a = _mm_srli_epi32(l, 24);
        __m128i t = _mm_mullo_epi16(_mm_sub_epi32(k255, a), vv); // < 65536 in the low half
        t = _mm_add_epi32(t, _mm_set1_epi32(128));
        t = _mm_srli_epi32(_mm_add_epi32(t, _mm_srli_epi32(t, 8)), 8);
        const __m128i alpha = _mm_slli_epi32(_mm_add_epi32(a, t), 24);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(_mm_and_si128(l, rgbMask), alpha));
    }
    for (; i < n; ++i) {
        const uint32_t a = layer[i] >> 24;
        uint32_t t = (255 - a) * v + 128;
        t = (t + (t >> 8)) >> 8;
        out[i] = (layer[i] & 0x00ffffffu) | ((a + t) << 24);
    }
}

} // namespace

bool EdgeGlowRenderer::composeFlash(QPainter& p, const QRegion& region, const EffectLayer* effect, double rotation,
                                    double intensity, double veilOpacity, bool onlyChanged)
{
    if (!m_masks)
        return false;
    const qreal dpr = m_masks->dpr;
    bool opaque = false;
    QImage* target = directTarget(p, dpr, &opaque);
    if (!target)
        return false;
    const QTransform t = p.deviceTransform();
    if (std::abs(t.dx()) > 1e-6 || std::abs(t.dy()) > 1e-6)
        return false;
    const int W = m_masks->pixels.width(), H = m_masks->pixels.height(), D = m_masks->band;
    const QImage* layer = effect ? &effect->image() : nullptr;
    const uint32_t layerUnder = effect ? effect->fullLayerFill() : 0;
    if (layer && (layer->format() != QImage::Format_ARGB32_Premultiplied || layer->width() < W || layer->height() < H))
        layer = nullptr;
    // Skipping needs the layer's tiles; a full-layer fill now or just before changes everything.
    onlyChanged = onlyChanged && layer && !effect->fullLayerChanged();
    update(rotation, intensity, false);
    const uint32_t veil = uint32_t(std::lround(std::clamp(veilOpacity, 0.0, 1.0) * 255));
    const uint32_t veilPixel = veil << 24;
    const std::vector<uint16_t>& overVeil = gridOverVeil(veil);
    uint32_t underOverVeil = 0;
    layerOverVeil(&underOverVeil, &layerUnder, 1, veil);
    const QRect bounds = QRect(0, 0, W, H) & target->rect();
    // The device pixels of the region, clipped to the screen and to where the painter may draw.
    QRegion device;
    for (const QRect& r : region) {
        const QRectF d = t.mapRect(QRectF(r));
        device += QRect(QPoint(int(std::floor(d.left())), int(std::floor(d.top()))),
                        QPoint(int(std::ceil(d.right())) - 1, int(std::ceil(d.bottom())) - 1));
    }
    const QRegion allowed = p.paintEngine()->systemClip();
    if (!allowed.isEmpty())
        device &= allowed;
    device &= bounds;
    std::vector<uint32_t> glowRow(size_t(std::max(W, EffectLayer::tileSize)) + 8);
    constexpr int kAhead = 6;
    const qsizetype outStride = target->bytesPerLine() / 4;
    const qsizetype layerStride = layer ? layer->bytesPerLine() / 4 : 0;
    std::vector<uint32_t> under;
    // An opaque target takes each run at full alpha while it is still in the cache.
    const auto seal = [opaque](uint32_t* o, int n) {
        if (!opaque)
            return;
        const __m128i alpha = _mm_set1_epi32(int(0xff000000u));
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            auto* q = reinterpret_cast<__m128i*>(o + i);
            _mm_storeu_si128(q, _mm_or_si128(_mm_loadu_si128(q), alpha));
        }
        for (; i < n; ++i)
            o[i] |= 0xff000000u;
    };
    for (const QRect& r : device) {
        const int x0 = r.left(), x1 = r.right() + 1;
        for (int y = r.top(); y <= r.bottom(); ++y) {
            auto* out = reinterpret_cast<uint32_t*>(target->scanLine(y));
            const uint32_t* row = layer ? reinterpret_cast<const uint32_t*>(layer->constScanLine(y)) : nullptr;
            const bool glowRowAll = y < D || y >= H - D;
            // Chunk by chunk: one layer tile at most, wholly inside or outside the glow band;
            // neighbouring tiles the effect left alone are taken together.
            for (int x = x0; x < x1;) {
                const int limit = glowRowAll ? x1 : std::min(x1, x < D ? D : x < W - D ? W - D : W);
                int end = std::min(limit, (x / EffectLayer::tileSize + 1) * EffectLayer::tileSize);
                const int n0 = end - x;
                const bool inGlow = D > 0 && (glowRowAll || x < D || x >= W - D);
                const auto touched = [&](int px) { return (row && effect->tileTouched(px, y)) || (layerUnder >> 24); };
                const bool drawn = touched(x);
                uint32_t* o = out + x;
                if (!drawn && onlyChanged) {
                    const auto same = [&](int px) { return !effect->tileChanged(px, y); };
                    if (same(x)) {
                        // Left alone in both frames: what the target holds stays.
                        while (end < limit && same(end))
                            end = std::min(limit, end + EffectLayer::tileSize);
                        x = end;
                        continue;
                    }
                }
                if (!drawn) {
                    if (y + kAhead < H)
                        _mm_prefetch(reinterpret_cast<const char*>(out + x + kAhead * outStride), _MM_HINT_T0);
                    while (!onlyChanged && end < limit && !touched(end))
                        end = std::min(limit, end + EffectLayer::tileSize);
                    const int n = end - x;
                    // Nothing of the effect here: the glow over the veil, or the veil alone.
                    if (inGlow) {
                        expandInto(reinterpret_cast<uchar*>(o), target->bytesPerLine(), n, 1, x, y, &overVeil);
                        seal(o, n);
                    } else {
                        std::fill_n(o, n, veilPixel | (opaque ? 0xff000000u : 0u));
                    }
                    x = end;
                    continue;
                }
                const bool layerHere = row && effect->tileTouched(x, y);
                if (!layerHere) {
                    // Only the full-layer fill: neighbouring tiles like this one go together.
                    while (end < limit && !(row && effect->tileTouched(end, y)))
                        end = std::min(limit, end + EffectLayer::tileSize);
                }
                const int n = layerHere ? n0 : end - x;
                const uint32_t* l = layerHere ? row + x : nullptr;
                if (y + kAhead < H) {
                    // Scattered tiles: ask for the same tile's pixels a few rows down now, so
                    // that their fetches overlap this row's work.
                    _mm_prefetch(reinterpret_cast<const char*>(l ? l + kAhead * layerStride : o + kAhead * outStride),
                                 _MM_HINT_T0);
                    if (l)
                        _mm_prefetch(reinterpret_cast<const char*>(o + kAhead * outStride), _MM_HINT_T0);
                }
                if (!layerHere) {
                    // Only the full-layer fill: one colour over the veil.
                    std::fill_n(o, n, underOverVeil);
                } else if (layerUnder >> 24) {
                    // The layer over its full-layer fill first.
                    under.resize(size_t(n));
                    const __m128i u = _mm_set1_epi32(int(layerUnder));
                    int i = 0;
                    for (; i + 4 <= n; i += 4)
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(under.data() + i),
                                         over4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l + i)), u));
                    for (; i < n; ++i)
                        under[size_t(i)] = over1(l[i], layerUnder);
                    l = under.data();
                }
                if (layerHere)
                    layerOverVeil(o, l, n, veil);
                if (inGlow) {
                    expandInto(reinterpret_cast<uchar*>(glowRow.data()), qsizetype(glowRow.size() * 4), n, 1, x, y);
                    const uint32_t* glow = glowRow.data();
                    int i = 0;
                    for (; i + 4 <= n; i += 4) {
                        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(glow + i));
                        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + i));
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), over4(g, d));
                    }
                    for (; i < n; ++i)
                        o[i] = over1(glow[i], o[i]);
                }
                seal(o, n);
                x = end;
            }
        }
    }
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
