// EffectLayer's drawing: the shapes the effects draw (discs, lines, rectangles, ellipses,
// hearts) rasterized into the layer with coverage, additively or source-over, each marking
// the tiles it touched.
#include "effects/EffectLayer.h"
#include "effects/EffectLayerRaster.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using effectlayer::discSprites;
using effectlayer::heartMasks;
using effectlayer::packRounded;

namespace {

constexpr float kPi = 3.14159265358979f;

// Adds each of the four 8-bit channels of d and s on its own and caps it at 255, so a carry never
// spills into the next channel. For example, 0xF0 + 0x20 gives 0xFF in that byte.
inline std::uint32_t addSaturate(std::uint32_t d, std::uint32_t s)
{
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const std::uint32_t v = ((d >> shift) & 0xff) + ((s >> shift) & 0xff);
        out |= std::min<std::uint32_t>(v, 255) << shift;
    }
    return out;
}

// Adds the constant pixel add to n pixels, saturating per channel.
inline void addRun(std::uint32_t* p, int n, std::uint32_t add)
{
    int i = 0;
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi32(int(add));
    // Four pixels at a time with a per-byte saturating add, which gives the same result as
    // addSaturate per channel. The scalar loop below finishes the last n mod 4 pixels, or all of
    // them without SSE2.
    for (; i + 4 <= n; i += 4) {
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_adds_epu8(d, v));
    }
#endif
    for (; i < n; ++i)
        p[i] = addSaturate(p[i], add);
}

// Geometry the rasterizer accepts: finite and within a million points of the origin
// (far beyond any screen), so pixel indices stay well inside int.
inline bool sane(std::initializer_list<double> values)
{
    for (double v : values)
        if (!std::isfinite(v) || std::abs(v) > 1e6)
            return false;
    return true;
}

// Adds src * coverage (premultiplied b, g, r, a in 0..255) to one pixel, saturating.
inline void addPixel(std::uint32_t* p, const float* src, float coverage)
{
#if defined(__SSE2__)
    // Scales the four float channels by coverage and converts them to integers. It then narrows 32
    // to 16 to 8 bits with saturation, so a channel above 255 becomes 255 and a negative one
    // becomes 0 before the saturating byte add.
    const __m128 v = _mm_mul_ps(_mm_loadu_ps(src), _mm_set1_ps(coverage));
    __m128i i = _mm_cvtps_epi32(v);
    i = _mm_packs_epi32(i, i);
    i = _mm_packus_epi16(i, i);
    *p = std::uint32_t(_mm_cvtsi128_si32(_mm_adds_epu8(_mm_cvtsi32_si128(int(*p)), i)));
#else
    *p = addSaturate(*p, packRounded(src[0] * coverage, src[1] * coverage, src[2] * coverage, src[3] * coverage));
#endif
}

// Source-over of src * coverage onto one pixel.
inline void overPixel(std::uint32_t* p, const float* src, float coverage)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128 sv = _mm_mul_ps(_mm_loadu_ps(src), _mm_set1_ps(coverage));
    // Widens the destination's four bytes to floats. The result is src * coverage + dst * (1 -
    // srcAlpha * coverage / 255), packed back with clamping to 0..255.
    const __m128 d = _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(*p)), zero), zero));
    const __m128 out = _mm_add_ps(sv, _mm_mul_ps(d, _mm_set1_ps(1.f - src[3] * coverage / 255.f)));
    __m128i i = _mm_cvtps_epi32(out);
    i = _mm_packs_epi32(i, i);
    *p = std::uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(i, i)));
#else
    const std::uint32_t v = *p;
    const float k = 1.f - src[3] * coverage / 255.f;
    *p = packRounded(src[0] * coverage + float(v & 0xff) * k, src[1] * coverage + float((v >> 8) & 0xff) * k,
                     src[2] * coverage + float((v >> 16) & 0xff) * k, src[3] * coverage + float(v >> 24) * k);
#endif
}

} // namespace

EffectLayer::Src EffectLayer::source(const EffectColor& c) const
{
    // Opacity is clamped to [0, 1] and scaled to 255, and each colour channel is clamped and
    // multiplied by it, so the source comes out premultiplied. For example, r = 0.5 at opacity 0.8
    // gives 102 with alpha 204.
    const float o = float(std::clamp(m_opacity, 0.0, 1.0)) * 255.f;
    auto ch = [o](double v) { return float(std::clamp(v, 0.0, 1.0)) * o; };
    return Src{{ch(c.b), ch(c.g), ch(c.r), o}};
}

