// EffectLayer's frame and tile tracking: the pixel memory, clearing what the last frame
// drew, which 16-pixel tiles a frame touched, the regions to repaint or send, compositing.
// The shapes are drawn in EffectLayerDraw.cpp.
#include "effects/EffectLayer.h"
#include "effects/EffectLayerRaster.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

using effectlayer::packRounded;

namespace {

// Zeroed pixel memory straight from the system, its pages coming in only where something is
// drawn. On Linux in 2 MiB pages where the system allows: a full-screen layer then comes in
// with a few hundred page faults rather than thousands, and goes back whole at release.
struct PixelMemory {
    void* base = nullptr;
    std::size_t length = 0;
};

uchar* allocatePixels(std::size_t bytes, QImageCleanupFunction* cleanup, void** info)
{
#if defined(__linux__)
    constexpr std::size_t huge = std::size_t(2) << 20;
    if (bytes >= huge) {
        const std::size_t length = bytes + huge;
        void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            return nullptr;
        auto* aligned = reinterpret_cast<uchar*>((reinterpret_cast<std::uintptr_t>(base) + huge - 1) & ~(huge - 1));
        madvise(aligned, (bytes + huge - 1) & ~(huge - 1), MADV_HUGEPAGE);
        *info = new PixelMemory{base, length};
        *cleanup = [](void* p) {
            auto* m = static_cast<PixelMemory*>(p);
            munmap(m->base, m->length);
            delete m;
        };
        return aligned;
    }
#endif
    void* pixels = std::calloc(1, bytes);
    *info = pixels;
    *cleanup = std::free;
    return static_cast<uchar*>(pixels);
}

} // namespace

void EffectLayer::resize(double width, double height, double dpr)
{
    auto pixels = [](double v) {
        return std::isfinite(v) && v > 0 && v < 65536 ? int(std::ceil(v - 1e-6)) : 0;
    };
    if (!std::isfinite(dpr) || dpr <= 0)
        dpr = 1;
    const int w = pixels(width * dpr), h = pixels(height * dpr);
    m_scale = dpr;
    if (w != m_w || h != m_h || m_image.isNull()) {
        const int iw = std::max(w, 1), ih = std::max(h, 1);
        const std::size_t bytesPerLine = std::size_t(iw) * 4;
        QImageCleanupFunction cleanup = nullptr;
        void* info = nullptr;
        uchar* pixels = allocatePixels(std::size_t(ih) * bytesPerLine, &cleanup, &info);
        m_image = pixels ? QImage(pixels, iw, ih, qsizetype(bytesPerLine), QImage::Format_ARGB32_Premultiplied,
                                  cleanup, info)
                         : QImage();
        if (m_image.isNull()) { // out of memory: draw nothing rather than fail
            m_w = m_h = m_tilesX = m_tilesY = 0;
            m_bits = nullptr;
            m_dirty.clear();
            return;
        }
        m_w = w;
        m_h = h;
        m_bits = reinterpret_cast<std::uint32_t*>(m_image.bits());
        m_stride = int(m_image.bytesPerLine() / 4);
        m_tilesX = (w + tileSize - 1) / tileSize;
        m_tilesY = (h + tileSize - 1) / tileSize;
        m_dirty.assign(std::size_t(m_tilesX * m_tilesY), 0);
        m_previous = m_dirty;
        m_previousFull = false;
        m_globalAdd = {};
    }
    // Same size: the last frame stays as it was, its full-layer fill included, so that the
    // next frame knows to repaint everything when that fill ends.
}

void EffectLayer::beginFrame()
{
    m_previous = m_dirty;
    m_previousFull = (globalAddPixel() >> 24) != 0;
    for (int ty = 0; ty < m_tilesY; ++ty) {
        int tx = 0;
        while (tx < m_tilesX) {
            if (!m_dirty[std::size_t(ty * m_tilesX + tx)]) {
                ++tx;
                continue;
            }
            int end = tx;
            while (end < m_tilesX && m_dirty[std::size_t(ty * m_tilesX + end)])
                m_dirty[std::size_t(ty * m_tilesX + end++)] = 0;
            const int x0 = tx * tileSize, x1 = std::min(m_w, end * tileSize);
            const int y0 = ty * tileSize, y1 = std::min(m_h, (ty + 1) * tileSize);
            for (int y = y0; y < y1; ++y)
                std::memset(m_bits + std::size_t(y) * std::size_t(m_stride) + x0, 0, std::size_t(x1 - x0) * 4);
            tx = end;
        }
    }
    m_globalAdd = {};
    m_opacity = 1;
    m_blend = EffectBlendMode::plusLighter;
}

std::uint32_t EffectLayer::globalAddPixel() const
{
    return packRounded(m_globalAdd[0], m_globalAdd[1], m_globalAdd[2], m_globalAdd[3]);
}

