// The edge flash: its animation values over time, its layout at two screen sizes and its
// effect overlays.
#include "arrival/AudioManager.h"
#include "arrival/EdgeFlashAnimation.h"
#include "arrival/EdgeGlow.h"
#include "arrival/FlashPanel.h"
#include "arrival/FlashPanelManager.h"
#include "arrival/SiriEdgeFlashView.h"
#include "arrival/FakeTimers.h"
#include "effects/EffectViews.h"
#include "effects/HostileTexts.h"
#include "platform/desktop/LottieAnimation.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QBackingStore>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

using namespace edgeflash;

namespace {

// Runs the queued work (and the work it queues in turn).
void settleQueued()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

TEST(EdgeFlashAnimation, ValuesAtChosenTimes)
{
    struct Case {
        double t, rotation, intensity, opacity, scale;
    };
    // Intensity: ease-in-out between 0.6 and 1.0, 2 s each way; the text: ease-out over 0.5 s.
    const Case cases[] = {
        {0.0, 0.0, 0.6, 0.0, 0.9},
        {0.5, 45.0, 0.6 + 0.4 * easeInOut(0.25), 1.0, 1.0},
        {1.0, 90.0, 0.8, 1.0, 1.0},
        {2.0, 180.0, 1.0, 1.0, 1.0},
        {3.0, 270.0, 0.8, 1.0, 1.0},
        {4.0, 0.0, 0.6, 1.0, 1.0},
        {5.0, 90.0, 0.8, 1.0, 1.0},
        {6.0, 180.0, 1.0, 1.0, 1.0},
        {61.0, 90.0, 0.8, 1.0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        const Frame f = frameAt(c.t);
        EXPECT_NEAR(f.gradientRotation, c.rotation, 1e-9);
        EXPECT_NEAR(f.glowIntensity, c.intensity, 1e-6);
        EXPECT_NEAR(f.textOpacity, c.opacity, 1e-6);
        EXPECT_NEAR(f.textScale, c.scale, 1e-6);
    }
    // Mid fade-in the ease-out curve is ahead of linear; the scale follows the opacity.
    const Frame mid = frameAt(0.25);
    EXPECT_GT(mid.textOpacity, 0.6);
    EXPECT_LT(mid.textOpacity, 0.95);
    EXPECT_NEAR(mid.textScale, 0.9 + 0.1 * mid.textOpacity, 1e-12);
    EXPECT_NEAR(mid.textOpacity, easeOut(0.5), 1e-12);
    // Breathing is symmetric about its peak and slow at both ends.
    EXPECT_NEAR(frameAt(1.5).glowIntensity, frameAt(2.5).glowIntensity, 1e-9);
    EXPECT_LT(frameAt(0.1).glowIntensity - 0.6, 0.4 * 0.1 / 2.0);
}

TEST(EdgeFlashAnimation, TimingCurves)
{
    // Known points of the standard curves.
    EXPECT_NEAR(easeInOut(0.5), 0.5, 1e-9);
    EXPECT_NEAR(easeInOut(0.25), 1.0 - easeInOut(0.75), 1e-9);
    EXPECT_NEAR(easeOut(0.5), cubicBezier(0, 0, 0.58, 1, 0.5), 1e-12);
    EXPECT_NEAR(cubicBezier(0, 0, 1, 1, 0.3), 0.3, 1e-9); // linear
    EXPECT_DOUBLE_EQ(easeOut(0.0), 0.0);
    EXPECT_DOUBLE_EQ(easeOut(1.0), 1.0);
    double last = 0;
    for (int i = 1; i <= 100; ++i) {
        const double v = easeInOut(i / 100.0);
        EXPECT_GE(v, last);
        last = v;
    }
}

TEST(EdgeFlashAnimation, GradientColours)
{
    const auto& stops = gradientColors();
    ASSERT_EQ(stops.size(), 9);
    EXPECT_EQ(stops.first(), stops.last());
    const QColor start = gradientColorAt(0);
    EXPECT_NEAR(start.redF(), 0.98, 1e-3);
    EXPECT_NEAR(start.greenF(), 0.4, 1e-3);
    const QColor green = gradientColorAt(3 * 45.0);
    EXPECT_NEAR(green.redF(), 0.4, 1e-3);
    EXPECT_NEAR(green.greenF(), 0.85, 1e-3);
    EXPECT_NEAR(green.blueF(), 0.5, 1e-3);
    EXPECT_EQ(gradientColorAt(360.0 + 90.0), gradientColorAt(90.0));
    EXPECT_EQ(gradientColorAt(-45.0), gradientColorAt(315.0));
}

TEST(EdgeFlashLayout, HandWaveAndTextColumnAtTwoScreenSizes)
{
    // 800 wide: offset x = 0.35 x 800 = 280; 1440 wide: capped at 350.
    EXPECT_EQ(handWaveRect(QSizeF(800, 600)), QRectF(200 + 280, 100 - 120, 400, 400));
    EXPECT_EQ(handWaveRect(QSizeF(1440, 900)), QRectF(520 + 350, 250 - 120, 400, 400));
    EXPECT_DOUBLE_EQ(messageMaxWidth(QSizeF(800, 600)), 560);
    EXPECT_DOUBLE_EQ(messageMaxWidth(QSizeF(1440, 900)), 700);
}

struct ViewFixture : ::testing::Test {
    void SetUp() override
    {
        FlashPanelManager::Environment env;
        env.flashStyle = [] { return QStringLiteral("siri"); };
        env.screens = [] { return QList<QScreen*>(); };
        env.timers = timers.factory();
        manager = std::make_unique<FlashPanelManager>(
            std::make_unique<AudioManager>(QStringLiteral(":/none.wav")), env);
    }
    void setContent(const QString& message, PingEffect effect, bool urgent = true)
    {
        manager->show(message, QStringLiteral("Grace Hopper"), urgent, effect);
        settleQueued();
    }
    std::unique_ptr<SiriEdgeFlashView> makeView(QSizeF size)
    {
        auto v = std::make_unique<SiriEdgeFlashView>(manager.get(), size);
        v->setAnimationTime(2.0);
        return v;
    }
    FakeTimers timers;
    std::unique_ptr<FlashPanelManager> manager;
};

TEST_F(ViewFixture, OverlayFollowsTheEffect)
{
    setContent(QStringLiteral("Hello"), PingEffect::none);
    auto view = makeView(QSizeF(1440, 900));
    struct Case {
        PingEffect effect;
        bool overlay;
        bool text;
    };
    const Case cases[] = {
        {PingEffect::none, false, true},      {PingEffect::doorKnock, false, true},
        {PingEffect::confetti, true, true},   {PingEffect::handwave, true, true},
        {PingEffect::love, true, false},      {PingEffect::fireflies, true, true},
        {PingEffect::fireworks, true, true},  {PingEffect::rain, true, true},
        {PingEffect::snow, true, true},       {PingEffect::none, false, true},
    };
    QPointer<QWidget> previous;
    for (const auto& c : cases) {
        SCOPED_TRACE(PingEffects::caseName(c.effect).toStdString());
        setContent(QStringLiteral("Hello"), c.effect);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(view->overlayEffect(), c.effect);
        EXPECT_EQ(view->effectOverlay() != nullptr, c.overlay);
        EXPECT_EQ(view->showsTextBlock(), c.text);
        EXPECT_TRUE(previous.isNull()) << "the old overlay is replaced";
        if (QWidget* o = view->effectOverlay()) {
            EXPECT_EQ(o->parentWidget(), view.get());
            EXPECT_TRUE(o->testAttribute(Qt::WA_TransparentForMouseEvents));
            EXPECT_EQ(view->childAt(o->geometry().center()), nullptr)
                << "clicks pass through the overlay to the view";
            if (c.effect != PingEffect::handwave) {
                EXPECT_EQ(o->geometry(), view->rect());
            }
        }
        previous = view->effectOverlay();
    }
}

TEST_F(ViewFixture, VectorAnimationsPlayOnceOrLoop)
{
    setContent(QStringLiteral("Party"), PingEffect::confetti);
    auto view = makeView(QSizeF(1440, 900));
    auto* confetti = qobject_cast<LottieAnimationView*>(view->effectOverlay());
    ASSERT_NE(confetti, nullptr);
    EXPECT_TRUE(confetti->hasAnimation());
    EXPECT_EQ(confetti->loopMode(), LottieAnimationView::LoopMode::playOnce);

    setContent(QStringLiteral("Hi"), PingEffect::handwave);
    auto* wave = qobject_cast<LottieAnimationView*>(view->effectOverlay());
    ASSERT_NE(wave, nullptr);
    EXPECT_TRUE(wave->hasAnimation());
    EXPECT_EQ(wave->loopMode(), LottieAnimationView::LoopMode::loop);
}

TEST_F(ViewFixture, HandWaveGeometryAndTextColumnInTheView)
{
    const QString longMessage = QStringLiteral(
        "This message is long enough that it has to wrap over several lines on any screen");
    for (const QSizeF size : {QSizeF(800, 600), QSizeF(1440, 900)}) {
        SCOPED_TRACE(size.width());
        setContent(longMessage, PingEffect::handwave);
        auto view = makeView(size);
        ASSERT_NE(view->effectOverlay(), nullptr);
        EXPECT_EQ(QRectF(view->effectOverlay()->geometry()), handWaveRect(size));

        const double column = messageMaxWidth(size);
        EXPECT_DOUBLE_EQ(view->messageColumnWidth(), column);
        const QRectF msg = view->messageRect();
        EXPECT_LE(msg.width(), column + 0.5);
        EXPECT_GT(msg.width(), column * 0.75) << "a long message fills most of the column";
        EXPECT_GT(msg.height(), 2 * 48) << "it wraps";
        // Centred horizontally, the sender line above with 20 points between.
        EXPECT_NEAR(msg.center().x(), size.width() / 2, 1.0);
        const QRectF sender = view->senderRect();
        EXPECT_NEAR(sender.center().x(), size.width() / 2, 1.0);
        EXPECT_NEAR(msg.top() - sender.bottom(), 20.0, 0.5);
        // The block is centred vertically.
        EXPECT_NEAR((sender.top() + msg.bottom()) / 2, size.height() / 2, 1.0);
    }
}

// A megabyte from a sender: the edge view and the hearts draw at most a few lines of the
// message and one of the name, inside their columns, whatever the text is.
TEST_F(ViewFixture, HostileTextsDrawOnlyWhatFits)
{
    const QSizeF size(1440, 900);
    QFont messageFont = QGuiApplication::font();
    messageFont.setPixelSize(int(kMessageFontSize));
    messageFont.setWeight(QFont::Bold);
    const double line = QFontMetricsF(messageFont).height();
    for (const auto& [name, text] : hostile::texts()) {
        SCOPED_TRACE(name);
        manager->show(text, text, true, PingEffect::none);
        settleQueued();
        auto view = makeView(size);
        EXPECT_LE(view->messageRect().width(), view->messageColumnWidth() + 0.5);
        EXPECT_LE(view->messageRect().height(), 4 * line + 2);
        EXPECT_LE(view->senderRect().height(), 40.0) << "one line for the name";
        EXPECT_LE(view->senderRect().width(), size.width() + 0.5);
        QImage img(size.toSize(), QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        view->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);

        manager->show(text, text, true, PingEffect::love);
        settleQueued();
        auto hearts = qobject_cast<HeartPhysicsView*>(view->effectOverlay());
        ASSERT_NE(hearts, nullptr);
        const QImage& label = hearts->messageLabel(2.0);
        EXPECT_LE(label.width(), int(2 * (size.width() + 30))) << "the name gets one line of the screen";
        EXPECT_LE(label.height(), int(2 * (30 + 16 + 4 * 60 + 20)));
    }
}

TEST_F(ViewFixture, NewContentReplacesTextInPlace)
{
    setContent(QStringLiteral("Short"), PingEffect::none);
    auto view = makeView(QSizeF(1440, 900));
    const QRectF before = view->messageRect();
    setContent(QStringLiteral("A somewhat longer message"), PingEffect::none);
    EXPECT_GT(view->messageRect().width(), before.width());
    setContent(QString(), PingEffect::none);
    EXPECT_TRUE(view->messageRect().isEmpty());
}

// A second love ping during a love flash: the hearts keep falling and their text block shows
// the latest sender and message (on screen, not only in the view's fields).
TEST_F(ViewFixture, LoveAfterLoveShowsTheLatestPing)
{
    manager->show(QStringLiteral("First love"), QStringLiteral("Ada"), true, PingEffect::love);
    settleQueued();
    auto view = makeView(QSizeF(800, 600));
    auto* hearts = qobject_cast<HeartPhysicsView*>(view->effectOverlay());
    ASSERT_NE(hearts, nullptr);
    const auto textBlock = [&] {
        const QPointF origin = hearts->messageLabelOrigin(1);
        const QImage& label = hearts->messageLabel(1);
        QImage img(800, 600, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        view->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
        return img.copy(QRectF(origin, QSizeF(label.size())).toAlignedRect());
    };
    const QImage first = textBlock();

    manager->show(QStringLiteral("Second love, longer"), QStringLiteral("Grace"), true, PingEffect::love);
    settleQueued();
    EXPECT_EQ(view->effectOverlay(), hearts) << "the same effect keeps its view";
    EXPECT_EQ(hearts->message(), QStringLiteral("Second love, longer"));
    EXPECT_EQ(hearts->senderName(), QStringLiteral("Grace"));
    const QImage second = textBlock();
    EXPECT_NE(first.size(), second.size());

    // What is drawn is the new text: the same as a fresh view of the second ping draws.
    HeartPhysicsView fresh(QSizeF(800, 600), QStringLiteral("Second love, longer"), QStringLiteral("Grace"));
    EXPECT_EQ(fresh.messageLabel(1), hearts->messageLabel(1));
    EXPECT_EQ(fresh.messageLabelOrigin(1), hearts->messageLabelOrigin(1));
}

TEST_F(ViewFixture, AnimationClockStartsAtFirstShow)
{
    setContent(QStringLiteral("Hi"), PingEffect::none);
    SiriEdgeFlashView view(manager.get(), QSizeF(800, 600));
    EXPECT_DOUBLE_EQ(view.elapsed(), 0.0) << "nothing runs before the view is shown";
    const Frame f0 = view.currentFrame();
    EXPECT_DOUBLE_EQ(f0.textOpacity, 0.0);
    EXPECT_DOUBLE_EQ(f0.textScale, 0.9);
    EXPECT_DOUBLE_EQ(f0.glowIntensity, 0.6);
    view.setAnimationTime(1.0);
    EXPECT_NEAR(view.currentFrame().gradientRotation, 90.0, 1e-9);
    EXPECT_DOUBLE_EQ(view.currentFrame().textOpacity, 1.0);
}

// Pixels of the rendered view: dark veil in the middle, bright glow at the edges, white text.
TEST_F(ViewFixture, RendersVeilGlowAndText)
{
    setContent(QStringLiteral("HELLO"), PingEffect::none);
    auto view = makeView(QSizeF(800, 600));
    QImage img(800, 600, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    view->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);

    const QColor middle = img.pixelColor(250, 240);
    EXPECT_NEAR(middle.alpha(), 191, 2) << "veil: black at 0.75";
    EXPECT_LT(middle.red() + middle.green() + middle.blue(), 10);

    int brightEdges = 0;
    for (QPoint p : {QPoint(400, 5), QPoint(400, 594), QPoint(5, 300), QPoint(794, 300)}) {
        const QColor c = img.pixelColor(p);
        if (c.alpha() > 230 && std::max({c.red(), c.green(), c.blue()}) > 120)
            ++brightEdges;
    }
    EXPECT_EQ(brightEdges, 4) << "the glow runs along every edge";

    const QRectF msg = view->messageRect();
    int white = 0;
    for (int x = int(msg.left()); x < int(msg.right()); ++x) {
        const QColor c = img.pixelColor(x, int(msg.center().y()));
        if (c.red() > 240 && c.green() > 240 && c.blue() > 240)
            ++white;
    }
    EXPECT_GT(white, 5) << "the message is drawn in white";
}

// The one-pass composition (straight into a premultiplied image) shows what the layers drawn
// one after another show: veil, particles, glow and text.
TEST_F(ViewFixture, OnePassFlashAgreesWithTheLayersDrawnInTurn)
{
    for (PingEffect effect : {PingEffect::none, PingEffect::rain, PingEffect::fireworks}) {
        SCOPED_TRACE(PingEffects::caseName(effect).toStdString());
        setContent(QStringLiteral("HELLO"), effect);
        auto view = makeView(QSizeF(800, 600));
        view->show(); // starts the effect's engine; the clock stays at the frozen time
        if (auto* canvas = qobject_cast<EffectCanvasView*>(view->effectOverlay())) {
            for (int i = 0; i < 90; ++i)
                canvas->advanceFrame(10.0 + i / 60.0);
            ASSERT_FALSE(canvas->layer().touchedRegion().isEmpty());
        }
        QImage direct(800, 600, QImage::Format_ARGB32_Premultiplied);
        QImage layered(800, 600, QImage::Format_RGBA8888_Premultiplied);
        QImage opaque(800, 600, QImage::Format_RGB32); // a window without alpha: over black
        direct.fill(Qt::transparent);
        layered.fill(Qt::transparent);
        opaque.fill(Qt::black);
        view->render(&direct, QPoint(), QRegion(), QWidget::DrawChildren);
        view->render(&layered, QPoint(), QRegion(), QWidget::DrawChildren);
        view->render(&opaque, QPoint(), QRegion(), QWidget::DrawChildren);
        const QImage other = layered.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        int worst = 0, worstOpaque = 0, lit = 0;
        for (int y = 0; y < 600; y += 3)
            for (int x = 0; x < 800; x += 3) {
                const QRgb a = direct.pixel(x, y), b = other.pixel(x, y), o = opaque.pixel(x, y);
                worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
                // Premultiplied over black: the colour channels as they are, fully opaque.
                worstOpaque = std::max({worstOpaque, std::abs(qRed(o) - qRed(b)), std::abs(qGreen(o) - qGreen(b)),
                                        std::abs(qBlue(o) - qBlue(b)), 255 - qAlpha(o)});
                lit += qRed(a) + qGreen(a) + qBlue(a) > 60;
            }
        EXPECT_LE(worst, 3);
        EXPECT_LE(worstOpaque, 3);
        EXPECT_GT(lit, 100);
    }
}

// A running flash writes each frame's changes straight into its window's backing store, the
// rest kept from the frames before: what the store holds is at every frame the whole frame a
// full repaint draws (no particle left behind where one was, none missing, glow and text whole).
TEST(EdgeFlashFrames, TheStoreAlwaysHoldsTheWholeFrame)
{
    QScreen* screen = QGuiApplication::screens().last(); // 800 x 600
    for (PingEffect effect : {PingEffect::rain, PingEffect::fireworks, PingEffect::love, PingEffect::none}) {
        SCOPED_TRACE(PingEffects::caseName(effect).toStdString());
        FakeTimers timers;
        FlashPanelManager::Environment env;
        env.flashStyle = [] { return QStringLiteral("siri"); };
        env.screens = [screen] { return QList<QScreen*>{screen}; };
        env.timers = timers.factory();
        FlashPanelManager manager(std::make_unique<AudioManager>(QStringLiteral(":/none")), env);
        manager.show(QStringLiteral("Look at this"), QStringLiteral("Ada"), true, effect);
        ASSERT_TRUE(testutil::waitUntil([&] { return !manager.flashPanels().isEmpty(); }));
        QWidget* panel = manager.flashPanels().first();
        auto* view = qobject_cast<SiriEdgeFlashView*>(static_cast<FlashPanel*>(panel)->contentView());
        ASSERT_NE(view, nullptr);
        // Checked at a few moments: early (text fading in), with particles all over, later
        // (fireworks' sky flashes come and go), and after a second ping replaced the text.
        for (int shown : {5, 60, 150, 200}) {
            SCOPED_TRACE(shown);
            if (shown == 200)
                manager.show(QStringLiteral("A second, longer message"), QStringLiteral("Grace"), true, effect);
            ASSERT_TRUE(testutil::waitUntil([&] { return view->frameClock().framesShown() >= shown; }, 20000));
            view->frameClock().stop();
            settleQueued(); // a frame on its way is written
            auto* device = panel->backingStore()->paintDevice();
            ASSERT_EQ(device->devType(), QInternal::Image);
            const QImage stored = static_cast<QImage*>(device)->copy(0, 0, 800, 600);
            // In the store's own format (opaque where the window has no alpha: over black).
            QImage repainted(800, 600, stored.format());
            repainted.fill(stored.hasAlphaChannel() ? Qt::transparent : Qt::black);
            view->render(&repainted, QPoint(), QRegion(), QWidget::DrawChildren);
            int differing = 0;
            for (int y = 0; y < 600; ++y) {
                const auto* a = reinterpret_cast<const QRgb*>(stored.constScanLine(y));
                const auto* b = reinterpret_cast<const QRgb*>(repainted.constScanLine(y));
                for (int x = 0; x < 800; ++x)
                    differing += a[x] != b[x];
            }
            EXPECT_EQ(differing, 0);
            view->frameClock().start();
        }
        // Most frames took the short road (the first ones are whole repaints).
        EXPECT_GT(view->framesWrittenDirectly(), 100);
        manager.dismiss();
        settleQueued();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST(EdgeGlowMasks, SharedPerScreenSizeAndDependOnlyOnIt)
{
    auto a = GlowMasks::forSize(QSizeF(800, 600), 1.0);
    auto b = GlowMasks::forSize(QSizeF(800, 600), 1.0);
    auto c = GlowMasks::forSize(QSizeF(1440, 900), 1.0);
    EXPECT_EQ(a.get(), b.get()) << "computed once per size";
    EXPECT_NE(a.get(), c.get());
    ASSERT_GT(a->band, 0);
    // Every cell is inside the band along the edges.
    EXPECT_EQ(a->alpha.size(), a->angle.size() * 3);
    const QRegion band = a->bandRegion();
    EXPECT_TRUE(band.contains(QPoint(400, 2)));
    EXPECT_TRUE(band.contains(QPoint(2, 300)));
    EXPECT_FALSE(band.contains(QPoint(400, 300)));
}

TEST(EdgeGlowMasks, RecolouringTurnsTheRainbow)
{
    // The colour at the top middle after a quarter turn is the one that was a quarter turn
    // behind it: the gradient moves, the masks stay.
    EdgeGlowRenderer r;
    r.setSize(QSizeF(800, 800), 1.0);
    const auto render = [&](double rotation) {
        QImage img(800, 800, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        r.paint(p, rotation, 1.0, QRegion());
        p.end();
        return img;
    };
    const QImage at0 = render(0);
    const QImage at90 = render(90);
    // Square screen: a quarter turn of the gradient maps the right edge onto the bottom edge.
    const QColor right0 = at0.pixelColor(795, 400);
    const QColor bottom90 = at90.pixelColor(400, 795);
    EXPECT_NEAR(right0.red(), bottom90.red(), 3);
    EXPECT_NEAR(right0.green(), bottom90.green(), 3);
    EXPECT_NEAR(right0.blue(), bottom90.blue(), 3);
    EXPECT_NE(at0.pixelColor(795, 400), at90.pixelColor(795, 400));
    // The innermost band is fully transparent: nothing is painted past the glow.
    EXPECT_LT(at0.pixelColor(400, 300).alpha(), 3);
}

TEST(EdgeGlowMasks, DirectAndBufferedStripsAgree)
{
    // A premultiplied target takes the strip straight from the grid; another format goes
    // through the strip image. Both must show the same glow over the veil.
    EdgeGlowRenderer direct, buffered;
    direct.setSize(QSizeF(900, 500), 1.0);
    buffered.setSize(QSizeF(900, 500), 1.0);
    for (int strip = 0; strip < EdgeGlowRenderer::kStrips; ++strip) {
        SCOPED_TRACE(strip);
        const QRect r = direct.stripRect(strip);
        ASSERT_FALSE(r.isEmpty());
        QImage a(r.size(), QImage::Format_ARGB32_Premultiplied);
        QImage b(r.size(), QImage::Format_RGBA8888_Premultiplied);
        a.fill(Qt::red); // replaced, not blended
        b.fill(Qt::red);
        {
            QPainter pa(&a);
            direct.paintStrip(pa, strip, 33.0, 0.7, true);
            QPainter pb(&b);
            buffered.paintStrip(pb, strip, 33.0, 0.7, true);
        }
        const QImage bb = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        int worst = 0;
        for (int y = 0; y < a.height(); y += 7) {
            for (int x = 0; x < a.width(); x += 7) {
                const QColor ca = a.pixelColor(x, y), cb = bb.pixelColor(x, y);
                worst = std::max({worst, std::abs(ca.red() - cb.red()), std::abs(ca.green() - cb.green()),
                                  std::abs(ca.blue() - cb.blue()), std::abs(ca.alpha() - cb.alpha())});
            }
        }
        EXPECT_LE(worst, 1);
        EXPECT_GE(a.pixelColor(r.width() / 2, r.height() / 2).alpha(), 191) << "veil included";
    }
}

TEST(LottieCache, LoadsOnlyOurOwnNamedAnimations)
{
    auto confetti = LottieAnimationCache::shared().animation(QStringLiteral("confetti"));
    ASSERT_NE(confetti, nullptr);
    EXPECT_GT(confetti->totalFrames(), 1);
    EXPECT_GT(confetti->duration(), 1.0);
    auto wave = LottieAnimationCache::shared().animation(QStringLiteral("Waving"));
    ASSERT_NE(wave, nullptr);
    EXPECT_EQ(wave->size(), QSize(400, 400));
    for (const QString& bad : {QStringLiteral("nothing"), QStringLiteral("../animations/confetti"),
                               QStringLiteral("/etc/passwd"), QString()}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_EQ(LottieAnimationCache::shared().animation(bad), nullptr);
    }
    // An empty animation view draws nothing and does not fail.
    LottieAnimationView empty(nullptr);
    empty.resize(100, 100);
    empty.play(LottieAnimationView::LoopMode::loop);
    EXPECT_FALSE(empty.isPlaying());
    QImage img(100, 100, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    empty.render(&img);
    EXPECT_EQ(img.pixelColor(50, 50).alpha(), 0);
}

TEST(LottieView, RendersTheWavingHandAndLoops)
{
    LottieAnimationView view(LottieAnimationCache::shared().animation(QStringLiteral("Waving")));
    view.resize(400, 400);
    view.play(LottieAnimationView::LoopMode::loop);
    view.showTime(0.2);
    const int early = view.currentFrame();
    QImage img(400, 400, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    view.render(&img);
    // The palm is drawn opaque in the middle, the corners stay clear.
    EXPECT_EQ(img.pixelColor(205, 250).alpha(), 255);
    EXPECT_EQ(img.pixelColor(2, 2).alpha(), 0);
    const QColor palm = img.pixelColor(205, 250);
    EXPECT_GT(palm.red(), 200);
    EXPECT_GT(palm.green(), 150);
    // A loop wraps round: the same frame one cycle later.
    view.showTime(0.2 + 48.0 / 30.0);
    EXPECT_EQ(view.currentFrame(), early);
}

TEST(LottieView, PlayOnceStopsOnTheLastFrame)
{
    LottieAnimationView view(LottieAnimationCache::shared().animation(QStringLiteral("confetti")));
    view.resize(192, 108);
    view.play(LottieAnimationView::LoopMode::playOnce);
    view.showTime(1000.0);
    auto a = LottieAnimationCache::shared().animation(QStringLiteral("confetti"));
    EXPECT_EQ(view.currentFrame(), a->totalFrames() - 1);
}

} // namespace

namespace {

// The confetti crosses the whole screen: over its run, pieces show in every fifth of the
// width, in the middle of the screen too, not only near the corners it is fired from.
TEST(LottieView, ConfettiCrossesTheWholeScreen)
{
    auto confetti = LottieAnimationCache::shared().animation(QStringLiteral("confetti"));
    ASSERT_TRUE(confetti);
    const int w = 480, h = 270;
    QImage frame(w, h, QImage::Format_ARGB32_Premultiplied);
    int columns[5] = {}, middle = 0;
    for (int f = 0; f < confetti->totalFrames(); f += 10) {
        frame.fill(Qt::transparent);
        confetti->render(f, frame);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (qAlpha(frame.pixel(x, y)) < 128)
                    continue;
                ++columns[x * 5 / w];
                middle += x > w / 3 && x < 2 * w / 3 && y > h / 3 && y < 2 * h / 3;
            }
    }
    for (int c = 0; c < 5; ++c)
        EXPECT_GT(columns[c], 2000) << "fifth " << c << " of the width";
    EXPECT_GT(middle, 1500) << "the middle of the screen";
}

} // namespace
