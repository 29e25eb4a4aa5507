/*
 * Renders the classic flash's background. setLayout builds the per-layout Grid once, or copies it
 * from a small cache shared by every card: separable glow profiles, per-row card alpha, a coarse
 * grid of cells classed as outside, inside or band, and coverage samples at the band cells' corner
 * nodes. setPhase moves the wobbling outline, re-samples only the band nodes, keeps a sample only
 * when it moved visibly, and records the rectangles to repaint. paint then writes glow and card
 * pixels straight into the target image, or into a tile, through composeRows, which interpolates
 * coverage bilinearly inside each band cell. Nothing is computed or painted until setLayout has
 * run.
 */
#include "effects/ClassicCard.h"

#include <QImage>
#include <QPaintEngine>
#include <QPainter>

#include <algorithm>
#include <emmintrin.h>
#include <array>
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
    // k scales the offsets so that erf takes them in units of sigma·√2, making each term the
    // Gaussian's cumulative value; far inside a wide [a, b] the two terms are near +1 and −1,
    // giving about 1, and at x = a the result is about 0.5.
    const double k = 1.0 / (sigma * std::sqrt(2.0));
    return 0.5 * (std::erf((x - a) * k) - std::erf((x - b) * k));
}

// Projects q onto the segment's line as parameter u, clamps u to the endpoints and measures to
// that point; a segment of zero length gives u = 0, so the distance to a.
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
    // Each edge runs from point j to point i, starting with the closing edge from the last point;
    // the loop keeps the nearest edge distance and flips inside at each edge crossed by a ray from
    // q towards +x (even-odd).
    for (int i = 0, j = n - 1; i < n; j = i++) {
        const QPointF a = poly[j], b = poly[i];
        best = std::min(best, segmentDistance(q, a, b));
        // The strict comparisons count a vertex exactly at q's height once, and they skip
        // horizontal edges, so the division below never has a zero denominator.
        if ((b.y() > q.y()) != (a.y() > q.y())) {
            const double x = a.x() + (q.y() - a.y()) * (b.x() - a.x()) / (b.y() - a.y());
            if (q.x() < x)
                inside = !inside;
        }
    }
    return inside ? best : -best;
}

// The Gaussian's cumulative value of sd in units of kCardBlur: 0.5 on the outline, about 0.84 one
// deviation inside, about 0.16 one deviation outside.
double softCoverage(double sd)
{
    return 0.5 * std::erfc(-sd / (kCardBlur * std::sqrt(2.0)));
}

// At most this many segments are kept per band node as those that can be nearest; more than that
// falls back to testing all of them.
constexpr int kCandidates = 4;
// Cell rows merged into one repaint rectangle; with 1, each cell row gives its own rectangles.
constexpr int kRowCells = 1;
// Painted mask samples move only by more than this (a third of a level of the card's alpha).
constexpr float kRepaintStep = 0.002f;

// Outside and inside cells have a fixed coverage of 0 and 1; only band cells read node samples.
enum CellKind : uint8_t { outsideCell = 0, insideCell = 1, bandCell = 2 };

// The soft edge: the normal distribution's integral over the signed distance, tabulated
// over four deviations each way.
struct Coverage {
    // 4096 intervals over 8·28 = 224 points of signed distance, about 0.055 points per entry.
    static constexpr int kSize = 4096;
    static constexpr double kRange = 4.0 * kCardBlur;
    std::array<float, kSize + 1> table;
    Coverage()
    {
        for (int i = 0; i <= kSize; ++i)
            table[size_t(i)] = float(softCoverage(-kRange + 2.0 * kRange * i / kSize));
    }
    // Interpolates linearly between neighbouring entries; beyond four deviations it returns
    // exactly 0 or 1, where the true value differs by about 3e-5.
    float operator()(double sd) const
    {
        // Maps sd from [−kRange, kRange] onto [0, kSize]: sd = 0 gives u = 2048, the middle entry,
        // 0.5.
        const double u = (sd + kRange) / (2.0 * kRange) * kSize;
        if (u <= 0)
            return 0.0f;
        if (u >= kSize)
            return 1.0f;
        const int i = int(u);
        const float f = float(u - i);
        return table[size_t(i)] + (table[size_t(i) + 1] - table[size_t(i)]) * f;
    }
};