// Per tile row the span from its first to its last touched tile (and, withPrevious, the
// tiles the previous frame touched); rows with the same span merge into one band, handed
// to band(x0, y0, x1, y1) in layer pixels, clamped to the layer.
template <typename Band>
void EffectLayer::forEachBand(bool withPrevious, Band&& band) const
{
    const auto touched = [&](int ty, int tx) {
        const std::size_t i = std::size_t(ty * m_tilesX + tx);
        return m_dirty[i] || (withPrevious && m_previous[i]);
    };
    const auto spanOf = [&](int ty) {
        int first = -1, last = -1;
        for (int tx = 0; tx < m_tilesX; ++tx)
            if (touched(ty, tx)) {
                if (first < 0)
                    first = tx;
                last = tx;
            }
        return std::pair(first, last);
    };
    int ty = 0;
    while (ty < m_tilesY) {
        const auto span = spanOf(ty);
        int end = ty + 1;
        while (end < m_tilesY && spanOf(end) == span)
            ++end;
        if (span.first >= 0)
            band(span.first * tileSize, ty * tileSize, std::min(m_w, (span.second + 1) * tileSize),
                 std::min(m_h, end * tileSize));
        ty = end;
    }
}

void EffectLayer::composite(QPainter& painter) const
{
    if (m_w == 0 || m_h == 0)
        return;
    const std::uint32_t add = globalAddPixel();
    painter.save();
    painter.scale(1 / m_scale, 1 / m_scale);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // The whole-layer additive fills (screen flashes) go down first as one solid fill; the
    // particles then go over them. Where no particle is this is exactly the additive sum;
    // under a particle the flash's share (at most its own opacity) is covered.
    if ((add >> 24) != 0)
        painter.fillRect(QRect(0, 0, m_w, m_h), QColor::fromRgba(qUnpremultiply(add)));
    // One blit a band; transparent pixels inside a span cost the painter little.
    forEachBand(false, [&](int x0, int y0, int x1, int y1) {
        // A header over the span's pixels: a whole image takes the painter's plain blit.
        const QImage run(reinterpret_cast<const uchar*>(m_bits + std::size_t(y0) * std::size_t(m_stride) + x0),
                         x1 - x0, y1 - y0, qsizetype(m_stride) * 4, QImage::Format_ARGB32_Premultiplied);
        painter.drawImage(QPoint(x0, y0), run);
    });
    painter.restore();
}

QRect EffectLayer::pointsRect(int x0, int y0, int x1, int y1) const
{
    const int l = int(std::floor(x0 / m_scale)), t = int(std::floor(y0 / m_scale));
    const int r = int(std::ceil(x1 / m_scale)), b = int(std::ceil(y1 / m_scale));
    return QRect(l, t, r - l, b - t);
}

QRegion EffectLayer::rowSpans(bool withPrevious) const
{
    QRegion region;
    forEachBand(withPrevious, [&](int x0, int y0, int x1, int y1) { region += pointsRect(x0, y0, x1, y1); });
    return region;
}

QRegion EffectLayer::touchedRegion() const
{
    if (m_w == 0 || m_h == 0)
        return {};
    if ((globalAddPixel() >> 24) != 0)
        return pointsRect(0, 0, m_w, m_h);
    return rowSpans(false);
}

QRegion EffectLayer::changedRegion() const
{
    if (m_w == 0 || m_h == 0)
        return {};
    if ((globalAddPixel() >> 24) != 0 || m_previousFull)
        return pointsRect(0, 0, m_w, m_h);
    return rowSpans(true);
}

QRegion EffectLayer::changedRuns(int bandTiles, int gapTiles) const
{
    if (m_w == 0 || m_h == 0)
        return {};
    if (fullLayerChanged())
        return pointsRect(0, 0, m_w, m_h);
    bandTiles = std::max(1, bandTiles);
    QRegion region;
    std::vector<std::uint8_t> column(static_cast<std::size_t>(m_tilesX));
    for (int ty0 = 0; ty0 < m_tilesY; ty0 += bandTiles) {
        const int ty1 = std::min(m_tilesY, ty0 + bandTiles);
        std::fill(column.begin(), column.end(), 0);
        for (int ty = ty0; ty < ty1; ++ty)
            for (int tx = 0; tx < m_tilesX; ++tx) {
                const std::size_t i = std::size_t(ty * m_tilesX + tx);
                column[std::size_t(tx)] |= m_dirty[i] | m_previous[i];
            }
        int tx = 0;
        while (tx < m_tilesX) {
            if (!column[std::size_t(tx)]) {
                ++tx;
                continue;
            }
            int end = tx + 1, last = tx;
            while (end < m_tilesX && end - last <= gapTiles) {
                if (column[std::size_t(end)])
                    last = end;
                ++end;
            }
            region += pointsRect(tx * tileSize, ty0 * tileSize, std::min(m_w, (last + 1) * tileSize),
                                 std::min(m_h, ty1 * tileSize));
            tx = last + 1;
        }
    }
    return region;
}

QImage EffectLayer::flattened() const
{
    QImage out = m_image.copy(0, 0, m_w, m_h);
    const std::uint32_t add = globalAddPixel();
    if ((add >> 24) != 0) {
        QImage under(out.size(), QImage::Format_ARGB32_Premultiplied);
        under.fill(QColor::fromRgba(qUnpremultiply(add)));
        QPainter p(&under);
        p.drawImage(0, 0, out);
        p.end();
        return under;
    }
    return out;
}

void EffectLayer::markTiles(int x0, int y0, int x1, int y1)
{
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, m_w - 1);
    y1 = std::min(y1, m_h - 1);
    if (x1 < x0 || y1 < y0)
        return;
    for (int ty = y0 >> tileShift; ty <= y1 >> tileShift; ++ty)
        for (int tx = x0 >> tileShift; tx <= x1 >> tileShift; ++tx)
            m_dirty[std::size_t(ty * m_tilesX + tx)] = 1;
}
