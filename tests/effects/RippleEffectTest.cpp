// The ripple's displacement at chosen points and times, its timing, and that it leaves the
// frame alone while it does not run.
#include "effects/RippleEffect.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>

TEST(RippleEffectTest, DisplacementSpreadsFromTheOriginAndFades)
{
    RippleModifier m;
    m.origin = QPointF(0, 0);
    struct Case {
        double elapsed, distance, want;
    } cases[] = {
        {0.0, 0, 0},                                                  // not started
        {3.0, 0, 0},                                                  // over
        {0.1, 0, 12 * std::sin(1.5) * std::exp(-0.8)},                // at the origin
        {0.1, 100, 12 * std::sin(15 * 0.05) * std::exp(-8 * 0.05)},  // the front passed 0.05 s ago
        {0.1, 200, 0},                                                // the front arrives just now
        {0.1, 500, 0},                                                // not reached yet
        {1.5, 1000, 12 * std::sin(15 * 1.0) * std::exp(-8.0)},
    };
    for (const Case& k : cases) {
        m.elapsedTime = k.elapsed;
        EXPECT_NEAR(m.displacementAt(k.distance), k.want, 1e-9) << k.elapsed << " " << k.distance;
        // At no point may the displacement exceed the amplitude.
        EXPECT_LE(std::abs(m.displacementAt(k.distance)), m.amplitude);
    }
    m.elapsedTime = 0.1;
    const QPointF p(30, 40); // 50 from the origin, along (0.6, 0.8)
    const double d = m.displacementAt(50);
    // samplePoint pushes the point away from the origin by the displacement, along the direction
    // from the origin to the point.
    const QPointF s = m.samplePoint(p);
    EXPECT_NEAR(s.x(), 30 + 0.6 * d, 1e-9);
    EXPECT_NEAR(s.y(), 40 + 0.8 * d, 1e-9);
}

TEST(RippleEffectTest, RunsThreeSecondsAfterATriggerChange)
{
    // A run starts when the trigger value changes, timed from the moment passed with the change.
    RippleEffect<int> r(QPointF(0, 0), 0);
    for (double now : {0.0, 1.0, 100.0})
        EXPECT_FALSE(r.isRunning(now));
    r.setTrigger(0, 5.0); // the same value: nothing
    EXPECT_FALSE(r.isRunning(6.0));
    r.setTrigger(1, 10.0);
    // Running means 0 < elapsed < 3, so it is false at exactly 10.0 and 13.0; once the run is over
    // modifierAt reports elapsed 0.
    EXPECT_FALSE(r.isRunning(10.0)); // elapsed exactly 0
    EXPECT_TRUE(r.isRunning(10.5));
    EXPECT_NEAR(r.modifierAt(11.0).elapsedTime, 1.0, 1e-12);
    EXPECT_TRUE(r.isRunning(12.99));
    EXPECT_FALSE(r.isRunning(13.0)); // elapsed exactly 3
    EXPECT_DOUBLE_EQ(r.modifierAt(20.0).elapsedTime, 0.0);
}

