#include "effects/ClassicCard.h"

#include <QImage>
#include <QPaintEngine>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace classicflash {

QColor systemRed()
{
    return QColor(255, 59, 48);
}

QColor systemCyan()
{
    return QColor(50, 173, 230);
}

namespace {

// Blurred indicator of [a, b] at x: a Gaussian of standard deviation sigma over it.
double blurredInterval(double x, double a, double b, double sigma)
{
    const double k = 1.0 / (sigma * std::sqrt(2.0));
    return 0.5 * (std::erf((x - a) * k) - std::erf((x - b) * k));
}

double segmentDistance(QPointF q, QPointF a, QPointF b)
{
    const double dx = b.x() - a.x(), dy = b.y() - a.y();
    const double len2 = dx * dx + dy * dy;
    double u = len2 > 0 ? ((q.x() - a.x()) * dx + (q.y() - a.y()) * dy) / len2 : 0.0;
    u = std::clamp(u, 0.0, 1.0);
    const double ex = q.x() - (a.x() + u * dx), ey = q.y() - (a.y() + u * dy);
    return std::sqrt(ex * ex + ey * ey);
}

// Distance to the closed outline, positive inside it.
double signedDistance(QPointF q, const QPolygonF& poly)
{
    double best = 1e300;
    bool inside = false;
    const int n = int(poly.size());
    for (int i = 0, j = n - 1; i < n; j = i++) {
        const QPointF a = poly[j], b = poly[i];
        best = std::min(best, segmentDistance(q, a, b));
        if ((b.y() > q.y()) != (a.y() > q.y())) {
            const double x = a.x() + (q.y() - a.y()) * (b.x() - a.x()) / (b.y() - a.y());
            if (q.x() < x)
                inside = !inside;
        }
    }
    return inside ? best : -best;
}

double softCoverage(double sd)
{
    return 0.5 * std::erfc(-sd / (kCardBlur * std::sqrt(2.0)));
}

enum CellKind : uint8_t { outsideCell = 0, insideCell = 1, bandCell = 2 };

} // namespace

struct ClassicCard::Grid {
    int W = 0, H = 0;       // device pixels
    int step = 8, shift = 3;
    int gw = 0, gh = 0;     // cells
    QPointF maskOrigin;     // logical
    std::vector<uint8_t> cells;
    std::vector<float> nodes;        // (gw + 1) x (gh + 1) coverage samples
    std::vector<int> bandNodes;      // the nodes a band cell uses
    std::vector<float> ox, ix, oy, iy, cardAlpha;
    QRegion band;
    mutable std::vector<float> row;  // one row's coverage

    float node(int i, int j) const { return nodes[size_t(j) * size_t(gw + 1) + size_t(i)]; }
};

ClassicCard::ClassicCard() = default;
ClassicCard::~ClassicCard() = default;