inline void EffectLayer::plot(int x, int y, const Src& s, float coverage)
{
    // The unsigned casts turn negative coordinates into huge values, so one test rejects both
    // sides. The negated comparison also drops NaN coverage.
    if (unsigned(x) >= unsigned(m_w) || unsigned(y) >= unsigned(m_h) || !(coverage > 0))
        return;
    std::uint32_t* d = m_bits + std::size_t(y) * std::size_t(m_stride) + std::size_t(x);
    if (m_blend == EffectBlendMode::plusLighter) {
        addPixel(d, s.v, coverage);
    } else {
        const std::uint32_t v = *d;
        const float k = 1.f - s.a() * coverage / 255.f;
        *d = packRounded(s.b() * coverage + float(v & 0xff) * k, s.g() * coverage + float((v >> 8) & 0xff) * k,
                         s.r() * coverage + float((v >> 16) & 0xff) * k, s.a() * coverage + float(v >> 24) * k);
    }
}

void EffectLayer::span(int y, int x0, int x1, const Src& s)
{
    x0 = std::max(x0, 0);
    x1 = std::min(x1, m_w);
    // The run is clipped to the layer first; a row off the layer or an empty run draws nothing.
    if (y < 0 || y >= m_h || x1 <= x0)
        return;
    if (m_blend == EffectBlendMode::plusLighter) {
        // Every pixel of the run takes the same full-coverage source, so it is packed once and
        // added as a constant run.
        addRun(m_bits + std::size_t(y) * std::size_t(m_stride) + x0, x1 - x0, packRounded(s.b(), s.g(), s.r(), s.a()));
    } else {
        for (int x = x0; x < x1; ++x)
            plot(x, y, s, 1.f);
    }
}

