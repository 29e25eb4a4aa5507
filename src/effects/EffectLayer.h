#pragma once
// The raster canvas the effect views draw into: one ARGB32-premultiplied layer at device
// resolution with its own additive blitter, composited onto the window once per frame.
// Only the square tiles a frame touched are cleared and composited; a fill of the whole
// layer in plus-lighter mode is kept as one term and laid down beneath the particles.
#include "effects/EffectCanvas.h"

#include <QImage>
#include <QRegion>
#include <array>
#include <cstdint>
#include <vector>

class QPainter;

class EffectLayer : public EffectCanvas {
public:
    static constexpr int tileShift = 4;
    static constexpr int tileSize = 1 << tileShift;

    // Builds the shared drawing tables (heart masks, small-disc sprites) ahead of the first
    // frame that needs them.
    static void prepareTables();

    // Sizes the layer to width x height points at device pixel ratio dpr (a new size clears it;
    // the same size keeps the last frame).
    void resize(double width, double height, double dpr);
    // Gives the pixels back; the next resize allocates them again.
    void release() { *this = EffectLayer(); }
    // Starts a frame: clears what the previous frame drew, resets opacity and blend mode.
    void beginFrame();
    // Draws the frame onto painter at (0, 0) in points with source-over.
    void composite(QPainter& painter) const;
    // Whether this frame drew into the tile holding device pixel (x, y); pixels of the other
    // tiles are transparent.
    bool tileTouched(int x, int y) const
    {
        return m_tilesX > 0 && m_dirty[std::size_t((y >> tileShift) * m_tilesX + (x >> tileShift))] != 0;
    }
    // Whether the tile holding device pixel (x, y) differs on screen from the previous frame
    // (touched by this frame or by the previous one); the full-layer fills aside.
    bool tileChanged(int x, int y) const
    {
        const std::size_t i = std::size_t((y >> tileShift) * m_tilesX + (x >> tileShift));
        return m_tilesX > 0 && (m_dirty[i] != 0 || m_previous[i] != 0);
    }
    // Whether this frame or the previous one filled the whole layer (then everything changed).
    bool fullLayerChanged() const { return m_previousFull || (globalAddPixel() >> 24) != 0; }
    // The premultiplied pixel of this frame's full-layer additive fills, laid down beneath the
    // particles (0: none).
    std::uint32_t fullLayerFill() const { return globalAddPixel(); }

    const QImage& image() const { return m_image; }
    int pixelWidth() const { return m_w; }
    double scale() const { return m_scale; }
    // What the current frame drew, in points: its touched tiles, or the whole layer when a
    // full-layer fill is part of it.
    QRegion touchedRegion() const;
    // What changed on screen from the previous frame to this one: the tiles either touched
    // (or everything when either had a full-layer fill), as a few rectangles: per tile row the
    // span from its first to its last such tile, equal neighbouring rows merged.
    QRegion changedRegion() const;
    // The same as a few more rectangles, for sending to a display server: per band of
    // bandTiles tile rows the runs of changed tiles, runs less than gapTiles apart joined.
    QRegion changedRuns(int bandTiles, int gapTiles) const;
    // The frame's pixels as they composite (the full-screen additive fills included).
    QImage flattened() const;

    void setBlendMode(EffectBlendMode mode) override { m_blend = mode; }
    void setOpacity(double opacity) override { m_opacity = opacity; }
    void fillCircle(double x, double y, double diameter, const EffectColor& c) override;
    void strokeLine(double x0, double y0, double x1, double y1, double width, const EffectColor& c) override;
    void fillRect(double x, double y, double w, double h, const EffectColor& c) override;
    void fillRotatedEllipse(double cx, double cy, double w, double h, double angle, const EffectColor& c) override;
    void drawHeart(double cx, double cy, double size, double angle, const EffectColor& c) override;

private:
    struct Src {
        float v[4]; // b, g, r, a: premultiplied, 0..255
        float b() const { return v[0]; }
        float g() const { return v[1]; }
        float r() const { return v[2]; }
        float a() const { return v[3]; }
    };
    Src source(const EffectColor& c) const;
    void plot(int x, int y, const Src& s, float coverage);
    void span(int y, int x0, int x1, const Src& s); // full coverage, [x0, x1)
    void markTiles(int x0, int y0, int x1, int y1); // pixel box, inclusive
    void markTile(int x, int y) { m_dirty[std::size_t((y >> tileShift) * m_tilesX + (x >> tileShift))] = 1; }
    std::uint32_t globalAddPixel() const;
    QRegion rowSpans(bool withPrevious) const;
    template <typename Band>
    void forEachBand(bool withPrevious, Band&& band) const;
    QRect pointsRect(int x0, int y0, int x1, int y1) const;

    QImage m_image;
    std::uint32_t* m_bits = nullptr;
    int m_w = 0, m_h = 0, m_stride = 0;
    double m_scale = 1;
    int m_tilesX = 0, m_tilesY = 0;
    std::vector<std::uint8_t> m_dirty; // tiles this frame touched
    std::vector<std::uint8_t> m_previous; // tiles the previous frame touched
    bool m_previousFull = false;          // the previous frame filled the whole layer
    std::array<float, 4> m_globalAdd{}; // b, g, r, a: full-layer additive fills
    double m_opacity = 1;
    EffectBlendMode m_blend = EffectBlendMode::plusLighter;
};
