// The whole edge flash beneath its text in one pass over the target: the veil, the effect
// layer over it and the glow over both, written tile by tile (see EdgeGlowRenderer::composeFlash).
#include "arrival/EdgeGlow.h"

#include "arrival/EdgeGlowInternal.h"
#include "effects/EffectLayer.h"

#include <QPaintEngine>
#include <QPainter>

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace edgeflash {

using glow::directTarget;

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

} // namespace edgeflash