void EffectLayer::fillCircle(double x, double y, double diameter, const EffectColor& c)
{
    // Nothing is drawn for zero or NaN opacity or size, an unallocated layer, or geometry that
    // sane() refuses. The negated comparisons reject NaN as well as zero.
    if (!(m_opacity > 0) || !(diameter > 0) || m_w == 0 || !sane({x, y, diameter}))
        return;
    const float cx = float(x * m_scale), cy = float(y * m_scale), r = float(diameter * m_scale / 2);
    // Culls discs whose box, widened by one pixel for the antialiased edge, lies wholly outside
    // the layer.
    if (cx + r + 1 < 0 || cy + r + 1 < 0 || cx - r - 1 > m_w || cy - r - 1 > m_h)
        return;
    const Src s = source(c);
    if (r < 0.75f) {
        // Smaller than a pixel: spread its area over the four nearest pixels.
        const float area = kPi * r * r;
        // Pixel centres sit at +0.5, so subtracting 0.5 gives bilinear weights. A disc at cx =
        // 10.75 gives ix = 10 and tx = 0.25, so pixel 10 gets three quarters of the area and pixel
        // 11 a quarter.
        const float fx = cx - 0.5f, fy = cy - 0.5f;
        const int ix = int(std::floor(fx)), iy = int(std::floor(fy));
        const float tx = fx - float(ix), ty = fy - float(iy);
        plot(ix, iy, s, area * (1 - tx) * (1 - ty));
        plot(ix + 1, iy, s, area * tx * (1 - ty));
        plot(ix, iy + 1, s, area * (1 - tx) * ty);
        plot(ix + 1, iy + 1, s, area * tx * ty);
        // markTiles clamps the 2x2 box, so plots that fell off the layer mark nothing.
        markTiles(ix, iy, ix + 1, iy + 1);
        return;
    }
    if (r <= 12.f && m_blend == EffectBlendMode::plusLighter) {
        // Small disc: a cached coverage sprite at the nearest quarter-pixel offset.
        int ix = int(std::floor(cx)), iy = int(std::floor(cy));
        // The fractional offset rounds to quarters. A fraction of 0.9 rounds to 4, which is
        // carried into the next whole pixel as offset 0, so qx and qy stay in 0..3.
        int qx = int(std::lround((cx - float(ix)) * 4)), qy = int(std::lround((cy - float(iy)) * 4));
        if (qx == 4) {
            qx = 0;
            ++ix;
        }
        if (qy == 4) {
            qy = 0;
            ++iy;
        }
        // The radius is passed in sixteenths of a pixel, so r = 5.3 becomes 85. The sprite is 2 *
        // radius pixels square and starts radius pixels up and left of (ix, iy).
        const auto& sp = discSprites().get(int(std::lround(r * 16)), qx, qy);
        const int n = 2 * sp.radius;
        const int sx0 = ix - sp.radius, sy0 = iy - sp.radius;
        // i0..i1 and j0..j1 are the sprite columns and rows that fall inside the layer. A sprite
        // wholly clipped away returns without marking tiles.
        const int i0 = std::max(0, -sx0), i1 = std::min(n, m_w - sx0);
        const int j0 = std::max(0, -sy0), j1 = std::min(n, m_h - sy0);
        if (i0 >= i1 || j0 >= j1)
            return;
        // The channels are divided by 255 so that a coverage byte of 255 adds the full source and
        // smaller bytes add their share.
        const float unit[4] = {s.b() / 255.f, s.g() / 255.f, s.r() / 255.f, s.a() / 255.f};
        for (int j = j0; j < j1; ++j) {
            const std::uint8_t* cov = sp.cov.data() + std::size_t(j * n);
            std::uint32_t* p = m_bits + std::size_t(sy0 + j) * std::size_t(m_stride) + std::size_t(sx0);
            for (int i = i0; i < i1; ++i)
                if (cov[i])
                    addPixel(p + i, unit, float(cov[i]));
        }
        // Marks only the clipped box the sprite actually wrote.
        markTiles(sx0 + i0, sy0 + j0, sx0 + i1 - 1, sy0 + j1 - 1);
        return;
    }
    // General case: pixels within r + 0.5 of the centre get some coverage, and those within r -
    // 0.5 get all of it, so ro and ri bound the antialiased ring.
    const float ro = r + 0.5f, ri = r - 0.5f;
    const int y0 = std::max(0, int(std::floor(cy - ro))), y1 = std::min(m_h - 1, int(std::floor(cy + ro)));
    for (int j = y0; j <= y1; ++j) {
        const float dy = float(j) + 0.5f - cy, dy2 = dy * dy;
        if (dy2 >= ro * ro)
            continue;
        const float xo = std::sqrt(ro * ro - dy2);
        const int xa = std::max(0, int(std::floor(cx - xo))), xb = std::min(m_w - 1, int(std::floor(cx + xo)));
        // This starts empty (ia > ib). When the row misses the inner circle, every pixel from xa
        // to xb goes through edge().
        int ia = xb + 1, ib = xb; // full-coverage pixels [ia, ib]
        if (ri > 0 && dy2 < ri * ri) {
            const float xi = std::sqrt(ri * ri - dy2);
            // Pixels whose centres lie inside the inner circle's chord on this row are fully
            // covered and go through span.
            ia = std::max(xa, int(std::ceil(cx - xi - 0.5f)));
            ib = std::min(xb, int(std::floor(cx + xi - 0.5f)));
        }
        auto edge = [&](int i) {
            const float dx = float(i) + 0.5f - cx;
            // Coverage is approximated as r + 0.5 minus the centre distance, clamped to [0, 1]. A
            // pixel centre exactly r away is half covered.
            plot(i, j, s, std::clamp(r + 0.5f - std::sqrt(dx * dx + dy2), 0.f, 1.f));
        };
        if (ia <= ib) {
            for (int i = xa; i < ia; ++i)
                edge(i);
            span(j, ia, ib + 1, s);
            for (int i = ib + 1; i <= xb; ++i)
                edge(i);
        } else {
            for (int i = xa; i <= xb; ++i)
                edge(i);
        }
    }
    // The x range is unclamped here because markTiles clips it to the layer.
    markTiles(int(std::floor(cx - ro)), y0, int(std::floor(cx + ro)), y1);
}

