/*
 * Computes the ripple's per-pixel remap on the CPU and the buffered paint path that feeds it.
 * displacementAt gives the damped wave value at a distance, samplePoint applies it to one point,
 * and apply turns it into a table indexed by whole device pixels of distance, then copies each
 * source row and remaps only pixels in the ring where the wave is still visible.
 * paintThroughRipple keeps an unrippled copy of the frame in RippleBuffers, repaints only its
 * stale region, runs apply into a second image and draws that with Source composition. While the
 * modifier is disabled it marks the buffers invalid, so the next rippled frame repaints
 * everything.
 */
#include "effects/RippleEffect.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

double RippleModifier::displacementAt(double distance) const
{
    if (!isEnabled())
        return 0;
    // Time since the front passed this distance: at elapsed 0.1 s, speed 2000 and distance 150,
    // since is 0.025 s and the result is 12 sin(0.375) e^-0.2, about 3.6.
    const double since = elapsedTime - distance / speed;
    if (since <= 0)
        return 0;
    return amplitude * std::sin(frequency * since) * std::exp(-decay * since);
}

QPointF RippleModifier::samplePoint(QPointF p) const
{
    const QPointF v = p - origin;
    const double r = std::hypot(v.x(), v.y());
    // At the origin there is no direction to move along, and returning early avoids dividing by
    // zero.
    if (r <= 0)
        return p;
    // v / r is the unit direction away from the origin, so a positive displacement samples farther
    // out.
    return p + v * (displacementAt(r) / r);
}

bool RippleModifier::apply(const QImage& source, QImage& target) const
{
    if (!isEnabled() || source.isNull())
        return false;
    // Premultiplied ARGB32 makes every pixel one uint32 that can be copied whole.
    QImage src = source.format() == QImage::Format_ARGB32_Premultiplied
                     ? source
                     : source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The target is only reallocated on a size or format mismatch, so repeated calls reuse it.
    if (target.size() != src.size() || target.format() != QImage::Format_ARGB32_Premultiplied)
        target = QImage(src.size(), QImage::Format_ARGB32_Premultiplied);
    target.setDevicePixelRatio(src.devicePixelRatio());
    const double dpr = src.devicePixelRatio() > 0 ? src.devicePixelRatio() : 1.0;
    const int W = src.width(), H = src.height();
    // The wave has died below half a device pixel this long after the front passed.
    const double settle = std::log(std::max(1.0, 2.0 * amplitude * dpr)) / decay;
    // outer is the front's radius and inner where it was settle seconds ago; amplitude 12 at dpr 2
    // gives settle = ln 48 / 8, about 0.48 s, so at elapsed 1 s the ring spans roughly 2080 to
    // 4000 device pixels.
    const double outer = speed * elapsedTime * dpr;                              // device pixels
    const double inner = std::max(0.0, speed * (elapsedTime - settle) * dpr);
    // Displacement by whole device pixels of distance from the origin.
    const int tableSize = int(std::ceil(outer)) + 2;
    // displacementAt works in points, so entry k asks at k / dpr and scales the result by dpr;
    // distances past the table read as 0 because the front has not reached them.
    std::vector<float> table(size_t(std::max(0, tableSize)));
    for (int k = 0; k < tableSize; ++k)
        table[size_t(k)] = float(displacementAt(k / dpr) * dpr);
    const double ox = origin.x() * dpr, oy = origin.y() * dpr;
    // Stride counts 32-bit pixels, since a row can hold more bytes than width x 4.
    const qsizetype stride = src.bytesPerLine() / 4;
    const auto* in = reinterpret_cast<const uint32_t*>(src.constBits());
    for (int y = 0; y < H; ++y) {
        const auto* s = in + y * stride;
        auto* o = reinterpret_cast<uint32_t*>(target.scanLine(y));
        // Every row is first copied unchanged; only ring pixels are overwritten below.
        std::memcpy(o, s, size_t(W) * 4);
        const double dy = y + 0.5 - oy;
        // Rows the front has not reached stay as copied.
        if (std::abs(dy) >= outer)
            continue;
        // Only the pixels inside the moving ring change: left and right of the origin.
        const double far = std::sqrt(outer * outer - dy * dy);
        // near is 0 when the row misses the inner circle, so the two runs meet at the origin's
        // column.
        const double near = std::abs(dy) < inner ? std::sqrt(inner * inner - dy * dy) : 0.0;
        const double runs[2][2] = {{ox - far, ox - near}, {ox + near, ox + far}};
        for (const auto& run : runs) {
            // floor and ceil widen each run to cover partly covered pixels before clamping to the
            // image.
            const int a = std::clamp(int(std::floor(run[0])), 0, W);
            const int b = std::clamp(int(std::ceil(run[1])), 0, W);
            for (int x = a; x < b; ++x) {
                const float dx = float(x + 0.5 - ox), fy = float(dy);
                const float r = std::sqrt(dx * dx + fy * fy);
                // Truncating the distance picks the table entry below it, with no interpolation.
                const int k = int(r);
                const float d = k < tableSize ? table[size_t(k)] : 0.0f;
                if (d == 0.0f || r <= 0.0f)
                    continue;
                const float f = d / r;
                // Nearest pixel (truncation is rounding here: anything below zero clamps to 0).
                const int sx = std::clamp(int(float(x) + dx * f + 0.5f), 0, W - 1);
                const int sy = std::clamp(int(float(y) + fy * f + 0.5f), 0, H - 1);
                // The source pixel is copied whole, so there is no blending between neighbours.
                o[x] = in[sy * stride + sx];
            }
        }
    }
    return true;
}

bool paintThroughRipple(QPainter& p, QSizeF logicalSize, qreal dpr, const RippleModifier& modifier,
                        RippleBuffers& buffers, const std::function<void(QPainter&, const QRegion&)>& paintFrame)
{
    // Marking the buffers invalid makes the next rippled frame repaint the whole source.
    if (!modifier.isEnabled()) {
        buffers.m_valid = false;
        buffers.m_stale = QRegion();
        return false;
    }
    const QSize pixels = (logicalSize * dpr).toSize();
    // A new size allocates a new source image; its device pixel ratio lets paintFrame draw in
    // logical coordinates.
    if (buffers.m_source.size() != pixels) {
        buffers.m_source = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        buffers.m_source.setDevicePixelRatio(dpr);
        buffers.m_valid = false;
    }
    // After invalidation the whole logical rectangle is painted, otherwise only the region
    // gathered by markChanged.
    const QRegion todo = buffers.m_valid ? buffers.m_stale : QRegion(QRect(QPoint(), logicalSize.toSize()));
    // Cleared before painting, so later markChanged calls collect changes for the next frame.
    buffers.m_stale = QRegion();
    buffers.m_valid = true;
    if (!todo.isEmpty()) {
        QPainter q(&buffers.m_source);
        // q is destroyed at the end of this block, so painting on m_source has ended before apply
        // reads it.
        paintFrame(q, todo);
    }
    modifier.apply(buffers.m_source, buffers.m_frame);
    p.save();
    // Source composition replaces the destination pixels, alpha included, instead of blending over
    // old content.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(QPointF(), buffers.m_frame);
    p.restore();
    return true;
}
