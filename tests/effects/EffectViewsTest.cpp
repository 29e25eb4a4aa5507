/*
 * Checks the effect views under a running Qt event loop. The factory maps each effect to its
 * widget class. Canvas views turn frame dates into engine steps through their frame driver, draw
 * particles into a layer and report the region that changed. A FrameClock paced by a fence
 * produces the frames. Views get a ManualEffectClock and seeded random sources, so dates and
 * particles repeat from run to run. The driver's stored date appears only after posted events run,
 * so tests that render again and again call processPosted between frames to get measured steps
 * rather than repeated first-frame steps.
 */
#include "EffectTestSupport.h"
#include "effects/EffectViewFactory.h"
#include "effects/EffectViews.h"
#include "effects/FrameClock.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QThread>
#include <QWidget>
#include <gtest/gtest.h>

namespace {
// Matches the 800 by 600 parent widgets, so each view is expected to fill its parent exactly.
const QSizeF screen(800, 600);

// Flushes the event queue so that work a view puts off until after a frame, such as storing the
// frame date, is done before the next assertion or frame.
void processPosted()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
}
} // namespace

// Effects that have a canvas view get that exact class, parented, screen-sized and transparent to
// the mouse; the four other effects get no view at all.
TEST(EffectViewFactoryTest, BuildsTheViewOfEachEffectAndNothingForOthers)
{
    QWidget parent;
    parent.resize(800, 600);
    struct Case {
        PingEffect effect;
        const char* className;
    } cases[] = {{PingEffect::love, "HeartPhysicsView"},
                 {PingEffect::fireflies, "FirefliesCanvasView"},
                 {PingEffect::fireworks, "FireworksCanvasView"},
                 {PingEffect::rain, "RainCanvasView"},
                 {PingEffect::snow, "SnowCanvasView"}};
    for (const auto& c : cases) {
        QWidget* w = createEffectView(c.effect, screen, "hello", "Ada", &parent);
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->metaObject()->className(), c.className);
        EXPECT_EQ(w->parentWidget(), &parent);
        EXPECT_EQ(w->size(), QSize(800, 600));
        EXPECT_TRUE(w->testAttribute(Qt::WA_TransparentForMouseEvents));
        // A click anywhere lands on the flash view beneath.
        EXPECT_EQ(parent.childAt(QPoint(400, 300)), nullptr);
        // Freed here; the rain and heart views made below stay children of the parent and are
        // deleted with it.
        delete w;
    }
    for (auto e : {PingEffect::none, PingEffect::confetti, PingEffect::handwave, PingEffect::doorKnock})
        EXPECT_EQ(createEffectView(e, screen, "x", "y", &parent), nullptr);
    auto* rain = qobject_cast<RainCanvasView*>(createEffectView(PingEffect::rain, screen, "", "", &parent));
    ASSERT_NE(rain, nullptr);
    // The factory supplies the rain splash colour itself; the same value is passed by hand when a
    // RainCanvasView is built directly further down.
    EXPECT_EQ(rain->splashColor(), QColor::fromRgbF(0.8f, 0.85f, 1.0f));
    auto* hearts = qobject_cast<HeartPhysicsView*>(createEffectView(PingEffect::love, screen, "msg", "Bo", &parent));
    ASSERT_NE(hearts, nullptr);
    EXPECT_EQ(hearts->message(), "msg");
    EXPECT_EQ(hearts->senderName(), "Bo");
}