const Coverage& coverageTable()
{
    // Built on the first call and shared by every card afterwards.
    static const Coverage table;
    return table;
}

// Whether q lies inside the closed outline (even-odd).
bool insidePolygon(QPointF q, const QPolygonF& poly)
{
    // The same crossing count as signedDistance without the distance work; setPhase uses it for
    // nodes whose side can change.
    bool inside = false;
    const int n = int(poly.size());
    for (int i = 0, j = n - 1; i < n; j = i++) {
        const QPointF a = poly[j], b = poly[i];
        if ((b.y() > q.y()) != (a.y() > q.y())) {
            const double x = a.x() + (q.y() - a.y()) * (b.x() - a.x()) / (b.y() - a.y());
            if (q.x() < x)
                inside = !inside;
        }
    }
    return inside;
}

// The outline's segment i runs from point i - 1 to point i (the first from the last point).
double distanceToSegment(QPointF q, const QPolygonF& poly, int i)
{
    // Adding n before the modulo maps i = 0 to point n − 1 instead of a negative index.
    const int n = int(poly.size());
    return segmentDistance(q, poly[(i + n - 1) % n], poly[i]);
}

} // namespace

// Everything derived from one layout, plus this card's mask samples; a card gets its own copy of
// the cached grid, so its node updates never reach the cache.
struct ClassicCard::Grid {
    int W = 0, H = 0;       // device pixels
    // A cell is step = 1 << shift device pixels wide, so a pixel's cell index is its coordinate
    // shifted right by shift.
    int step = 8, shift = 3;
    int gw = 0, gh = 0;     // cells
    QPointF maskOrigin;     // logical
    std::vector<uint8_t> cells;
    std::vector<float> nodes;        // (gw + 1) x (gh + 1) coverage samples
    std::vector<int> bandNodes;      // the nodes a band cell uses
    // Per band node: the outline's segments that can be nearest to it (-1: unused), and
    // whether it lies near enough to the outline that its side can change.
    std::vector<std::array<int8_t, kCandidates>> candidates;
    std::vector<uint8_t> nearOutline;
    // The node's side of the outline at phase 0, used in place of a test when the node lies too
    // far from the outline to cross it.
    std::vector<uint8_t> insideAtRest;
    std::vector<uint8_t> changed;    // per node: moved at the last phase change
    // Flat indices of the band cells, so setPhase visits only those cells.
    std::vector<int> bandCells;
    std::vector<uint8_t> dirtyColumns; // per row of kRowCells cell rows and cell column
    QRegion changedRegion;
    // Per device column (ox, ix) and row (oy, iy): the blurred outer and inner intervals of the
    // glow stroke; cardAlpha per device row.
    std::vector<float> ox, ix, oy, iy, cardAlpha;
    // Logical rectangles covering every band cell, as returned by bandRegion.
    QRegion band;

    float node(int i, int j) const { return nodes[size_t(j) * size_t(gw + 1) + size_t(i)]; }
};

ClassicCard::ClassicCard() = default;
ClassicCard::~ClassicCard() = default;

