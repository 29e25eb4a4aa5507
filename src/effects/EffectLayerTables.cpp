// The drawing tables of EffectLayer: heart symbol masks and small-disc coverage sprites,
// shared by every layer and built on first use (or ahead of it by prepareTables).
#include "effects/EffectLayer.h"
#include "effects/EffectLayerRaster.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace effectlayer {

HeartMasks::HeartMasks()
{
    for (int l = 0; l < levels; ++l) {
        const int m = 16 << l;
        // One empty pixel around the symbol lets the sampler read neighbours unchecked.
        QImage img(m + 2, m + 2, QImage::Format_Alpha8);
        img.fill(0);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(1, 1);
        p.scale(m, m);
        QPainterPath path;
        // Two round lobes meeting in a notch, a point at the bottom; fills the square's width.
        path.moveTo(0.5, 0.93);
        path.cubicTo(0.36, 0.83, 0.0, 0.6, 0.0, 0.33);
        path.cubicTo(0.0, 0.15, 0.13, 0.06, 0.27, 0.06);
        path.cubicTo(0.38, 0.06, 0.46, 0.12, 0.5, 0.21);
        path.cubicTo(0.54, 0.12, 0.62, 0.06, 0.73, 0.06);
        path.cubicTo(0.87, 0.06, 1.0, 0.15, 1.0, 0.33);
        path.cubicTo(1.0, 0.6, 0.64, 0.83, 0.5, 0.93);
        path.closeSubpath();
        p.fillPath(path, Qt::black);
        p.end();
        mask[l] = img;
    }
}

const DiscSprites::Sprite& DiscSprites::get(int eighths, int qx, int qy)
{
    Sprite& sp = sprites[std::size_t(eighths * 16 + qy * 4 + qx)];
    if (!sp.cov.empty())
        return sp;
    const float r = float(eighths) / 16.f;
    const float cx = float(qx) / 4.f, cy = float(qy) / 4.f;
    sp.radius = int(std::ceil(r + 1.5f));
    const int n = 2 * sp.radius;
    sp.cov.assign(std::size_t(n * n), 0);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const float dx = float(i - sp.radius) + 0.5f - cx, dy = float(j - sp.radius) + 0.5f - cy;
            const float c = std::clamp(r + 0.5f - std::sqrt(dx * dx + dy * dy), 0.f, 1.f);
            sp.cov[std::size_t(j * n + i)] = std::uint8_t(std::lround(c * 255));
        }
    return sp;
}

DiscSprites& discSprites()
{
    static DiscSprites sprites;
    return sprites;
}

const HeartMasks& heartMasks()
{
    static const HeartMasks masks;
    return masks;
}

} // namespace effectlayer

void EffectLayer::prepareTables()
{
    using namespace effectlayer;
    heartMasks();
    // The sprites of the disc sizes the effects draw most: up to 8 points across at 1x and 2x.
    for (int eighths = 1; eighths <= 16 * 8; ++eighths)
        for (int q = 0; q < 16; ++q)
            discSprites().get(eighths, q % 4, q / 4);
}
