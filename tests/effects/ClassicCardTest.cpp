// The wobbling outline as a function of its inputs, the phase kept in range over a week,
// and the card's soft mask and glow.
#include "effects/AnimatedRectangle.h"
#include "effects/ClassicCard.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace classicflash;

namespace {

void expectNear(QPointF got, QPointF want, double tol, const char* what)
{
    EXPECT_NEAR(got.x(), want.x(), tol) << what;
    EXPECT_NEAR(got.y(), want.y(), tol) << what;
}

double phi(double x)
{
    return 0.5 * std::erfc(-x / std::sqrt(2.0));
}

} // namespace

TEST(AnimatedRectangleTest, VerticesFollowTheTableAndTheWobble)
{
    const double a = 1440, b = 900, d = 8, c = 48;
    const AnimatedRectangle r{QSizeF(a, b), d, c, 0};
    const QPointF base[14] = {{c + d, d},          {0.25 * a + d, d},     {0.75 * a + d, d},
                              {a - d, c + d},      {a - d, 0.25 * b - d}, {a - d, 0.75 * b - d},
                              {a - d, b - d - c},  {a - d - c, b - d},    {0.75 * a - d, b - d},
                              {0.25 * a - d, b - d}, {c + d, b - d},      {d, b - d - c},
                              {d, 0.75 * b - d},   {d, 0.25 * b - d}};
    const auto vertices = r.baseVertices();
    for (int i = 0; i < 14; ++i)
        expectNear(vertices[size_t(i)], base[i], 1e-9, "base vertex");

    struct Case {
        double t;
        int vertex; // 1-based, as in the path
        QPointF want;
    } cases[] = {
        {0.0, 1, {63.17, 1.69}},
        {0.0, 4, {1425.69, 46.33}},
        {0.0, 14, {10.87, 224.17}},
        {3.0, 1, {49.88, 15.34}},
    };
    for (const Case& k : cases) {
        const QPolygonF poly = AnimatedRectangle{QSizeF(a, b), d, c, k.t}.polygon();
        ASSERT_EQ(poly.size(), 15);
        expectNear(poly[k.vertex], k.want, 0.01, "worked example");
    }
    // The start point never moves; every vertex stays within 10 points per axis.
    for (double t : {0.0, 1.0, 2.5, 4.0}) {
        const QPolygonF poly = AnimatedRectangle{QSizeF(a, b), d, c, t}.polygon();
        expectNear(poly[0], QPointF(d, c + d), 0, "start");
        for (int i = 0; i < 14; ++i) {
            EXPECT_LE(std::abs(poly[i + 1].x() - base[i].x()), 10.0 + 1e-9);
            EXPECT_LE(std::abs(poly[i + 1].y() - base[i].y()), 10.0 + 1e-9);
        }
    }
}

TEST(AnimatedRectangleTest, PhaseStaysInRangeAndKeepsMovingAfterAWeek)
{
    const double turn = 2 * std::numbers::pi;
    EXPECT_NEAR(phaseAt(1.0), 3.0, 1e-12);
    const double week = 7 * 24 * 3600.0;
    const double frame = 1.0 / 60.0;
    for (double s : {0.0, 10.0, 3600.0, 2 * 86400.0, week}) {
        const double t = phaseAt(s);
        EXPECT_GE(t, 0.0);
        EXPECT_LT(t, turn);
        // The same outline as the unbounded phase would give.
        const long double unbounded = 3.0L * (long double)s;
        const QPolygonF wrapped = AnimatedRectangle{QSizeF(1440, 900), 8, 48, t}.polygon();
        const QPolygonF direct =
            AnimatedRectangle{QSizeF(1440, 900), 8, 48, double(std::fmod(unbounded, (long double)turn))}.polygon();
        for (int i = 0; i < wrapped.size(); ++i)
            expectNear(wrapped[i], direct[i], 1e-6, "wrapped outline");
        // One frame later the phase has moved by a frame's step (modulo a turn).
        const double step = std::fmod(phaseAt(s + frame) - t + turn, turn);
        EXPECT_NEAR(step, 3.0 * frame, 1e-6) << s;
    }
    // A single-precision phase advanced by 0.03 per 0.01 s has stopped moving by day three.
    float grown = float(3.0 * 3 * 86400.0);
    EXPECT_EQ(grown + 0.03f, grown);
}

