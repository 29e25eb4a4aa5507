#pragma once
// Internals of EffectLayer shared by its sources: the pixel packing and the drawing tables
// (heart masks, small-disc sprites), built once for every layer.
#include <QImage>
#include <algorithm>
#include <cstdint>
#include <vector>

namespace effectlayer {

inline std::uint32_t packRounded(float b, float g, float r, float a)
{
    auto q = [](float v) { return std::uint32_t(std::clamp(int(v + 0.5f), 0, 255)); };
    return q(b) | (q(g) << 8) | (q(r) << 16) | (q(a) << 24);
}

// Heart symbol coverage masks, edge 16 to 256 pixels, drawn once.
struct HeartMasks {
    static constexpr int levels = 5;
    QImage mask[levels];
    HeartMasks();
    // The smallest mask at least px wide (its symbol edge is width() - 2).
    const QImage& forSize(double px) const
    {
        for (int l = 0; l < levels; ++l)
            if ((16 << l) >= px)
                return mask[l];
        return mask[levels - 1];
    }
};

// Coverage of small discs, by diameter in eighths of a pixel and centre offset in
// quarters of a pixel, built on first use.
struct DiscSprites {
    static constexpr int maxEighths = 24 * 8;
    struct Sprite {
        int radius = 0; // covers pixels -radius .. radius - 1 around the anchor, both axes
        std::vector<std::uint8_t> cov;
    };
    std::vector<Sprite> sprites = std::vector<Sprite>(std::size_t((maxEighths + 1) * 16));

    const Sprite& get(int eighths, int qx, int qy);
};

DiscSprites& discSprites();
const HeartMasks& heartMasks();

} // namespace effectlayer
