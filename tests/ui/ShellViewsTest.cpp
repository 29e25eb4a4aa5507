/*
 * Checks shell widgets and helpers. Symbol pixmaps are checked for every name in the source tree's
 * symbols.map. The glass back button is checked for its circular hit area and its tint. The
 * offline view's texts, size and background are checked in both appearances. Spring timing is
 * checked for overshoot and settling. The toast overlay is checked for placement, click
 * pass-through, dismissal and replacement. The appearance mode is global state, so tests that
 * switch it leave it light afterwards.
 */
#include "services/ToastManager.h"
#include "support/TestUtil.h"
#include "ui/Appearance.h"
#include "ui/GlassBackButton.h"
#include "ui/OfflineView.h"
#include "ui/Spring.h"
#include "ui/Symbols.h"
#include "ui/ToastOverlay.h"
#include "ui/ToastView.h"

#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// The symbol names of the map file, as the build put them into the resource.
QStringList mappedSymbols()
{
    // Each non-blank line that does not start with # adds its first whitespace-separated word. A
    // failed open only records a failure and yields an empty list, which the caller's ASSERT_FALSE
    // then stops on.
    QFile f(testutil::sourceDir() + "/resources/icons/symbols.map");
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QStringList names;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QString l = QString::fromUtf8(line).trimmed();
        if (!l.isEmpty() && !l.startsWith('#'))
            names << l.split(QRegularExpression("\\s+")).first();
    }
    return names;
}

} // namespace

TEST(Symbols, EveryMappedSymbolRendersInTheAskedColour)
{
    const QStringList names = mappedSymbols();
    // An empty map would let the loop pass without checking anything.
    ASSERT_FALSE(names.isEmpty());
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(Symbols::has(name));
        // At size 20 and device pixel ratio 2.0 the pixmap holds 40×40 device pixels.
        const QPixmap pm = Symbols::pixmap(name, 20, QColor(200, 30, 40), 2.0);
        ASSERT_EQ(pm.size(), QSize(40, 40));
        EXPECT_EQ(pm.devicePixelRatio(), 2.0);
        const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
        // Only fully opaque pixels are colour-checked, so partly transparent edge pixels are
        // skipped. Requiring at least one opaque pixel makes an empty pixmap fail.
        int opaque = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                if (c.alpha() == 255) {
                    ++opaque;
                    EXPECT_EQ(c.rgb(), QColor(200, 30, 40).rgb());
                }
            }
        EXPECT_GT(opaque, 0) << "nothing drawn";
    }
    // Unknown names must give null pixmaps and icons rather than a placeholder.
    EXPECT_FALSE(Symbols::has("no.such.symbol"));
    EXPECT_TRUE(Symbols::pixmap("no.such.symbol", 16, Qt::black).isNull());
    EXPECT_TRUE(Symbols::icon("no.such.symbol", Qt::black).isNull());
}

TEST(GlassBackButton, ClicksCountOnlyInsideTheCircle)
{
    int pressed = 0;
    GlassBackButton button([&] { ++pressed; });
    EXPECT_EQ(button.size(), QSize(32, 32));
    struct Case {
        QPoint at;
        bool inside;
    };
    // The button is 32×32, so the centre is (16,16). (6,6) lies about 14.1 away and counts as
    // inside, while (4,4) lies about 17.0 away and does not. This bounds the hit radius between
    // those two distances.
    for (const Case& c : {Case{{16, 16}, true}, Case{{2, 16}, true}, Case{{16, 30}, true},
                          Case{{1, 1}, false}, Case{{30, 30}, false}, Case{{31, 0}, false},
                          Case{{4, 4}, false}, Case{{6, 6}, true}}) {
        SCOPED_TRACE(testing::Message() << c.at.x() << "," << c.at.y());
        // Comparing against the count before each click keeps each case independent of earlier
        // ones.
        const int before = pressed;
        QTest::mouseClick(&button, Qt::LeftButton, {}, c.at);
        EXPECT_EQ(pressed - before, c.inside ? 1 : 0);
    }
}

TEST(GlassBackButton, CircleTintFollowsTheAppearance)
{
    appearance::setDark(true);
    EXPECT_EQ(GlassBackButton::circleColor(), QColor(255, 255, 255, 26));
    appearance::setDark(false);
    EXPECT_EQ(GlassBackButton::circleColor(), QColor(0, 0, 0, 15));
}