TEST(ClassicCardTest, SoftMaskFollowsTheOutline)
{
    for (qreal dpr : {1.0, 2.0}) {
        ClassicCard card;
        const QSizeF size(1440, 900);
        card.setLayout({size, dpr, size, true});
        for (double t : {0.0, 1.7, 4.2}) {
            card.setPhase(t);
            const QPolygonF poly = card.outline();
            // Points across the top edge's band, near the corner cut, and deep inside.
            const QPointF points[] = {{700, 2}, {700, 20}, {700, 40}, {700, 80}, {300, 10}, {20, 20},
                                      {40, 40}, {1420, 450}, {1390, 450}, {720, 450}, {30, 880}};
            for (QPointF q : points) {
                // Exact: the Gaussian of the signed distance to the outline.
                double best = 1e9;
                for (int i = 0, j = int(poly.size()) - 1; i < poly.size(); j = i++) {
                    const QPointF a = poly[j], b = poly[i], ab = b - a;
                    const double u = std::clamp(QPointF::dotProduct(q - a, ab) / QPointF::dotProduct(ab, ab), 0.0, 1.0);
                    const QPointF e = q - (a + u * ab);
                    best = std::min(best, std::hypot(e.x(), e.y()));
                }
                const double sd = poly.containsPoint(q, Qt::OddEvenFill) ? best : -best;
                EXPECT_NEAR(card.coverageAt(q), phi(sd / kCardBlur), 0.015) << q.x() << "," << q.y() << " t=" << t;
            }
            EXPECT_DOUBLE_EQ(card.coverageAt(QPointF(720, 450)), 1.0);
        }
        // The card: 0.6 above the lower third, darkening to black at the bottom.
        EXPECT_NEAR(card.cardAlphaAt(100), 0.6, 1e-6);
        EXPECT_NEAR(card.cardAlphaAt(590), 0.6, 1e-6);
        EXPECT_NEAR(card.cardAlphaAt(899.9), 1.0, 0.01);
        // The glow: strong at the edge, gone in the middle.
        EXPECT_NEAR(card.glowAlphaAt(QPointF(720, 0.5)), 0.316, 0.01); // half the stroke is off screen
        EXPECT_LT(card.glowAlphaAt(QPointF(720, 450)), 1e-6);
    }
}

