// The floating panel's flashing view: its text and layout, the mask at the main screen's
// size (or 100 x 100), what reaches its pixels, and the wobble running only while shown.
#include "support/TestUtil.h"
#include "ui/FlashingView.h"

#include <QImage>

#include <gtest/gtest.h>

namespace {

QImage grab(FlashingView& view)
{
    QImage img(view.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    view.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

// Near-white pixels (the text) in the rectangle.
int whitePixels(const QImage& img, const QRect& r)
{
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb p = img.pixel(x, y);
            n += qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200;
        }
    return n;
}

} // namespace

TEST(FlashingViewTest, TextWrapsCentredAboveTheBottomPadding)
{
    FlashingView view;
    view.setMainScreenSize([] { return std::optional<QSizeF>(QSizeF(1440, 900)); });
    view.resize(420, 500);
    view.setAnimationTime(0.0);
    EXPECT_EQ(FlashingView::text(), QStringLiteral("Hey! name is looking for you!"));
    const QImage img = grab(view);
    const QRectF text = view.textRect();
    EXPECT_LE(text.width(), 240.0);
    EXPECT_GT(text.height(), 40.0); // more than one line at 26 points
    EXPECT_NEAR(text.center().x(), 210.0, 1.0);
    EXPECT_NEAR(text.center().y(), (500.0 - 64.0) / 2, 1.0);
    EXPECT_GT(whitePixels(img, text.toAlignedRect()), 200);
    EXPECT_EQ(whitePixels(img, QRect(0, 0, 420, int(text.top()) - 2)), 0);
    // The mask is larger than the view: the card covers all of it, over the glow.
    for (QPoint at : {QPoint(210, 30), QPoint(100, 400), QPoint(400, 250)}) {
        const double glow = view.card().glowAlphaAt(at);
        EXPECT_NEAR(qAlpha(img.pixel(at)), 255 * (0.6 + glow * 0.4), 1.5);
    }
    const QRgb corner = img.pixel(2, 250);
    EXPECT_GT(qAlpha(corner), 153);
    EXPECT_GT(qRed(corner), 3 * qGreen(corner));
}

TEST(FlashingViewTest, WithoutAMainScreenOnlyTheMiddleShowsTheCard)
{
    FlashingView view;
    view.setMainScreenSize([] { return std::optional<QSizeF>(); });
    view.resize(420, 500);
    view.setAnimationTime(0.0);
    EXPECT_EQ(view.maskSize(), QSizeF(100, 100));
    const QImage img = grab(view);
    // Far from the middle only the glow remains.
    for (QPoint at : {QPoint(210, 100), QPoint(60, 60), QPoint(210, 420)}) {
        const double glow = view.card().glowAlphaAt(at);
        EXPECT_NEAR(qAlpha(img.pixel(at)), 255 * glow, 1.5);
    }
    EXPECT_GT(qAlpha(img.pixel(210, 250)), 100);
    // The text outside the small mask is hidden with the card.
    const QRectF text = view.textRect();
    EXPECT_EQ(whitePixels(img, QRect(int(text.left()), int(text.top()), int(text.width()), 20)), 0);
}

TEST(FlashingViewTest, WobbleRunsFromTheFrameClockWhileShown)
{
    FlashingView view;
    view.setMainScreenSize([] { return std::optional<QSizeF>(QSizeF(400, 300)); });
    view.resize(400, 300);
    view.setAnimationTime(1.0);
    EXPECT_NEAR(view.maskPhase(), 3.0, 1e-9);
    view.setAnimationTime(std::nullopt);
    EXPECT_DOUBLE_EQ(view.elapsed(), 0.0); // not shown yet
    view.show();
    ASSERT_TRUE(testutil::waitUntil([&] { return view.frameClock().framesProduced() > 3; }));
    const double shown = view.elapsed();
    EXPECT_GT(shown, 0.0);
    EXPECT_NEAR(view.card().phase(), view.maskPhase(), 0.5);
    view.hide();
    const double paused = view.elapsed();
    const int produced = view.frameClock().framesProduced();
    testutil::spin(100);
    EXPECT_DOUBLE_EQ(view.elapsed(), paused);
    EXPECT_EQ(view.frameClock().framesProduced(), produced);
    // The ripple never runs: its trigger is fixed.
    EXPECT_FALSE(view.ripple().isRunning(paused));
}