void ClassicCard::setLayout(const Layout& layout)
{
    if (m_grid && layout == m_layout)
        return;
    m_layout = layout;
    auto g = std::make_unique<Grid>();
    const qreal dpr = layout.dpr > 0 ? layout.dpr : 1.0;
    g->W = std::max(0, int(std::ceil(layout.view.width() * dpr - 1e-6)));
    g->H = std::max(0, int(std::ceil(layout.view.height() * dpr - 1e-6)));
    // Samples about 8 points apart: the soft edge varies over tens of points, so the
    // interpolated mask stays well within one level of the exact one.
    while (g->step * 2 <= 8.0 * dpr + 0.5) {
        g->step *= 2;
        ++g->shift;
    }
    g->gw = (g->W + g->step - 1) / g->step;
    g->gh = (g->H + g->step - 1) / g->step;
    g->maskOrigin = QPointF((layout.view.width() - layout.maskSize.width()) / 2,
                            (layout.view.height() - layout.maskSize.height()) / 2);

    const double w = layout.view.width(), h = layout.view.height(), half = kGlowStrokeWidth / 2;
    g->ox.resize(size_t(g->W));
    g->ix.resize(size_t(g->W));
    for (int x = 0; x < g->W; ++x) {
        const double p = (x + 0.5) / dpr;
        g->ox[size_t(x)] = float(blurredInterval(p, -half, w + half, kGlowBlur));
        g->ix[size_t(x)] = w > 2 * half ? float(blurredInterval(p, half, w - half, kGlowBlur)) : 0.0f;
    }
    g->oy.resize(size_t(g->H));
    g->iy.resize(size_t(g->H));
    g->cardAlpha.resize(size_t(g->H));
    for (int y = 0; y < g->H; ++y) {
        const double p = (y + 0.5) / dpr;
        g->oy[size_t(y)] = float(blurredInterval(p, -half, h + half, kGlowBlur));
        g->iy[size_t(y)] = h > 2 * half ? float(blurredInterval(p, half, h - half, kGlowBlur)) : 0.0f;
        // Black at 0.6, and over it a gradient clear, clear, clear, black from top to bottom.
        const double dark = layout.gradient && h > 0 ? std::clamp(3.0 * p / h - 2.0, 0.0, 1.0) : 0.0;
        g->cardAlpha[size_t(y)] = float(kCardOpacity + (1.0 - kCardOpacity) * dark);
    }

    // Which cells the outline can reach: within the wobble and three deviations of the
    // soft edge from the outline at rest, counted from the cell's centre.
    AnimatedRectangle rest{layout.maskSize, kCardPadding, kCardCornerCut, 0};
    QPolygonF base;
    base << rest.start();
    for (const QPointF& v : rest.baseVertices())
        base << v;
    base.translate(g->maskOrigin);
    const double cellHalfDiag = g->step / dpr * std::sqrt(0.5);
    const double reach = AnimatedRectangle::kWobble * std::sqrt(2.0) + 3.0 * kCardBlur + cellHalfDiag;
    g->cells.assign(size_t(g->gw) * size_t(g->gh), outsideCell);
    std::vector<uint8_t> used(size_t(g->gw + 1) * size_t(g->gh + 1), 0);
    QList<QRect> rects;
    for (int j = 0; j < g->gh; ++j) {
        int spanStart = -1;
        for (int i = 0; i <= g->gw; ++i) {
            bool isBand = false;
            if (i < g->gw) {
                const QPointF c(((i + 0.5) * g->step) / dpr, ((j + 0.5) * g->step) / dpr);
                const double sd = signedDistance(c, base);
                const uint8_t kind = std::abs(sd) <= reach ? bandCell : sd > 0 ? insideCell : outsideCell;
                g->cells[size_t(j) * size_t(g->gw) + size_t(i)] = kind;
                isBand = kind == bandCell;
                if (isBand) {
                    for (int dj = 0; dj < 2; ++dj)
                        for (int di = 0; di < 2; ++di)
                            used[size_t(j + dj) * size_t(g->gw + 1) + size_t(i + di)] = 1;
                }
            }
            if (isBand && spanStart < 0)
                spanStart = i;
            if (!isBand && spanStart >= 0) {
                const int x0 = spanStart * g->step, x1 = std::min(g->W, i * g->step);
                const int y0 = j * g->step, y1 = std::min(g->H, (j + 1) * g->step);
                rects << QRect(QPoint(int(std::floor(x0 / dpr)), int(std::floor(y0 / dpr))),
                               QPoint(int(std::ceil(x1 / dpr)) - 1, int(std::ceil(y1 / dpr)) - 1));
                spanStart = -1;
            }
        }
    }
    for (const QRect& r : std::as_const(rects))
        g->band += r;
    for (size_t k = 0; k < used.size(); ++k)
        if (used[k])
            g->bandNodes.push_back(int(k));
    g->nodes.assign(used.size(), 1.0f);
    m_grid = std::move(g);
    setPhase(m_phase);
}

