// The edge glow's per-size masks: the blurred strokes of the three layers and the gradient
// angle sampled over the band along the edges, computed once per screen size and cached.
#include "arrival/EdgeFlashAnimation.h"
#include "arrival/EdgeGlow.h"
#include "arrival/EdgeGlowInternal.h"

#include <QHash>
#include <QMutex>

#include <algorithm>
#include <array>
#include <cmath>

namespace edgeflash {

using glow::kAngleSteps;

namespace {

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

} // namespace edgeflash
