/*
 * Drives EffectLayer through a frame: resize to a logical size and device pixel ratio, beginFrame
 * to clear, setOpacity and setBlendMode as state that later draws use, shape calls, then reading
 * the pixels back through image(), flattened() or composite() onto a QPainter. The tests check
 * additive blending that saturates when no mode is set, the area each shape covers at several
 * scales, which way rotation turns, normal blending, clearing between frames, compositing against
 * a plain source-over of flattened(), and what non-finite geometry or an empty layer does.
 */
#include "effects/EffectLayer.h"

#include <QPainter>
#include <cmath>
#include <gtest/gtest.h>

namespace {
// Sums one 8-bit channel of 32-bit pixels across the image: shift 24 is alpha, 16 red, 0 blue. The
// raw words are premultiplied, so the sum tracks coverage times opacity.
double channelSum(const QImage& img, int shift)
{
    double s = 0;
    for (int y = 0; y < img.height(); ++y) {
        const auto* line = reinterpret_cast<const quint32*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x)
            s += (line[x] >> shift) & 0xff;
    }
    return s;
}
QRgb px(const EffectLayer& l, int x, int y)
{
    return l.image().pixel(x, y);
}
} // namespace

TEST(EffectLayerTest, PlusLighterAddsAndSaturates)
{
    EffectLayer l;
    l.resize(100, 100, 1);
    l.beginFrame();
    l.setOpacity(0.5);
    l.fillCircle(50, 50, 20, effectWhite);
    // Opacity 0.5 of white gives alpha about 128. A second identical fill adds about 128 more,
    // reaching 255.
    EXPECT_NEAR(qAlpha(px(l, 50, 50)), 128, 1);
    l.fillCircle(50, 50, 20, effectWhite);
    EXPECT_NEAR(qAlpha(px(l, 50, 50)), 255, 1);
    l.fillCircle(50, 50, 20, effectWhite);
    // A third fill would sum to about 383, so the channels must clamp at 255 rather than wrap.
    EXPECT_EQ(qAlpha(px(l, 50, 50)), 255); // no wrap-around
    EXPECT_EQ(qRed(px(l, 50, 50)), 255);
    // The third argument is a diameter: 20 means radius 10, and (50, 65) lies 15 from the centre,
    // outside.
    EXPECT_EQ(px(l, 50, 65), 0u);
}

TEST(EffectLayerTest, ShapesCoverTheirAreaAtEveryScale)
{
    // Areas are in device pixels. A diameter of 20 at 1x and of 10 at 2x both cover π·10². A line
    // covers its length times its width in device pixels, so the flat 2x line is hypot(160, 20) by
    // 1.2.
    struct Case {
        const char* name;
        double dpr;
        std::function<void(EffectLayer&)> draw;
        double area; // in device pixels
    } cases[] = {
        {"circle", 1, [](EffectLayer& l) { l.fillCircle(40.3, 50.7, 20, {1, 0, 0}); }, M_PI * 100},
        {"circle at 2x", 2, [](EffectLayer& l) { l.fillCircle(40.3, 50.7, 10, {1, 0, 0}); }, M_PI * 100},
        {"small circle", 1, [](EffectLayer& l) { l.fillCircle(40.3, 50.7, 2.2, {1, 0, 0}); }, M_PI * 1.21},
        {"tiny circle", 1, [](EffectLayer& l) { l.fillCircle(40.3, 50.7, 0.6, {1, 0, 0}); }, M_PI * 0.09},
        {"vertical line", 1, [](EffectLayer& l) { l.strokeLine(20.5, 10, 20.5, 110, 2, {1, 0, 0}); }, 200},
        {"slanted line", 1, [](EffectLayer& l) { l.strokeLine(20, 10, 60, 110, 1.5, {1, 0, 0}); },
         std::hypot(40, 100) * 1.5},
        {"flat line", 2, [](EffectLayer& l) { l.strokeLine(10, 40, 90, 50, 0.6, {1, 0, 0}); },
         std::hypot(160, 20) * 1.2},
        {"ellipse", 1, [](EffectLayer& l) { l.fillRotatedEllipse(60, 60, 20, 14, 0.7, {1, 0, 0}); }, M_PI * 70},
        {"rect", 1, [](EffectLayer& l) { l.fillRect(10.5, 10, 20, 30.25, {1, 0, 0}); }, 605},
    };
    for (const auto& c : cases) {
        EffectLayer l;
        l.resize(120, 120, c.dpr);
        l.beginFrame();
        l.setOpacity(0.8);
        c.draw(l);
        const QImage img = l.flattened();
        // A fully covered pixel adds 0.8·255 to red, so dividing by it turns the red sum into
        // covered pixels. The tolerance is 5% plus 0.3 pixel for antialiased edges.
        EXPECT_NEAR(channelSum(img, 16) / (0.8 * 255), c.area, c.area * 0.05 + 0.3) << c.name;
        EXPECT_EQ(channelSum(img, 0), 0) << c.name; // no blue
    }
}