TEST(RippleEffectTest, ApplyMovesPixelsOnlyWhileEnabled)
{
    // Vertical stripes, so a horizontal displacement shows.
    for (qreal dpr : {1.0, 2.0}) {
        QImage src(QSize(400, 300) * dpr, QImage::Format_ARGB32_Premultiplied);
        src.setDevicePixelRatio(dpr);
        for (int y = 0; y < src.height(); ++y)
            for (int x = 0; x < src.width(); ++x)
                src.setPixel(x, y, qRgba(x % 256, (x / 7) % 256, y % 256, 255));
        RippleModifier m;
        QImage target(4, 4, QImage::Format_ARGB32_Premultiplied);
        target.fill(Qt::red);
        for (double e : {0.0, 3.0, -1.0}) {
            m.elapsedTime = e;
            // For elapsed 0, 3 or negative, apply returns false and leaves the target as it was.
            EXPECT_FALSE(m.apply(src, target));
            EXPECT_EQ(target.size(), QSize(4, 4)); // untouched
        }
        m.elapsedTime = 0.08;
        // On success the target takes the source's pixel size, so at device pixel ratio 2 it is
        // 800 × 600.
        ASSERT_TRUE(m.apply(src, target));
        ASSERT_EQ(target.size(), src.size());
        int moved = 0;
        for (int y = 0; y < src.height(); y += 5) {
            for (int x = 0; x < src.width(); x += 5) {
                // samplePoint works in logical points: the pixel centre is divided by dpr,
                // displaced, scaled back, and its half-pixel offset removed before rounding.
                const QPointF sp = m.samplePoint(QPointF((x + 0.5) / dpr, (y + 0.5) / dpr)) * dpr;
                const int sx = std::clamp(int(std::lround(sp.x() - 0.5)), 0, src.width() - 1);
                const int sy = std::clamp(int(std::lround(sp.y() - 0.5)), 0, src.height() - 1);
                // Within a pixel of the exact sample point (rounding of the distance table).
                const QRgb got = target.pixel(x, y);
                bool near = false;
                for (int dy = -1; dy <= 1 && !near; ++dy)
                    for (int dx = -1; dx <= 1 && !near; ++dx)
                        near = src.pixel(std::clamp(sx + dx, 0, src.width() - 1),
                                         std::clamp(sy + dy, 0, src.height() - 1)) == got;
                EXPECT_TRUE(near) << x << "," << y;
                moved += got != src.pixel(x, y);
            }
        }
        // More than 100 sampled pixels must differ from the source, so the ripple visibly moves
        // the stripes.
        EXPECT_GT(moved, 100);
        // Beyond the front (0.08 s x 2000 = 160 points) nothing moves.
        EXPECT_EQ(target.pixel(int(390 * dpr), int(290 * dpr)), src.pixel(int(390 * dpr), int(290 * dpr)));
    }
}

TEST(RippleEffectTest, UnrippledFrameIsRedrawnOnlyWhereItChanged)
{
    // The buffers keep the last unrippled frame between calls; markChanged and markAllChanged name
    // the parts that must be redrawn into it.
    RippleBuffers buffers;
    RippleModifier on;
    on.elapsedTime = 0.1;
    const RippleModifier off;
    const QSizeF size(200, 100);
    QImage target(size.toSize(), QImage::Format_ARGB32_Premultiplied);
    QList<QRegion> drawn;
    const auto paintFrame = [&](QPainter& p, const QRegion& r) {
        drawn << r;
        p.fillRect(QRect(QPoint(), size.toSize()), Qt::blue);
    };
    const auto frame = [&](const RippleModifier& m) {
        QPainter p(&target);
        return paintThroughRipple(p, size, 1.0, m, buffers, paintFrame);
    };
    const QRegion whole(QRect(QPoint(), size.toSize()));
    const QRegion part(QRect(10, 10, 20, 20));
    buffers.markChanged(part); // before any ripple: nothing to keep
    // With the ripple off, paintThroughRipple returns false and never calls paintFrame.
    EXPECT_FALSE(frame(off));
    EXPECT_TRUE(drawn.isEmpty());
    ASSERT_TRUE(frame(on));
    EXPECT_EQ(drawn.value(0), whole) << "the first rippled frame draws everything";
    ASSERT_TRUE(frame(on));
    EXPECT_EQ(drawn.size(), 1) << "nothing changed: nothing redrawn";
    buffers.markChanged(part);
    ASSERT_TRUE(frame(on));
    EXPECT_EQ(drawn.value(1), part);
    buffers.markAllChanged();
    ASSERT_TRUE(frame(on));
    EXPECT_EQ(drawn.value(2), whole);
    // After the run, the next one starts from a whole frame again.
    EXPECT_FALSE(frame(off));
    // After a frame without ripple, a pending mark no longer limits the redraw: the next run
    // paints the whole frame again.
    buffers.markChanged(part);
    ASSERT_TRUE(frame(on));
    EXPECT_EQ(drawn.value(3), whole);
    EXPECT_EQ(drawn.size(), 4);
}