void ClassicCard::setPhase(double t)
{
    m_phase = t;
    if (!m_grid)
        return;
    Grid& g = *m_grid;
    const QPolygonF poly = outline();
    const qreal dpr = m_layout.dpr > 0 ? m_layout.dpr : 1.0;
    for (int k : g.bandNodes) {
        const int i = k % (g.gw + 1), j = k / (g.gw + 1);
        const QPointF q((i * g.step + 0.5) / dpr, (j * g.step + 0.5) / dpr);
        g.nodes[size_t(k)] = float(softCoverage(signedDistance(q, poly)));
    }
}

QPolygonF ClassicCard::outline() const
{
    QPolygonF poly = AnimatedRectangle{m_layout.maskSize, kCardPadding, kCardCornerCut, m_phase}.polygon();
    if (m_grid)
        poly.translate(m_grid->maskOrigin);
    return poly;
}

QRegion ClassicCard::bandRegion() const
{
    return m_grid ? m_grid->band : QRegion();
}

double ClassicCard::coverageAt(QPointF logical) const
{
    if (!m_grid)
        return 0;
    const Grid& g = *m_grid;
    const qreal dpr = m_layout.dpr > 0 ? m_layout.dpr : 1.0;
    const int x = std::clamp(int(std::floor(logical.x() * dpr)), 0, std::max(0, g.W - 1));
    const int y = std::clamp(int(std::floor(logical.y() * dpr)), 0, std::max(0, g.H - 1));
    const int i = x >> g.shift, j = y >> g.shift;
    const uint8_t kind = g.cells[size_t(j) * size_t(g.gw) + size_t(i)];
    if (kind != bandCell)
        return kind == insideCell ? 1.0 : 0.0;
    const double fx = double(x - (i << g.shift)) / g.step, fy = double(y - (j << g.shift)) / g.step;
    const double top = g.node(i, j) + (g.node(i + 1, j) - g.node(i, j)) * fx;
    const double bottom = g.node(i, j + 1) + (g.node(i + 1, j + 1) - g.node(i, j + 1)) * fx;
    return top + (bottom - top) * fy;
}

double ClassicCard::cardAlphaAt(double logicalY) const
{
    if (!m_grid || m_grid->H == 0)
        return 0;
    const int y = std::clamp(int(std::floor(logicalY * m_layout.dpr)), 0, m_grid->H - 1);
    return m_grid->cardAlpha[size_t(y)];
}

double ClassicCard::glowAlphaAt(QPointF logical) const
{
    if (!m_grid || m_grid->W == 0 || m_grid->H == 0)
        return 0;
    const Grid& g = *m_grid;
    const int x = std::clamp(int(std::floor(logical.x() * m_layout.dpr)), 0, g.W - 1);
    const int y = std::clamp(int(std::floor(logical.y() * m_layout.dpr)), 0, g.H - 1);
    return g.ox[size_t(x)] * g.oy[size_t(y)] - g.ix[size_t(x)] * g.iy[size_t(y)];
}

void ClassicCard::composeRows(uint32_t* base, qsizetype stride, const QRect& device, bool opaque) const
{
    const Grid& g = *m_grid;
    const int x0 = device.left(), x1 = device.right() + 1;
    const int n = x1 - x0;
    if (n <= 0)
        return;
    g.row.resize(size_t(n));
    float* m = g.row.data();
    const QColor red = systemRed();
    const float rr = float(red.red()), rg = float(red.green()), rb = float(red.blue());
    const float* ox = g.ox.data() + x0;
    const float* ix = g.ix.data() + x0;
    const uint32_t sealed = opaque ? 0xff000000u : 0u;
    for (int y = device.top(); y <= device.bottom(); ++y) {
        // The mask's coverage along the row, cell by cell.
        const int j = y >> g.shift;
        const float fy = float(y - (j << g.shift)) / float(g.step);
        const uint8_t* kinds = g.cells.data() + size_t(j) * size_t(g.gw);
        for (int x = x0; x < x1;) {
            const int i = x >> g.shift;
            const int end = std::min(x1, (i + 1) << g.shift);
            float* o = m + (x - x0);
            if (kinds[i] != bandCell) {
                std::fill(o, o + (end - x), kinds[i] == insideCell ? 1.0f : 0.0f);
            } else {
                const float left = g.node(i, j) + (g.node(i, j + 1) - g.node(i, j)) * fy;
                const float right = g.node(i + 1, j) + (g.node(i + 1, j + 1) - g.node(i + 1, j)) * fy;
                const float slope = (right - left) / float(g.step);
                const int cx = i << g.shift;
                for (int k = x; k < end; ++k)
                    o[k - x] = left + slope * float(k - cx);
            }
            x = end;
        }
        // The card (black, alpha = coverage x card alpha) over the red glow.
        const float oy = g.oy[size_t(y)], iy = g.iy[size_t(y)], card = g.cardAlpha[size_t(y)];
        uint32_t* out = base + (y - device.top()) * stride;
        for (int k = 0; k < n; ++k) {
            const float glow = std::max(0.0f, ox[k] * oy - ix[k] * iy);
            const float a = m[k] * card;
            const float rest = glow * (1.0f - a);
            const float alpha = a + rest;
            out[k] = (uint32_t(alpha * 255.0f + 0.5f) << 24 | sealed) | uint32_t(rest * rr + 0.5f) << 16 |
                     uint32_t(rest * rg + 0.5f) << 8 | uint32_t(rest * rb + 0.5f);
        }
    }
}