void EffectLayer::strokeLine(double x0, double y0, double x1, double y1, double width, const EffectColor& c)
{
    if (!(m_opacity > 0) || !(width > 0) || m_w == 0 || !sane({x0, y0, x1, y1, width}))
        return;
    float X0 = float(x0 * m_scale), Y0 = float(y0 * m_scale), X1 = float(x1 * m_scale), Y1 = float(y1 * m_scale);
    const float len = std::hypot(X1 - X0, Y1 - Y0);
    // A zero-length or NaN-length segment draws nothing.
    if (!(len > 1e-6f))
        return;
    const float hw = float(width * m_scale / 2);
    const Src s = source(c);
    // Walk the major axis one pixel row (or column) at a time; across it the band is a
    // box of the slanted half width, clipped at the butt ends along the major axis.
    const bool vertical = std::abs(Y1 - Y0) >= std::abs(X1 - X0);
    // Swapping makes the walk always run along Y. For a mostly horizontal line, X and Y trade
    // places, and majorStep and minorStep below swap the pixel addressing back.
    if (!vertical) {
        std::swap(X0, Y0);
        std::swap(X1, Y1);
    }
    // Orders the ends so the major coordinate increases from Y0 to Y1, which the row range and
    // slope rely on.
    if (Y1 < Y0) {
        std::swap(X0, X1);
        std::swap(Y0, Y1);
    }
    const int majorSize = vertical ? m_h : m_w;
    const int minorSize = vertical ? m_w : m_h;
    const float slope = (X1 - X0) / (Y1 - Y0);
    // The half width is measured along the minor axis: the perpendicular half width stretched by
    // len over the major extent. A 45-degree line of width 2 gets hwm of about 1.41.
    const float hwm = hw * len / (Y1 - Y0);
    float lo = std::max(Y0, 0.f), hi = std::min(Y1, float(majorSize));
    // Only the rows where the band crosses the layer.
    if (std::abs(slope) > 1e-6f) {
        // The major positions where the band's centre line comes within hwm + 1 of the minor
        // range. The range is intersected with [lo, hi] so off-layer rows are skipped.
        float ya = Y0 + (-hwm - 1 - X0) / slope, yb = Y0 + (float(minorSize) + hwm + 1 - X0) / slope;
        if (ya > yb)
            std::swap(ya, yb);
        lo = std::max(lo, ya);
        hi = std::min(hi, yb);
    } else if (X0 + hwm < 0 || X0 - hwm > float(minorSize)) {
        return;
    }
    if (!(hi > lo))
        return;
    const int j0 = int(std::floor(lo)), j1 = std::min(majorSize - 1, int(std::ceil(hi)) - 1);
    const bool additive = m_blend == EffectBlendMode::plusLighter;
    const std::size_t majorStep = vertical ? std::size_t(m_stride) : 1;
    const std::size_t minorStep = vertical ? 1 : std::size_t(m_stride);
    for (int j = j0; j <= j1; ++j) {
        // Clipping each row to the segment's ends gives butt caps, and fy is the fraction of the
        // row inside the segment.
        const float top = std::max(float(j), Y0), bot = std::min(float(j + 1), Y1);
        const float fy = bot - top;
        if (!(fy > 0))
            continue;
        // The band's centre is taken at the middle of the clipped row.
        const float xc = X0 + slope * ((top + bot) * 0.5f - Y0);
        const float left = xc - hwm, right = xc + hwm;
        const int ia = std::max(0, int(std::floor(left))), ib = std::min(minorSize - 1, int(std::floor(right)));
        if (additive) {
#if defined(__SSE2__)
            // Rows are a whole scanline apart: fetch the band's pixels a few rows ahead.
            constexpr int ahead = 8;
            if (j + ahead <= j1) {
                const int ahx = std::clamp(int(xc + slope * ahead), 0, minorSize - 1);
                _mm_prefetch(reinterpret_cast<const char*>(m_bits + std::size_t(j + ahead) * majorStep
                                                           + std::size_t(ahx) * minorStep),
                             _MM_HINT_T0);
            }
#endif
            std::uint32_t* p = m_bits + std::size_t(j) * majorStep + std::size_t(ia) * minorStep;
            for (int i = ia; i <= ib; ++i, p += minorStep) {
                // Coverage is the pixel's overlap with [left, right] times fy, capped at 1.
                const float cov = (std::min(float(i + 1), right) - std::max(float(i), left)) * fy;
                if (cov > 0)
                    addPixel(p, s.v, std::min(cov, 1.f));
            }
        } else {
            for (int i = ia; i <= ib; ++i) {
                const float cov = std::min((std::min(float(i + 1), right) - std::max(float(i), left)) * fy, 1.f);
                if (vertical)
                    plot(i, j, s, cov);
                else
                    plot(j, i, s, cov);
            }
        }
        if (ia <= ib) {
            if (vertical) {
                markTile(ia, j);
                markTile(ib, j);
            } else {
                markTile(j, ia);
                markTile(j, ib);
            }
        }
    }
}