// Fireflies are owed at 80 per second, so the accumulator after each render shows the step the
// driver chose: 80 × step, minus one for each firefly spawned.
TEST(EffectCanvasViewTest, FrameStepMeasuresFromTheStoredDateAndCapsStalls)
{
    auto clock = std::make_shared<ManualEffectClock>();
    FirefliesCanvasView view(screen, nullptr, std::make_shared<SeededEffectRandom>(1), clock);
    view.engine().start(800, 600);
    RecordingCanvas canvas;
    view.renderFrame(canvas, 100.0);
    EXPECT_NEAR(view.engine().spawnAccumulator, 1.28 - 1, 1e-9); // first frame: 0.016
    EXPECT_FALSE(view.frameDriver().lastDate());                 // stored after the pass
    view.renderFrame(canvas, 100.010);
    EXPECT_NEAR(view.engine().spawnAccumulator, 0.56, 1e-9); // the same older date: 0.016 again
    processPosted();
    ASSERT_TRUE(view.frameDriver().lastDate());
    EXPECT_EQ(*view.frameDriver().lastDate(), 100.010);
    view.renderFrame(canvas, 100.020);
    // After the stored 100.010, the step is 0.010, which owes 0.8: 0.56 + 0.8 = 1.36, so one
    // firefly is spawned and 0.36 is left.
    EXPECT_NEAR(view.engine().spawnAccumulator, 0.56 + 0.8 - 1, 1e-6); // 0.010
    processPosted();
    const double before = view.engine().spawnAccumulator;
    // The half-second gap since the stored 100.020 counts as one capped 0.033 s step, which owes
    // 80 × 0.033 = 2.64 more.
    view.renderFrame(canvas, 100.520);
    EXPECT_NEAR(view.engine().spawnAccumulator, before + 80 * 0.033 - 2, 1e-6); // capped
    // Every op the fireflies drew uses additive plusLighter blending.
    for (const auto& op : canvas.ops)
        EXPECT_EQ(op.blend, EffectBlendMode::plusLighter);
    EXPECT_FALSE(canvas.ops.empty());
}