TEST(ClassicCardTest, OnlyTheBandChangesWithThePhase)
{
    for (qreal dpr : {1.0, 2.0}) {
        const QSizeF size(800, 600);
        ClassicCard card;
        card.setLayout({size, dpr, size, true});
        const auto frame = [&](double t) {
            card.setPhase(t);
            QImage img((size * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
            img.setDevicePixelRatio(dpr);
            img.fill(Qt::transparent);
            QPainter p(&img);
            card.paint(p, QRegion(QRect(QPoint(), size.toSize())));
            return img;
        };
        const QImage a = frame(0.3), b = frame(2.1);
        const QRegion band = card.bandRegion();
        int changed = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                if (a.pixel(x, y) != b.pixel(x, y)) {
                    ++changed;
                    EXPECT_TRUE(band.contains(QPoint(int(x / dpr), int(y / dpr)))) << x << "," << y;
                }
        EXPECT_GT(changed, 0);
        // The middle: black at 0.6 over no glow; the bottom middle nearly black; the outer
        // edge red glow under the card's soft edge.
        const QRgb middle = a.pixel(a.width() / 2, a.height() / 2);
        EXPECT_EQ(qAlpha(middle), 153);
        EXPECT_EQ(qRed(middle), 0);
        const double dark = 0.6 + 0.4 * (3.0 * 490 / 600 - 2);
        const double glow = card.glowAlphaAt(QPointF(400, 490));
        EXPECT_NEAR(qAlpha(a.pixel(a.width() / 2, int(490 * dpr))), 255 * (dark + glow * (1 - dark)), 1.5);
        const QRgb edge = a.pixel(a.width() / 2, 0);
        EXPECT_GT(qRed(edge), 3 * qGreen(edge));
        EXPECT_GT(qAlpha(edge), 100);
        // Through another device (an image with a painter offset): the same pixels.
        QImage shifted((size * dpr).toSize() + QSize(10, 10), QImage::Format_ARGB32_Premultiplied);
        shifted.setDevicePixelRatio(dpr);
        shifted.fill(Qt::transparent);
        {
            QPainter p(&shifted);
            p.translate(5 / dpr, 5 / dpr);
            card.paint(p, QRegion(QRect(QPoint(), size.toSize())));
        }
        EXPECT_EQ(shifted.pixel(5 + a.width() / 2, 5), b.pixel(a.width() / 2, 0));
    }
}

TEST(ClassicCardTest, MaskLargerThanTheViewCoversItAll)
{
    ClassicCard card;
    card.setLayout({QSizeF(320, 400), 1.0, QSizeF(1440, 900), false});
    EXPECT_TRUE(card.bandRegion().isEmpty());
    EXPECT_DOUBLE_EQ(card.coverageAt(QPointF(1, 1)), 1.0);
    EXPECT_NEAR(card.cardAlphaAt(399), 0.6, 1e-6); // no gradient
    // A 100 x 100 mask in the middle of a larger card: only that middle shows.
    card.setLayout({QSizeF(400, 400), 1.0, QSizeF(100, 100), false});
    EXPECT_GT(card.coverageAt(QPointF(200, 200)), 0.5);
    EXPECT_LT(card.coverageAt(QPointF(30, 30)), 0.01);
}

TEST(ClassicCardTest, FrameByFrameOnlyTheChangedRegionMovesAndNothingDrifts)
{
    for (qreal dpr : {1.0, 2.0}) {
        SCOPED_TRACE(dpr);
        const QSizeF size(480, 300);
        const QRect all(QPoint(), size.toSize());
        const auto render = [&](const ClassicCard& card) {
            QImage img((size * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
            img.setDevicePixelRatio(dpr);
            QPainter p(&img);
            card.paint(p, QRegion(all));
            return img;
        };
        ClassicCard stepped;
        stepped.setLayout({size, dpr, size, true});
        stepped.setPhase(phaseAt(0));
        QImage previous = render(stepped);
        for (int frame = 1; frame <= 60; ++frame) {
            stepped.setPhase(phaseAt(frame / 60.0));
            const QImage now = render(stepped);
            const QRegion changed = stepped.changedRegion();
            for (int y = 0; y < now.height(); ++y) {
                const auto* a = reinterpret_cast<const QRgb*>(now.constScanLine(y));
                const auto* b = reinterpret_cast<const QRgb*>(previous.constScanLine(y));
                for (int x = 0; x < now.width(); ++x) {
                    if (a[x] != b[x]) {
                        ASSERT_TRUE(changed.contains(QPoint(int(x / dpr), int(y / dpr))))
                            << "frame " << frame << " at " << x << "," << y;
                    }
                }
            }
            previous = now;
        }
        // A second's worth of small steps ends where one jump to the same phase does.
        ClassicCard jumped;
        jumped.setLayout({size, dpr, size, true});
        jumped.setPhase(phaseAt(1.0));
        const QImage direct = render(jumped);
        int worst = 0;
        for (int y = 0; y < direct.height(); ++y)
            for (int x = 0; x < direct.width(); ++x)
                worst = std::max(worst, std::abs(qAlpha(direct.pixel(x, y)) - qAlpha(previous.pixel(x, y))));
        EXPECT_LE(worst, 1);
    }
}