void EffectLayer::fillRect(double x, double y, double w, double h, const EffectColor& c)
{
    if (!(m_opacity > 0) || !(w > 0) || !(h > 0) || m_w == 0 || !sane({x, y, w, h}))
        return;
    const double X0 = x * m_scale, Y0 = y * m_scale, X1 = (x + w) * m_scale, Y1 = (y + h) * m_scale;
    const Src s = source(c);
    // A plus-lighter rectangle covering the whole layer is not rasterized. Its premultiplied
    // source is summed into m_globalAdd, which composite lays down as one fill under the particles
    // and beginFrame resets.
    if (m_blend == EffectBlendMode::plusLighter && X0 <= 0 && Y0 <= 0 && X1 >= m_w && Y1 >= m_h) {
        m_globalAdd[0] += s.b();
        m_globalAdd[1] += s.g();
        m_globalAdd[2] += s.r();
        m_globalAdd[3] += s.a();
        return;
    }
    // These are the pixel rows and columns the rectangle overlaps. Edge pixels get the fractional
    // coverage fx * fy, so a rectangle starting at x = 0.5 covers pixel 0 by half.
    const int ja = std::max(0, int(std::floor(Y0))), jb = std::min(m_h - 1, int(std::ceil(Y1)) - 1);
    const int ia = std::max(0, int(std::floor(X0))), ib = std::min(m_w - 1, int(std::ceil(X1)) - 1);
    for (int j = ja; j <= jb; ++j) {
        const float fy = float(std::min(double(j + 1), Y1) - std::max(double(j), Y0));
        for (int i = ia; i <= ib; ++i) {
            const float fx = float(std::min(double(i + 1), X1) - std::max(double(i), X0));
            plot(i, j, s, fx * fy);
        }
    }
    markTiles(ia, ja, ib, jb);
}

void EffectLayer::fillRotatedEllipse(double cx, double cy, double w, double h, double angle, const EffectColor& c)
{
    if (!(m_opacity > 0) || !(w > 0) || !(h > 0) || m_w == 0 || !sane({cx, cy, w, h, angle}))
        return;
    const float px = float(cx * m_scale), py = float(cy * m_scale);
    const float a = float(w * m_scale / 2), b = float(h * m_scale / 2);
    // ext is the larger semi-axis plus one pixel, enough for any rotation and the antialiased
    // edge.
    const float ext = std::max(a, b) + 1;
    if (px + ext < 0 || py + ext < 0 || px - ext > m_w || py - ext > m_h)
        return;
    const float cs = float(std::cos(angle)), sn = float(std::sin(angle));
    const Src s = source(c);
    const int x0 = std::max(0, int(std::floor(px - ext))), x1 = std::min(m_w - 1, int(std::floor(px + ext)));
    const int y0 = std::max(0, int(std::floor(py - ext))), y1 = std::min(m_h - 1, int(std::floor(py + ext)));
    const float ia2 = 1 / (a * a), ib2 = 1 / (b * b);
    for (int j = y0; j <= y1; ++j) {
        const float dy = float(j) + 0.5f - py;
        for (int i = x0; i <= x1; ++i) {
            const float dx = float(i) + 0.5f - px;
            // Rotates the pixel's offset from the centre into the ellipse's own axes.
            const float u = dx * cs + dy * sn, v = -dx * sn + dy * cs;
            // f is the implicit ellipse value, zero on the outline and negative inside. Dividing
            // it by its gradient length approximates a signed distance in pixels, and coverage is
            // 0.5 minus that, so a centre on the outline gets half.
            const float f = u * u * ia2 + v * v * ib2 - 1;
            const float gu = 2 * u * ia2, gv = 2 * v * ib2;
            const float g = std::sqrt(gu * gu + gv * gv);
            // At the exact centre the gradient vanishes, and -ext there gives full coverage.
            const float sd = g > 1e-6f ? f / g : -ext;
            plot(i, j, s, std::clamp(0.5f - sd, 0.f, 1.f));
        }
    }
    markTiles(x0, y0, x1, y1);
}