void ClassicCard::paint(QPainter& p, const QRegion& region) const
{
    if (!m_grid || m_grid->W == 0 || m_grid->H == 0)
        return;
    const Grid& g = *m_grid;
    const qreal dpr = m_layout.dpr > 0 ? m_layout.dpr : 1.0;
    const QRect bounds(0, 0, g.W, g.H);
    const QTransform t = p.deviceTransform();
    const auto toDevice = [&](const QRect& r, QPoint shift) {
        const QRect d(QPoint(int(std::floor(r.left() * dpr)), int(std::floor(r.top() * dpr))),
                      QPoint(int(std::ceil((r.right() + 1) * dpr)) - 1, int(std::ceil((r.bottom() + 1) * dpr)) - 1));
        return (d & bounds).translated(shift);
    };

    // Straight into the painter's image when it is one at our scale, at a whole-pixel offset.
    QPaintEngine* engine = p.paintEngine();
    QImage* target = nullptr;
    if (engine && engine->paintDevice() && engine->paintDevice()->devType() == QInternal::Image)
        target = static_cast<QImage*>(engine->paintDevice());
    const bool opaque = target && target->format() == QImage::Format_RGB32;
    const QPoint shift(qRound(t.dx()), qRound(t.dy()));
    if (target && (target->format() == QImage::Format_ARGB32_Premultiplied || opaque) &&
        t.type() <= QTransform::TxScale && qFuzzyCompare(t.m11(), dpr) && qFuzzyCompare(t.m22(), dpr) &&
        std::abs(t.dx() - shift.x()) < 1e-6 && std::abs(t.dy() - shift.y()) < 1e-6) {
        QRegion device;
        for (const QRect& r : region)
            device += toDevice(r, shift);
        const QRegion allowed = engine->systemClip();
        if (!allowed.isEmpty())
            device &= allowed;
        if (p.hasClipping())
            device &= t.map(p.clipRegion());
        device &= target->rect();
        const qsizetype stride = target->bytesPerLine() / 4;
        for (const QRect& d : device) {
            auto* base = reinterpret_cast<uint32_t*>(target->bits()) + d.top() * stride + d.left();
            composeRows(base, stride, d.translated(-shift), opaque);
        }
        return;
    }
    // Any other device: through an image of the rectangle.
    for (const QRect& r : region) {
        const QRect d = toDevice(r, QPoint());
        if (d.isEmpty())
            continue;
        QImage tile(d.size(), QImage::Format_ARGB32_Premultiplied);
        composeRows(reinterpret_cast<uint32_t*>(tile.bits()), tile.bytesPerLine() / 4, d, false);
        tile.setDevicePixelRatio(dpr);
        p.save();
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(QPointF(d.left() / dpr, d.top() / dpr), tile);
        p.restore();
    }
}

} // namespace classicflash