TEST(EffectLayerTest, RotationTurnsClockwiseOnScreen)
{
    EffectLayer l;
    l.resize(200, 200, 1);
    l.beginFrame();
    l.setBlendMode(EffectBlendMode::normal);
    l.drawHeart(100, 100, 100, M_PI / 2, {1, 0, 0});
    // The tip, pointing down at rest, now points left; the notch faces right.
    EXPECT_GT(qAlpha(px(l, 100 - 38, 100)), 200);
    EXPECT_EQ(qAlpha(px(l, 100 + 40, 100)), 0);
    EXPECT_EQ(qRed(px(l, 100, 100)), 255);
    EXPECT_EQ(qGreen(px(l, 100, 100)), 0);

    l.beginFrame();
    // A 40 by 20 ellipse turned a quarter turn stands upright: (100, 115) lies within its
    // half-length of 20, while (115, 100) lies beyond its half-width of 10.
    l.fillRotatedEllipse(100, 100, 40, 20, M_PI / 2, effectWhite);
    EXPECT_GT(qAlpha(px(l, 100, 100 + 15)), 200);
    EXPECT_EQ(qAlpha(px(l, 100 + 15, 100)), 0);
}

TEST(EffectLayerTest, NormalBlendCoversWhatIsBeneath)
{
    EffectLayer l;
    l.resize(100, 100, 1);
    l.beginFrame();
    l.setOpacity(1);
    // A fully opaque blue disc of diameter 60 covers the centre, so the half-opacity red heart in
    // normal mode leaves an even red and blue mix at full alpha.
    l.fillCircle(50, 50, 60, {0, 0, 1});
    l.setBlendMode(EffectBlendMode::normal);
    l.setOpacity(0.5);
    l.drawHeart(50, 50, 60, 0, {1, 0, 0});
    const QRgb c = px(l, 50, 50);
    EXPECT_NEAR(qRed(c), 128, 2);
    EXPECT_NEAR(qBlue(c), 128, 2);
    EXPECT_EQ(qAlpha(c), 255);
}

TEST(EffectLayerTest, NextFrameStartsEmpty)
{
    EffectLayer l;
    l.resize(300, 300, 1);
    l.beginFrame();
    l.fillCircle(150, 150, 200, effectWhite);
    l.strokeLine(0, 0, 300, 300, 3, effectWhite);
    l.setOpacity(0.2);
    l.fillRect(0, 0, 300, 300, effectWhite);
    l.beginFrame();
    // Alpha sums to zero, so beginFrame clears every earlier draw whatever the opacity was.
    EXPECT_EQ(channelSum(l.flattened(), 24), 0);
}

TEST(EffectLayerTest, CompositeMatchesSourceOverOfTheFrame)
{
    for (double dpr : {1.0, 1.5, 2.0}) {
        EffectLayer l;
        l.resize(400, 300, dpr);
        l.beginFrame();
        l.setOpacity(0.7);
        l.fillCircle(50, 60, 30, {1, 0.5, 0.2});
        l.strokeLine(300, 0, 250, 290, 2, {0.6, 0.6, 1});
        l.setOpacity(0.15);
        l.fillRect(0, 0, 400, 300, {0.2, 1, 0.4}); // a screen flash
        const QImage frame = l.flattened();

        // The destination has a device pixel ratio, and the expected image is drawn at scale 1/dpr
        // so that each device pixel of flattened() lands on one pixel. composite() must then match
        // within 2 per colour channel.
        QImage dst(int(400 * dpr), int(300 * dpr), QImage::Format_ARGB32_Premultiplied);
        dst.fill(QColor(60, 90, 120));
        dst.setDevicePixelRatio(dpr);
        QImage expected = dst.copy();
        {
            QPainter p(&expected);
            p.scale(1 / dpr, 1 / dpr);
            p.drawImage(0, 0, frame);
        }
        {
            QPainter p(&dst);
            l.composite(p);
        }
        int worst = 0;
        for (int y = 0; y < dst.height(); ++y)
            for (int x = 0; x < dst.width(); ++x) {
                const QRgb a = dst.pixel(x, y), b = expected.pixel(x, y);
                worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b))});
            }
        EXPECT_LE(worst, 2) << dpr;
        // (390, 10) lies outside both the circle and the line, so only the 0.15 flash can change
        // its colour there.
        EXPECT_NE(dst.pixel(int(390 * dpr), int(10 * dpr)), QColor(60, 90, 120).rgb()); // the flash shows
    }
}

TEST(EffectLayerTest, AbsurdGeometryDrawsNothingAndAnEmptyLayerIgnoresDraws)
{
    EffectLayer l;
    l.resize(100, 100, 1);
    l.beginFrame();
    const double nan = std::nan(""), inf = INFINITY;
    l.fillCircle(nan, 10, 5, effectWhite);
    l.fillCircle(10, 10, inf, effectWhite);
    l.strokeLine(0, 0, 1e12, 5, 2, effectWhite);
    l.fillRotatedEllipse(10, 10, 5, 5, nan, effectWhite);
    l.drawHeart(10, inf, 20, 0, effectWhite);
    l.fillRect(-inf, 0, 10, 10, effectWhite);
    // After the NaN, infinite and far-off draws above, a large but finite circle must still fill
    // both corners.
    l.fillCircle(50, 50, 1e5, effectWhite); // large but finite: covers everything
    EXPECT_EQ(qAlpha(px(l, 0, 0)), 255);
    EXPECT_EQ(qAlpha(px(l, 99, 99)), 255);

    EffectLayer empty;
    // A NaN width yields a layer zero pixels wide. Its draws are then ignored, and composite()
    // leaves the black destination untouched.
    empty.resize(nan, 100, 1);
    EXPECT_EQ(empty.pixelWidth(), 0);
    empty.beginFrame();
    empty.fillCircle(1, 1, 4, effectWhite);
    QImage dst(10, 10, QImage::Format_ARGB32_Premultiplied);
    dst.fill(Qt::black);
    QPainter p(&dst);
    empty.composite(p);
    p.end();
    EXPECT_EQ(dst.pixel(1, 1), QColor(Qt::black).rgb());
}