// Showing the parent starts the engine at the parent's width, and hiding the view stops the engine
// and drops its particles.
TEST(EffectCanvasViewTest, ShownViewStartsItsEngineAndHiddenViewStopsIt)
{
    QWidget flash;
    flash.resize(800, 600);
    auto* view = new SnowCanvasView(screen, &flash, std::make_shared<SeededEffectRandom>(4));
    // The view keeps no clock: the one of the window it is in drives it.
    FrameClock frames(&flash);
    // The producer returns whether advanceFrame reported any changed region for the date the clock
    // passes in.
    frames.setProducer([view](double date) { return !view->advanceFrame(date).isEmpty(); });
    flash.show();
    frames.start();
    EXPECT_TRUE(view->engine().running);
    EXPECT_EQ(view->engine().screenWidth, 800);
    // Waits through up to 20 rounds of event processing, each at most 50 ms, for clock-driven
    // frames to spawn the first snowflake.
    for (int i = 0; i < 20 && view->engine().particles.empty(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_FALSE(view->engine().particles.empty()); // frames keep coming while shown
    // The checks below run with no event processing in between, so hiding must stop and empty the
    // engine at once.
    view->hide();
    EXPECT_FALSE(view->engine().running);
    EXPECT_TRUE(view->engine().particles.empty());
}

TEST(EffectCanvasViewTest, EachViewPaintsItsParticles)
{
    auto clock = std::make_shared<ManualEffectClock>();
    // The views have no parent and are owned by the vector; all of them share the manual clock,
    // which keeps advancing from one view to the next.
    std::vector<std::unique_ptr<EffectCanvasView>> views;
    views.emplace_back(new FirefliesCanvasView(screen, nullptr, std::make_shared<SeededEffectRandom>(1), clock));
    views.emplace_back(new FireworksCanvasView(screen, nullptr, std::make_shared<SeededEffectRandom>(1), clock));
    views.emplace_back(new RainCanvasView(screen, QColor::fromRgbF(0.8f, 0.85f, 1.0f), nullptr,
                                          std::make_shared<SeededEffectRandom>(1), clock));
    views.emplace_back(new SnowCanvasView(screen, nullptr, std::make_shared<SeededEffectRandom>(1), clock));
    views.emplace_back(new HeartPhysicsView(screen, "Hello there", "Ada", nullptr,
                                            std::make_shared<SeededEffectRandom>(1), clock));
    for (auto& v : views) {
        QImage before(800, 600, QImage::Format_ARGB32_Premultiplied);
        before.fill(Qt::transparent);
        // Not shown: run the engine by hand for two seconds, then paint one frame.
        RecordingCanvas sink;
        // engine() is reached through each concrete view type, so each type is cast and started
        // separately at the full screen size.
        if (auto* f = qobject_cast<FirefliesCanvasView*>(v.get()))
            f->engine().start(800, 600);
        if (auto* f = qobject_cast<FireworksCanvasView*>(v.get()))
            f->engine().start(800, 600);
        if (auto* f = qobject_cast<RainCanvasView*>(v.get()))
            f->engine().start(800, 600);
        if (auto* f = qobject_cast<SnowCanvasView*>(v.get()))
            f->engine().start(800, 600);
        if (auto* f = qobject_cast<HeartPhysicsView*>(v.get()))
            f->engine().start(800, 600);
        // 120 frames of 1/60 s make two seconds; processPosted after each frame lets the driver
        // store the date, so every step measures 1/60 s instead of the first-frame 0.016.
        for (int i = 0; i < 120; ++i) {
            clock->advance(1.0 / 60);
            v->renderFrame(sink, clock->now());
            processPosted();
        }
        // The next displayed frame draws into the view's layer, which its paint shows.
        clock->advance(1.0 / 60);
        // After two seconds of particles, advanceFrame draws into the layer and must report some
        // changed region.
        EXPECT_FALSE(v->advanceFrame(clock->now()).isEmpty());
        QImage img(800, 600, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        v->render(&img);
        // Counts pixels with any alpha; more than 200 lit pixels shows that the widget's paint put
        // the layer's particles on screen.
        long lit = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                lit += qAlpha(img.pixel(x, y)) > 0;
        EXPECT_GT(lit, 200) << v->metaObject()->className();
    }
}

// A pixel check of the tile tracking: a screen that only ever repaints the region each frame
// reports as changed looks exactly like one repainted whole, also when a burst's sky flash
// (a fill of the whole layer) fades and ends.
TEST(EffectCanvasViewTest, RepaintingWhatChangedShowsTheSameAsRepaintingAll)
{
    auto clock = std::make_shared<ManualEffectClock>();
    FireworksCanvasView view(screen, nullptr, std::make_shared<SeededEffectRandom>(7), clock);
    view.engine().start(800, 600);
    // Clears only the clipped region with Source mode, then composites the layer over it, so
    // pixels outside the region keep whatever an earlier frame left there.
    const auto composite = [&view](QImage& img, const QRegion& region) {
        QPainter p(&img);
        p.setClipRegion(region);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(img.rect(), Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        view.layer().composite(p);
    };
    // shown builds up frames that were repainted only inside each reported region, as a screen
    // would be.
    QImage shown(800, 600, QImage::Format_ARGB32_Premultiplied);
    shown.fill(Qt::transparent);
    int flashFrames = 0, flashEnds = 0;
    bool flashing = false;
    for (int frame = 0; frame < 6 * 60; ++frame) {
        clock->advance(1.0 / 60);
        const QRegion changed = view.advanceFrame(clock->now());
        processPosted();
        composite(shown, changed);
        // A non-zero top byte of fullLayerFill marks a frame that carries the sky flash; the
        // counters record flashing frames and each change from flashing to not flashing.
        const bool flash = (view.layer().fullLayerFill() >> 24) != 0;
        flashFrames += flash;
        flashEnds += flashing && !flash;
        flashing = flash;
        QImage whole(800, 600, QImage::Format_ARGB32_Premultiplied);
        // whole is the reference: the same layer composited over the full rect of a freshly made
        // image.
        composite(whole, QRegion(whole.rect()));
        if (shown != whole) {
            long differing = 0;
            for (int y = 0; y < whole.height(); ++y)
                for (int x = 0; x < whole.width(); ++x)
                    differing += shown.pixel(x, y) != whole.pixel(x, y);
            FAIL() << "frame " << frame << ": " << differing << " pixels keep an older frame";
        }
    }
    // Seed 7 must produce at least one flash and its end within six seconds, or the fade-out case
    // would go untested.
    EXPECT_GT(flashFrames, 0);
    EXPECT_GT(flashEnds, 0);
}

TEST(HeartPhysicsViewTest, TextBlockIsRenderedOnceAndCentred)
{
    HeartPhysicsView view(QSizeF(1000, 800), "A message long enough to wrap onto a second line of text", "Ada");
    // Asking twice at the same scale must return the cached image, which shows in the unchanged
    // cacheKey.
    const QImage a = view.messageLabel(1);
    const qint64 key = a.cacheKey();
    EXPECT_EQ(view.messageLabel(1).cacheKey(), key);
    // Wrapping limits the width to 0.55 of the 1000-wide screen plus 20, at most 571 pixels; the
    // long message then needs two lines, which are more than 100 pixels tall.
    EXPECT_LE(a.width(), 0.55 * 1000 + 20 + 1);
    EXPECT_GT(a.height(), 2 * 50);
    // The origin puts the label's centre at the screen centre, (500, 400), within one pixel.
    const QPointF o = view.messageLabelOrigin(1);
    EXPECT_NEAR(o.x() + a.width() / 2.0, 500, 1);
    EXPECT_NEAR(o.y() + a.height() / 2.0, 400, 1);
    // Scale 2 renders at twice the pixel width and tags the image with a device pixel ratio of 2.
    const QImage& b = view.messageLabel(2);
    EXPECT_NEAR(b.width(), 2 * a.width(), 2);
    EXPECT_EQ(b.devicePixelRatio(), 2);
}

namespace {
// A display server that answers each frame when the test says.
class HeldFence final : public FrameFence {
public:
    // Holds each frame's completion callback until answer releases it, oldest first.
    void mark(QWidget*, std::function<void()> reached) override { pending.push_back(std::move(reached)); }
    void answer()
    {
        // answer needs at least one pending mark; it runs the callback, then flushes posted events
        // so the clock reacts before the test checks.
        auto next = std::move(pending.front());
        pending.erase(pending.begin());
        next();
        processPosted();
    }
    std::vector<std::function<void()>> pending;
};

// Polls with 1 ms sleeps for up to two seconds and returns the final check, so a wait that times
// out fails its assertion.
bool spinUntil(const std::function<bool()>& done)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 2000) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    return done();
}
} // namespace

// A frame whose answer comes after its slot passed: the next frame is made at once, not at
// the slot after; close before the next slot, that slot makes it.
TEST(FrameClockTest, AFrameLateForItsSlotIsFollowedAtOnce)
{
    QWidget paced;
    paced.resize(100, 100);
    auto time = std::make_shared<ManualEffectClock>();
    auto fence = std::make_shared<HeldFence>();
    FrameClock frames(&paced, time);
    frames.setFence(fence);
    std::vector<double> dates;
    frames.setProducer([&dates](double date) {
        dates.push_back(date);
        return true;
    });
    // Times are set in multiples of the clock's period p, so the slots fall at p, 2p and 3p.
    const double p = frames.period();
    // Reports the frame as shown; after that the clock must have marked exactly one frame on the
    // fence.
    const auto painted = [&] {
        frames.framePresented();
        processPosted();
        ASSERT_EQ(fence->pending.size(), 1u);
    };
    frames.start();
    painted();
    time->set(1.1 * p); // the first slot passes while the frame is on its way
    // The clock counts the missed slot only while the event loop runs, hence the spin.
    ASSERT_TRUE(spinUntil([&] { return frames.framesMissed() == 1; }));
    time->set(1.2 * p);
    // Answered at 1.2p, after slot p has passed, so the next frame is produced at once with date
    // 1.2p.
    fence->answer();
    ASSERT_EQ(dates.size(), 2u) << "made when the late frame was shown";
    EXPECT_DOUBLE_EQ(dates.back(), 1.2 * p);

    painted();
    time->set(2.05 * p);
    ASSERT_TRUE(spinUntil([&] { return frames.framesMissed() == 2; }));
    time->set(2.9 * p); // the next slot is a tenth of a period away
    // Answered at 2.9p, only 0.1p before slot 3p, so no frame comes yet; moving time to 3.01p lets
    // that slot produce the third frame.
    fence->answer();
    EXPECT_EQ(dates.size(), 2u);
    time->set(3.01 * p);
    ASSERT_TRUE(spinUntil([&] { return dates.size() == 3; }));
    EXPECT_DOUBLE_EQ(dates.back(), 3.01 * p);
    // Two frames were shown; the third was produced but has not been presented.
    EXPECT_EQ(frames.framesShown(), 2);
    frames.stop();
}