// Builds or reuses the grid for the layout, then applies the current phase again so that the
// samples and changedRegion match it.
void ClassicCard::setLayout(const Layout& layout)
{
    // A card that already has a grid for an equal layout keeps it, samples included.
    if (m_grid && layout == m_layout)
        return;
    m_layout = layout;
    // What depends only on the layout is made once per layout (a desktop has a handful of
    // screen sizes) and copied for each card: a flash need not wait for it again.
    static QList<std::pair<Layout, std::shared_ptr<const Grid>>> made;
    for (const auto& [key, grid] : std::as_const(made)) {
        if (key == layout) {
            // The copy's nodes start at the cached 1.0; the setPhase below stores every band
            // sample that differs from that by more than kRepaintStep.
            m_grid = std::make_unique<Grid>(*grid);
            setPhase(m_phase);
            return;
        }
    }
    auto g = std::make_unique<Grid>();
    // A ratio of zero or less counts as 1.
    const qreal dpr = layout.dpr > 0 ? layout.dpr : 1.0;
    // The 1e-6 keeps a product that lands a rounding error above a whole number from adding one
    // more pixel.
    g->W = std::max(0, int(std::ceil(layout.view.width() * dpr - 1e-6)));
    g->H = std::max(0, int(std::ceil(layout.view.height() * dpr - 1e-6)));
    // Samples about 8 points apart: the soft edge varies over tens of points, so the
    // interpolated mask stays well within one level of the exact one.
    while (g->step * 2 <= 8.0 * dpr + 0.5) {
        g->step *= 2;
        ++g->shift;
    }
    // Rounds up, so a partial last cell covers the remaining pixels; the node grid then has gw + 1
    // columns.
    g->gw = (g->W + g->step - 1) / g->step;
    g->gh = (g->H + g->step - 1) / g->step;
    // Centres the mask on the view; the origin is negative when the mask is larger than the view.
    g->maskOrigin = QPointF((layout.view.width() - layout.maskSize.width()) / 2,
                            (layout.view.height() - layout.maskSize.height()) / 2);

    // The glow stroke straddles the view's edge: its outer edge runs from −half to w + half, and
    // its inner edge from half to w − half.
    const double w = layout.view.width(), h = layout.view.height(), half = kGlowStrokeWidth / 2;
    g->ox.resize(size_t(g->W));
    g->ix.resize(size_t(g->W));
    for (int x = 0; x < g->W; ++x) {
        const double p = (x + 0.5) / dpr;
        // The glow's alpha is ox·oy − ix·iy: a blurred outer rectangle minus a blurred inner one,
        // which leaves a blurred frame along the edges.
        g->ox[size_t(x)] = float(blurredInterval(p, -half, w + half, kGlowBlur));
        // A view no wider than the stroke has no inner hole.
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
    // Half a cell's diagonal in logical points, so that a test at the centre covers the whole
    // cell.
    const double cellHalfDiag = g->step / dpr * std::sqrt(0.5);
    // Three deviations out, the coverage is within about 0.0013 of 0 or 1, so cells beyond reach
    // keep a fixed value.
    const double reach = AnimatedRectangle::kWobble * std::sqrt(2.0) + 3.0 * kCardBlur + cellHalfDiag;
    g->cells.assign(size_t(g->gw) * size_t(g->gh), outsideCell);
    std::vector<uint8_t> used(size_t(g->gw + 1) * size_t(g->gh + 1), 0);
    QList<QRect> rects;
    for (int j = 0; j < g->gh; ++j) {
        int spanStart = -1;
        // i runs one past the last cell, so a span reaching the right edge still gets closed.
        for (int i = 0; i <= g->gw; ++i) {
            bool isBand = false;
            if (i < g->gw) {
                const QPointF c(((i + 0.5) * g->step) / dpr, ((j + 0.5) * g->step) / dpr);
                const double sd = signedDistance(c, base);
                const uint8_t kind = std::abs(sd) <= reach ? bandCell : sd > 0 ? insideCell : outsideCell;
                g->cells[size_t(j) * size_t(g->gw) + size_t(i)] = kind;
                isBand = kind == bandCell;
                // A band cell marks its four corner nodes for sampling.
                if (isBand) {
                    for (int dj = 0; dj < 2; ++dj)
                        for (int di = 0; di < 2; ++di)
                            used[size_t(j + dj) * size_t(g->gw + 1) + size_t(i + di)] = 1;
                }
            }
            if (isBand && spanStart < 0)
                spanStart = i;
            if (!isBand && spanStart >= 0) {
                // The span's device pixels become logical points, widened outward by floor and
                // ceil so that partial points are covered.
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
    // bandNodes and bandCells hold flat indices in ascending order.
    for (size_t k = 0; k < used.size(); ++k)
        if (used[k])
            g->bandNodes.push_back(int(k));
    for (size_t k = 0; k < g->cells.size(); ++k)
        if (g->cells[k] == bandCell)
            g->bandCells.push_back(int(k));
    // The segments that can be nearest to a node: within twice the wobble of the nearest at rest.
    const double wobble = AnimatedRectangle::kWobble * std::sqrt(2.0);
    g->candidates.resize(g->bandNodes.size());
    g->nearOutline.resize(g->bandNodes.size());
    g->insideAtRest.resize(g->bandNodes.size());
    for (size_t n = 0; n < g->bandNodes.size(); ++n) {
        const int k = g->bandNodes[n];
        const int i = k % (g->gw + 1), j = k / (g->gw + 1);
        // The node's position: the centre of the device pixel at the cell corner, in logical
        // points.
        const QPointF q((i * g->step + 0.5) / dpr, (j * g->step + 0.5) / dpr);
        std::array<double, 15> d{};
        double nearest = 1e300;
        for (int s = 0; s < int(base.size()); ++s) {
            d[size_t(s)] = distanceToSegment(q, base, s);
            nearest = std::min(nearest, d[size_t(s)]);
        }
        auto& c = g->candidates[n];
        c.fill(-1);
        int count = 0;
        bool overflow = false;
        for (int s = 0; s < int(base.size()); ++s) {
            // The 1e-9 keeps a segment at exactly the limit from being dropped through rounding.
            if (d[size_t(s)] > nearest + 2 * wobble + 1e-9)
                continue;
            if (count < kCandidates)
                c[size_t(count++)] = int8_t(s);
            else
                overflow = true;
        }
        // More segments qualify than fit: the sentinel −2 makes setPhase test every segment of the
        // outline.
        if (overflow)
            c[0] = -2; // all of them
        // A node within a wobble plus one point of the rest outline may change sides, so setPhase
        // tests it again each phase.
        g->nearOutline[n] = nearest <= wobble + 1.0;
        g->insideAtRest[n] = insidePolygon(q, base);
    }
    // Every node starts at full coverage; only band nodes are updated or read afterwards.
    g->nodes.assign(used.size(), 1.0f);
    g->changed.assign(used.size(), 0);
    // Once eight layouts are held, the oldest is dropped.
    if (made.size() >= 8)
        made.removeFirst();
    // The cache gets its own const copy before g passes to this card.
    made.append({layout, std::make_shared<const Grid>(*g)});
    m_grid = std::move(g);
    setPhase(m_phase);
}

void ClassicCard::setPhase(double t)
{
    // Stored even without a grid, so that setLayout applies it later.
    m_phase = t;
    if (!m_grid)
        return;
    Grid& g = *m_grid;
    const QPolygonF poly = outline();
    const qreal dpr = m_layout.dpr > 0 ? m_layout.dpr : 1.0;
    const Coverage& cover = coverageTable();
    for (size_t n = 0; n < g.bandNodes.size(); ++n) {
        const int k = g.bandNodes[n];
        const int i = k % (g.gw + 1), j = k / (g.gw + 1);
        const QPointF q((i * g.step + 0.5) / dpr, (j * g.step + 0.5) / dpr);
        const auto& c = g.candidates[n];
        double best = 1e300;
        // The sentinel −2: every segment is a candidate.
        if (c[0] == -2) {
            for (int s = 0; s < int(poly.size()); ++s)
                best = std::min(best, distanceToSegment(q, poly, s));
        } else {
            for (int8_t s : c)
                if (s >= 0)
                    best = std::min(best, distanceToSegment(q, poly, s));
        }
        // Only a node near the outline can change sides.
        const bool inside = g.nearOutline[n] ? insidePolygon(q, poly) : bool(g.insideAtRest[n]);
        const float v = cover(inside ? best : -best);
        // The painted sample follows only a visible move; the cells around it repaint.
        const bool moved = std::abs(v - g.nodes[size_t(k)]) > kRepaintStep;
        if (moved)
            g.nodes[size_t(k)] = v;
        // Rewritten for every band node on each call, so it reflects only this phase change.
        g.changed[size_t(k)] = moved;
    }
    // The cells to repaint: those with a moved corner, taken together in rows of
    // kRowCells cell rows (fewer, taller rectangles: each costs the window a clear and a
    // flush of its own).
    const auto movedCell = [&](int cell) {
        // A cell's corners are nodes a, a + 1, b and b + 1 in the grid of nodes that is gw + 1
        // wide.
        const int i = cell % g.gw, j = cell / g.gw;
        const size_t a = size_t(j) * size_t(g.gw + 1) + size_t(i), b = a + size_t(g.gw + 1);
        return g.changed[a] || g.changed[a + 1] || g.changed[b] || g.changed[b + 1];
    };
    const int bands = (g.gh + kRowCells - 1) / kRowCells;
    g.dirtyColumns.assign(size_t(bands) * size_t(g.gw), 0);
    for (int cell : g.bandCells)
        if (movedCell(cell))
            g.dirtyColumns[size_t(cell / g.gw / kRowCells) * size_t(g.gw) + size_t(cell % g.gw)] = 1;
    QList<QRect> rects;
    for (int band = 0; band < bands; ++band) {
        const uint8_t* row = g.dirtyColumns.data() + size_t(band) * size_t(g.gw);
        const int y0 = band * kRowCells * g.step, y1 = std::min(g.H, (band + 1) * kRowCells * g.step);
        // Each run of dirty columns becomes one rectangle.
        for (int i = 0; i < g.gw;) {
            if (!row[i]) {
                ++i;
                continue;
            }
            int e = i;
            while (e < g.gw && row[e])
                ++e;
            const int x0 = i * g.step, x1 = std::min(g.W, e * g.step);
            rects << QRect(QPoint(int(std::floor(x0 / dpr)), int(std::floor(y0 / dpr))),
                           QPoint(int(std::ceil(x1 / dpr)) - 1, int(std::ceil(y1 / dpr)) - 1));
            i = e;
        }
    }
    QRegion region;
    if (!rects.isEmpty()) {
        // Whole cells fall on whole points: the spans are already in bands, one per row.
        const double cellPoints = g.step / dpr;
        // With dpr 1.5 and step 8, a cell is 5.33 points: floor and ceil then make neighbouring
        // rows share a point, so the rectangles are united one by one instead of given to
        // setRects.
        if (std::abs(cellPoints - std::round(cellPoints)) < 1e-9)
            region.setRects(rects.constData(), int(rects.size()));
        else
            for (const QRect& r : std::as_const(rects))
                region += r;
    }
    // Replaced on every call, even by an empty region.
    g.changedRegion = region;
}

QRegion ClassicCard::changedRegion() const
{
    return m_grid ? m_grid->changedRegion : QRegion();
}

QPolygonF ClassicCard::outline() const
{
    // Computed afresh on each call; without a grid it stays in the mask's own coordinates.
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
    // Clamped, so points outside the view read the nearest edge pixel.
    const int x = std::clamp(int(std::floor(logical.x() * dpr)), 0, std::max(0, g.W - 1));
    const int y = std::clamp(int(std::floor(logical.y() * dpr)), 0, std::max(0, g.H - 1));
    const int i = x >> g.shift, j = y >> g.shift;
    const uint8_t kind = g.cells[size_t(j) * size_t(g.gw) + size_t(i)];
    if (kind != bandCell)
        return kind == insideCell ? 1.0 : 0.0;
    // With step 8 and x = 13: i = 1, fx = 5/8.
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

// Writes premultiplied ARGB pixels for the device rectangle into rows that start at base (the
// rectangle's top-left pixel), with stride in pixels; x and y stay grid device coordinates, which
// index the profiles.
void ClassicCard::composeRows(uint32_t* base, qsizetype stride, const QRect& device, bool opaque) const
{
    const Grid& g = *m_grid;
    const int x0 = device.left(), x1 = device.right() + 1;
    if (x1 <= x0)
        return;
    static const QColor red = systemRed();
    const float rr = float(red.red()), rg = float(red.green()), rb = float(red.blue());
    // For an RGB32 target, the alpha byte is forced to full.
    const uint32_t sealed = opaque ? 0xff000000u : 0u;
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps(), v255 = _mm_set1_ps(255.0f);
    const __m128 vr = _mm_set1_ps(rr), vg = _mm_set1_ps(rg), vb = _mm_set1_ps(rb);
    const __m128 ramp = _mm_setr_ps(0, 1, 2, 3);
    const __m128i vsealed = _mm_set1_epi32(int(sealed));
    const float* ox = g.ox.data();
    const float* ix = g.ix.data();
    for (int y = device.top(); y <= device.bottom(); ++y) {
        const int j = y >> g.shift;
        const float fy = float(y - (j << g.shift)) / float(g.step);
        const uint8_t* kinds = g.cells.data() + size_t(j) * size_t(g.gw);
        const float oy = g.oy[size_t(y)], iy = g.iy[size_t(y)], card = g.cardAlpha[size_t(y)];
        const __m128 voy = _mm_set1_ps(oy), viy = _mm_set1_ps(iy), vcard = _mm_set1_ps(card);
        // Offset by −x0, so out[k] addresses grid column k.
        uint32_t* out = base + (y - device.top()) * stride - x0;
        // The card (black, alpha = coverage x card alpha) over the red glow, cell by cell: the
        // mask's coverage is linear along a cell's row.
        for (int x = x0; x < x1;) {
            const int i = x >> g.shift;
            // The run ends at this cell's right edge or at the rectangle's.
            const int end = std::min(x1, (i + 1) << g.shift);
            float left, slope;
            if (kinds[i] != bandCell) {
                left = kinds[i] == insideCell ? 1.0f : 0.0f;
                slope = 0.0f;
            } else {
                // Coverage at the cell's left and right edges, each interpolated down the cell by
                // fy.
                const float l = g.node(i, j) + (g.node(i, j + 1) - g.node(i, j)) * fy;
                const float r = g.node(i + 1, j) + (g.node(i + 1, j + 1) - g.node(i + 1, j)) * fy;
                // r belongs to node i + 1, a full step to the right, so slope is the change per
                // pixel.
                slope = (r - l) / float(g.step);
                left = l - slope * float(i << g.shift); // coverage at pixel k: left + slope k
            }
            const __m128 vleft = _mm_set1_ps(left), vslope = _mm_set1_ps(slope);
            int k = x;
            // Four pixels at a time; the scalar loop below finishes the run.
            for (; k + 4 <= end; k += 4) {
                const __m128 m = _mm_add_ps(vleft, _mm_mul_ps(vslope, _mm_add_ps(_mm_set1_ps(float(k)), ramp)));
                const __m128 glow = _mm_max_ps(zero, _mm_sub_ps(_mm_mul_ps(_mm_loadu_ps(ox + k), voy),
                                                                _mm_mul_ps(_mm_loadu_ps(ix + k), viy)));
                // Black card of alpha a over the glow: the glow shows through 1 − a. E.g. a = 0.6
                // and glow 0.5 give rest = 0.2, alpha (0.6 + 0.2)·255 = 204 and red 0.2·255 = 51.
                const __m128 a = _mm_mul_ps(m, vcard);
                const __m128 rest = _mm_mul_ps(glow, _mm_sub_ps(one, a));
                // Only the glow's share carries colour, because the card is black.
                const __m128i A = _mm_cvtps_epi32(_mm_mul_ps(_mm_add_ps(a, rest), v255));
                const __m128i R = _mm_cvtps_epi32(_mm_mul_ps(rest, vr));
                const __m128i G = _mm_cvtps_epi32(_mm_mul_ps(rest, vg));
                const __m128i B = _mm_cvtps_epi32(_mm_mul_ps(rest, vb));
                const __m128i px = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(A, 24), _mm_slli_epi32(R, 16)),
                                                _mm_or_si128(_mm_slli_epi32(G, 8), B));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_or_si128(px, vsealed));
            }
            for (; k < end; ++k) {
                const float a = (left + slope * float(k)) * card;
                const float rest = std::max(0.0f, ox[k] * oy - ix[k] * iy) * (1.0f - a);
                // nearbyint rounds in the current rounding mode, as the vector conversion does, so
                // both paths give the same levels.
                const auto level = [](float v) { return uint32_t(int32_t(std::nearbyint(v))); };
                out[k] = level((a + rest) * 255.0f) << 24 | level(rest * rr) << 16 | level(rest * rg) << 8 |
                         level(rest * rb) | sealed;
            }
            x = end;
        }
    }
}

// Writes directly when the painter draws on a QImage in a 32-bit format at the grid's scale with a
// whole-pixel translation; otherwise each rectangle goes through a tile.
void ClassicCard::paint(QPainter& p, const QRegion& region) const
{
    if (!m_grid || m_grid->W == 0 || m_grid->H == 0)
        return;
    const Grid& g = *m_grid;
    const qreal dpr = m_layout.dpr > 0 ? m_layout.dpr : 1.0;
    const QRect bounds(0, 0, g.W, g.H);
    const QTransform t = p.deviceTransform();
    // A logical rectangle becomes device pixels, rounded outward, clipped to the grid and moved
    // into the target's coordinates.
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
    // The translation rounded; the direct path is taken only when it is whole to within 1e-6.
    const QPoint shift(qRound(t.dx()), qRound(t.dy()));
    if (target && (target->format() == QImage::Format_ARGB32_Premultiplied || opaque) &&
        t.type() <= QTransform::TxScale && qFuzzyCompare(t.m11(), dpr) && qFuzzyCompare(t.m22(), dpr) &&
        std::abs(t.dx() - shift.x()) < 1e-6 && std::abs(t.dy() - shift.y()) < 1e-6) {
        QRegion device;
        for (const QRect& r : region)
            device += toDevice(r, shift);
        // Writing to bits() bypasses the painter's clipping, so the system clip and the painter's
        // clip are applied here.
        const QRegion allowed = engine->systemClip();
        if (!allowed.isEmpty())
            device &= allowed;
        if (p.hasClipping())
            device &= t.map(p.clipRegion());
        // Clipped to the image, so every row and column written lies within it.
        device &= target->rect();
        const qsizetype stride = target->bytesPerLine() / 4;
        for (const QRect& d : device) {
            auto* base = reinterpret_cast<uint32_t*>(target->bits()) + d.top() * stride + d.left();
            // base points at the target pixel, while the rectangle goes back into grid coordinates
            // for the profiles.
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
        // The tile is drawn at its logical size, d divided by dpr.
        tile.setDevicePixelRatio(dpr);
        p.save();
        // Source mode replaces what was there, as the direct path does.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(QPointF(d.left() / dpr, d.top() / dpr), tile);
        p.restore();
    }
}

} // namespace classicflash