TEST(OfflineView, TextsSizeAndBackground)
{
    for (bool dark : {false, true}) {
        appearance::setDark(dark);
        OfflineView view;
        EXPECT_EQ(view.size(), QSize(280, 400));
        QStringList texts;
        // Labels with empty text are skipped, so only visible strings are compared.
        for (QLabel* l : view.findChildren<QLabel*>())
            if (!l->text().isEmpty())
                texts << l->text();
        const QStringList expected{"You're offline", "Check your internet connection\nto use Brelvo"};
        EXPECT_EQ(texts, expected);
        const QImage img = view.grab().toImage();
        // Pixel (5,5) samples the background near the corner.
        EXPECT_EQ(img.pixelColor(5, 5).rgb(), (dark ? QColor(0, 0, 0) : QColor(250, 250, 250)).rgb());
    }
    // Resets the global appearance so later tests start in light mode.
    appearance::setDark(false);
}

TEST(Spring, SettlesAtTheTargetWithOneOvershoot)
{
    const double r = 0.3, z = 0.7;
    EXPECT_EQ(spring::value(0, r, z), 0.0);
    const double settle = spring::settleTime(r, z);
    double peak = 0;
    // Samples every millisecond up to the settle time to find the highest value reached.
    for (double t = 0; t < settle; t += 0.001)
        peak = std::max(peak, spring::value(t, r, z));
    EXPECT_GT(peak, 1.0);  // underdamped: it overshoots ...
    EXPECT_LT(peak, 1.1);  // ... by a few percent at 0.7
    // For a further second after settling, the value must stay within 0.001 of the target.
    for (double t = settle; t < settle + 1; t += 0.01)
        EXPECT_NEAR(spring::value(t, r, z), 1.0, 0.001);
    // The curve must end exactly at 1.0 at full progress, so an animation lands on its target.
    EXPECT_EQ((spring::curve<300, 70>().valueForProgress(1.0)), 1.0);
    for (double zeta : {1.0, 1.5}) // no overshoot when critically or over-damped
        for (double t = 0; t < 2; t += 0.01)
            EXPECT_LE(spring::value(t, r, zeta), 1.0 + 1e-9);
}

TEST(ToastOverlay, ShowsTheToastAtTheTopCentreAndLetsClicksThrough)
{
    ToastManager manager;
    QWidget host;
    host.resize(280, 400);
    // The button covers the top 60 pixels, where the toast appears.
    auto* underneath = new QPushButton("under", &host);
    underneath->setGeometry(0, 0, 280, 60);
    int clicks = 0;
    QObject::connect(underneath, &QPushButton::clicked, [&] { ++clicks; });
    // The button is created first, so the overlay covers it. The later click proves that input
    // passes through.
    ToastOverlay overlay(&host, &manager);
    host.show();

    EXPECT_FALSE(overlay.isShowingToast());
    manager.show("Pinged!", QString("checkmark.circle.fill"), 60);
    ASSERT_TRUE(overlay.isShowingToast());
    EXPECT_EQ(overlay.toastView()->toast().message, "Pinged!");
    // After the spring has settled: centred, capsule 8 pixels below the top.
    testutil::spin(spring::durationMs<300, 70>() + 50);
    // A loaded machine may lag behind the animation's clock: wait for it to settle.
    EXPECT_TRUE(testutil::waitUntil([&] { return overlay.toastView()->opacity() == 1.0; }, 3000));
    // capsuleRect is in the toast view's coordinates. Translating by the view's position gives
    // overlay coordinates: the top must be 8, and the centre must be within one pixel of 140, half
    // the 280 width.
    const QRect cap = overlay.toastView()->capsuleRect().translated(overlay.toastView()->pos());
    EXPECT_EQ(cap.top(), 8);
    EXPECT_LE(std::abs(cap.center().x() - 140), 1);
    EXPECT_EQ(overlay.toastView()->opacity(), 1.0);
    // Over the toast, a click still reaches the content below.
    QTest::mouseClick(underneath, Qt::LeftButton, {}, QPoint(140, 20));
    EXPECT_EQ(clicks, 1);
    // Dismissed: it leaves with its ease-out and is hidden.
    manager.dismiss();
    // dismiss starts the leave animation, and the view stays up until it finishes.
    EXPECT_TRUE(overlay.isShowingToast()); // still leaving
    EXPECT_TRUE(testutil::waitUntil([&] { return !overlay.isShowingToast(); }, 3000));
    EXPECT_FALSE(manager.currentToast());

    // A new toast after that enters again; a replacement keeps the view and updates its text.
    manager.show("Failed to send", QString("exclamationmark.triangle.fill"), 60);
    // The second show replaces the first at once, and its missing icon must clear the icon shown
    // before.
    manager.show("Pinged!", std::nullopt, 60);
    EXPECT_TRUE(overlay.isShowingToast());
    EXPECT_EQ(overlay.toastView()->toast().message, "Pinged!");
    EXPECT_FALSE(overlay.toastView()->toast().icon);
}