void EffectLayer::drawHeart(double cx, double cy, double size, double angle, const EffectColor& c)
{
    if (!(m_opacity > 0) || !(size > 0) || m_w == 0 || !sane({cx, cy, size, angle}))
        return;
    const float S = float(size * m_scale);
    const float px = float(cx * m_scale), py = float(cy * m_scale);
    const float cs = float(std::cos(angle)), sn = float(std::sin(angle));
    // Half the extent of an S-sided square rotated by angle, plus one pixel, bounds the heart.
    const float ext = S / 2 * (std::abs(cs) + std::abs(sn)) + 1;
    if (px + ext < 0 || py + ext < 0 || px - ext > m_w || py - ext > m_h)
        return;
    const QImage& mask = heartMasks().forSize(S);
    // The mask has one padding pixel on each side, so M is the heart's own size in mask pixels and
    // k the mask pixels per device pixel.
    const int M = mask.width() - 2;
    const float k = float(M) / S;
    const Src s = source(c);
    const bool additive = m_blend == EffectBlendMode::plusLighter;
    const uchar* mbits = mask.constBits();
    const std::size_t mstride = std::size_t(mask.bytesPerLine());
    const int y0 = std::max(0, int(std::floor(py - ext))), y1 = std::min(m_h - 1, int(std::floor(py + ext)));
    // Mask coordinates u, v are linear in the pixel column: u = au * dx + bu, v = av * dx + bv.
    const float au = cs * k, av = -sn * k;
    // Maps the layer point (px, py) onto the mask's centre, in mask coordinates before padding.
    const float centre = float(M) / 2 - 0.5f;
    for (int j = y0; j <= y1; ++j) {
        const float dy = float(j) + 0.5f - py;
        const float bu = dy * sn * k + centre, bv = dy * cs * k + centre;
        // Columns whose sample lies within the padded mask: -1 < u, v < M.
        float lo = -px - 1, hi = float(m_w) - px + 1;
        // Narrows [lo, hi] to the dx where a * dx + b lies within (-1, M). When a is near zero,
        // the row is either wholly in or wholly out, and out collapses the range.
        auto clip = [&](float a, float b) {
            if (std::abs(a) < 1e-7f) {
                if (b <= -1 || b >= float(M))
                    hi = lo - 1;
                return;
            }
            float t0 = (-1 - b) / a, t1 = (float(M) - b) / a;
            if (t0 > t1)
                std::swap(t0, t1);
            lo = std::max(lo, t0);
            hi = std::min(hi, t1);
        };
        clip(au, bu);
        clip(av, bv);
        if (!(hi > lo))
            continue;
        // Converts the dx range to pixel columns, using dx = i + 0.5 - px, and clips them to the
        // layer.
        const int i0 = std::max(0, int(std::ceil(lo + px - 0.5f))), i1 = std::min(m_w - 1, int(std::floor(hi + px - 0.5f)));
        if (i1 < i0)
            continue;
        float dx = float(i0) + 0.5f - px;
        float u = au * dx + bu, v = av * dx + bv;
        std::uint32_t* p = m_bits + std::size_t(j) * std::size_t(m_stride) + std::size_t(i0);
        for (int i = i0; i <= i1; ++i, ++p, u += au, v += av) {
            const float su = u + 1, sv = v + 1; // into the padding
            // Keeps the 2x2 bilinear read at (iu, iv) and (iu + 1, iv + 1) inside the padded mask.
            if (su < 0 || sv < 0 || su >= float(M + 1) || sv >= float(M + 1))
                continue;
            const int iu = int(su), iv = int(sv);
            const float fu = su - float(iu), fv = sv - float(iv);
            const uchar* m0 = mbits + std::size_t(iv) * mstride + std::size_t(iu);
            const uchar* m1 = m0 + mstride;
            // Bilinear sample of the mask at (su, sv), in mask levels 0..255.
            const float m = (float(m0[0]) * (1 - fu) + float(m0[1]) * fu) * (1 - fv)
                            + (float(m1[0]) * (1 - fu) + float(m1[1]) * fu) * fv;
            // Samples of half a level or less are skipped, which also skips reads that land only
            // in the zero padding.
            if (m <= 0.5f)
                continue;
            if (additive)
                addPixel(p, s.v, m / 255.f);
            else
                overPixel(p, s.v, m / 255.f);
        }
    }
    // Marks the full bounding box, clamped by markTiles, including columns the mask left empty.
    markTiles(int(std::floor(px - ext)), y0, int(std::floor(px + ext)), y1);
}
