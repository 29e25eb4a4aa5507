// The classic flash view: its layout and texts, the glitch's tick sequence, the message's
// cross-fade, the wobble carrying on across a content change, clicks, the ignored effect,
// and the ripple that never runs with its fixed trigger.
#include "arrival/AudioManager.h"
#include "arrival/FakeTimers.h"
#include "arrival/FlashPanel.h"
#include "arrival/FlashPanelManager.h"
#include "arrival/FlashingViewWithMessage.h"
#include "arrival/GlitchTextEffect.h"
#include "effects/HostileTexts.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

#include <cmath>
#include <deque>

namespace {

// Gives the listed choices in order (then the first of each range).
class ScriptedRandom : public EffectRandom {
public:
    // Picks are consumed front to back; the scripted list is the only source of the glitch's
    // choices.
    explicit ScriptedRandom(std::deque<int> picks) : m_picks(std::move(picks)) {}
    // Always the lower bound, so every continuous choice is fixed.
    double uniform(double a, double) override { return a; }
    // Returns m plus the next pick, and m alone once the picks run out. In the glitch test, picks
    // 4, 1 and 0 select the offsets 5, -2 and -5 from the table listed there.
    int uniformInt(int m, int) override
    {
        if (m_picks.empty())
            return m;
        const int v = m_picks.front();
        m_picks.pop_front();
        return m + v;
    }

private:
    std::deque<int> m_picks;
};

// Four rounds let posted events that post further events finish as well; deferred deletes are
// flushed separately where a test needs them.
void settle()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

class CountingAudio : public AudioManager {
public:
    // A path with no sound behind it, so the base class never plays anything; playDoorKnock only
    // counts.
    CountingAudio() : AudioManager(QStringLiteral(":/no/such/sound.wav")) {}
    void playDoorKnock() override { ++knocks; }
    int knocks = 0;
};

struct ClassicFixture : ::testing::Test {
    // The manager takes ownership of the audio object; the raw pointer stays valid only while
    // manager lives and is used to read knocks.
    void SetUp() override
    {
        auto a = std::make_unique<CountingAudio>();
        audio = a.get();
        FlashPanelManager::Environment env;
        // The classic style is forced, the real screens are used, and fake timers keep animation
        // time under the test's control.
        env.flashStyle = [] { return QStringLiteral("classic"); };
        env.screens = [] { return QGuiApplication::screens(); };
        env.timers = timers.factory();
        manager = std::make_unique<FlashPanelManager>(std::move(a), env);
    }
    void TearDown() override
    {
        // The manager is destroyed first, then its deferred deletions are flushed, so no panel
        // from this test is left for the next one.
        manager.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    FlashingViewWithMessage* viewOf(int i)
    {
        // One panel per screen. The cast gives null when the content view is not a
        // FlashingViewWithMessage, which the tests assert against.
        return qobject_cast<FlashingViewWithMessage*>(
            static_cast<FlashPanel*>(manager->flashPanels().at(i))->contentView());
    }
    QImage grab(FlashingViewWithMessage& view)
    {
        QImage img(view.size(), QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        // Renders off screen into a transparent image with children included, so the result
        // depends only on the view's state.
        view.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
        return img;
    }
    FakeTimers timers;
    CountingAudio* audio = nullptr;
    std::unique_ptr<FlashPanelManager> manager;
};

// Pixels in r where red clearly beats blue, and where blue clearly beats red (the copies).
std::pair<int, int> colouredPixels(const QImage& img, const QRect& r)
{
    int red = 0, cyan = 0;
    for (int y = std::max(0, r.top()); y <= std::min(img.height() - 1, r.bottom()); ++y)
        for (int x = std::max(0, r.left()); x <= std::min(img.width() - 1, r.right()); ++x) {
            const QRgb p = img.pixel(x, y);
            // A channel must be above 120 and beat the other by more than 80. White (255, 255,
            // 255) therefore counts as neither, which is how the aligned text is told apart from
            // the split.
            red += qRed(p) > 120 && qRed(p) > qBlue(p) + 80;
            cyan += qBlue(p) > 120 && qBlue(p) > qRed(p) + 80;
        }
    return {red, cyan};
}

} // namespace

TEST(GlitchTextEffectTest, TicksEveryTwentiethOfASecondFromTheClock)
{
    // Offsets by index: -5, -2, 0, 2, 5.
    GlitchTextEffect glitch(QStringLiteral("Ada"), std::make_shared<ScriptedRandom>(std::deque<int>{4, 1, 0, 2, 3}));
    EXPECT_FALSE(glitch.advanceTo(1.0)); // not shown: no tick
    glitch.start(10.0);
    // 10.049 is just before 10.05, the first tick a twentieth of a second after the start.
    EXPECT_FALSE(glitch.advanceTo(10.049));
    EXPECT_EQ(glitch.ticks(), 0);
    struct Step {
        double at;
        bool animating;
        double offset;
        QPointF red;
    } steps[] = {
        {10.05, true, 5, {5, 5}},    // the first tick splits
        {10.10, false, -2, {0, 0}},  // aligned: the drawn offset is not visible
        {10.15, true, -5, {-5, -5}},
        {10.20, false, 0, {0, 0}},
        {10.25, true, 2, {2, 2}},
    };
    for (const Step& s : steps) {
        glitch.advanceTo(s.at);
        // Odd ticks split the text and even ticks align it.
        EXPECT_EQ(glitch.isAnimating(), s.animating) << s.at;
        EXPECT_DOUBLE_EQ(glitch.randomOffset(), s.offset) << s.at;
        EXPECT_EQ(glitch.redOffset(), s.red) << s.at;
        // Cyan is always the mirror of red.
        EXPECT_EQ(glitch.cyanOffset(), -s.red) << s.at;
    }
    // A late frame runs every tick it missed (parity follows time).
    glitch.advanceTo(10.40);
    // (10.40 - 10.0) / 0.05 = 8 ticks; the eighth is even, so the text is aligned.
    EXPECT_EQ(glitch.ticks(), 8);
    EXPECT_FALSE(glitch.isAnimating());
    // Removed: no tick runs any more; shown again, one new run from then.
    glitch.stop();
    EXPECT_FALSE(glitch.advanceTo(20.0));
    // Time passed while stopped adds no ticks.
    EXPECT_EQ(glitch.ticks(), 8);
    glitch.start(30.0);
    glitch.advanceTo(30.05);
    // The count starts again from the new start time.
    EXPECT_EQ(glitch.ticks(), 1);
    EXPECT_TRUE(glitch.isAnimating());
    // A split that draws offset 0 shows no displacement.
    GlitchTextEffect zero(QString(), std::make_shared<ScriptedRandom>(std::deque<int>{2}));
    zero.start(0);
    // Pick 2 selects offset 0: the split state is on, but red is not moved.
    EXPECT_FALSE(zero.advanceTo(0.05));
    EXPECT_TRUE(zero.isAnimating());
    EXPECT_EQ(zero.redOffset(), QPointF());
}

TEST_F(ClassicFixture, LayoutPutsTheMessage150AboveTheBottomWithinItsWidth)
{
    const QString longMessage = QStringLiteral(
        "This message is far longer than the card is wide, so that it has to wrap over several lines of text");
    manager->show(longMessage, QStringLiteral("Grace Hopper"), true, PingEffect::none);
    settle();
    FlashingViewWithMessage* view = viewOf(0);
    ASSERT_NE(view, nullptr);
    const QSizeF screen = view->screenSize();
    const auto& content = view->content();
    const QRectF message = content.messageRect();
    const QRectF sender = content.senderRect();
    // The message ends 150 px above the screen bottom and is at most 600 px wide. More than two 26
    // px lines means it wrapped, and the sender sits 16 px above the message, centred the same
    // way.
    EXPECT_NEAR(message.bottom(), screen.height() - 150, 0.5);
    EXPECT_LE(message.width(), 600.0);
    EXPECT_GT(message.height(), 2 * 26.0); // wrapped
    EXPECT_NEAR(message.center().x(), screen.width() / 2, 0.5);
    EXPECT_NEAR(sender.bottom(), message.top() - 16, 0.5);
    EXPECT_NEAR(sender.center().x(), screen.width() / 2, 0.5);
    EXPECT_GE(sender.height(), 40.0);
    EXPECT_EQ(content.sender().text(), QStringLiteral("Grace Hopper"));
    // Other people's text is plain text: markup is shown as it is.
    manager->show(QStringLiteral("<b>bold</b>"), QStringLiteral("<i>Eve</i>"), true, PingEffect::none);
    settle();
    // Markup is shown as text, not interpreted.
    EXPECT_EQ(view->content().message().text(), QStringLiteral("<b>bold</b>"));
    // The sender's rect is at least as wide as its label's own size, with 1 px allowed for
    // rounding.
    EXPECT_GT(view->content().senderRect().width(), view->content().sender().size().width() - 1);
}

// A megabyte from a sender: the card shows a few lines of the message and one of the name.
TEST_F(ClassicFixture, HostileTextsDrawOnlyWhatFits)
{
    for (const auto& [name, text] : hostile::texts()) {
        SCOPED_TRACE(name);
        // Each hostile text serves as both message and sender.
        manager->show(text, text, true, PingEffect::none);
        settle();
        FlashingViewWithMessage* view = viewOf(0);
        ASSERT_NE(view, nullptr);
        const auto& content = view->content();
        EXPECT_LE(content.messageRect().width(), 600.0);
        // At most four 40 px lines of message, one sender line no taller than 60 px, and no wider
        // than the screen.
        EXPECT_LE(content.messageRect().height(), 4 * 40.0);
        EXPECT_LE(content.senderRect().height(), 60.0);
        EXPECT_LE(content.senderRect().width(), view->screenSize().width());
        // Drawing these texts still gives an image.
        EXPECT_FALSE(grab(*view).isNull());
    }
}

TEST_F(ClassicFixture, GlitchSplitsTheSenderIntoRedAndCyanAndAlignedIsWhite)
{
    manager->show(QStringLiteral("Hello"), QStringLiteral("Grace Hopper"), true, PingEffect::none);
    settle();
    auto* panel = manager->flashPanels().first();
    // A fresh view with a known sequence: split at +5, aligned, split at -5.
    FlashingViewWithMessage view(manager.get(), QSizeF(panel->size()), nullptr,
                                 std::make_shared<ScriptedRandom>(std::deque<int>{4, 0, 0}));
    // Kept off screen; it is only rendered through grab.
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.setAnimationTime(0.0);
    view.show();
    // Widened by 8 px on each side so the copies shifted by 5 px still fall inside the counted
    // area.
    const QRect sender = view.content().senderRect().toAlignedRect().adjusted(-8, -8, 8, 8);
    // 0.06 is past the first tick at 0.05, so the first pick (+5) splits the text.
    view.setAnimationTime(0.06);
    ASSERT_TRUE(view.glitch().isAnimating());
    const auto [red, cyan] = colouredPixels(grab(view), sender);
    EXPECT_GT(red, 30);
    EXPECT_GT(cyan, 30);
    // 0.11 is past the second tick at 0.10, which aligns the text, so only white is drawn.
    view.setAnimationTime(0.11);
    ASSERT_FALSE(view.glitch().isAnimating());
    const auto [red2, cyan2] = colouredPixels(grab(view), sender);
    EXPECT_EQ(red2, 0);
    EXPECT_EQ(cyan2, 0);
}

TEST_F(ClassicFixture, NewMessageCrossFadesAndTheWobbleCarriesOn)
{
    manager->show(QStringLiteral("First"), QStringLiteral("Ada"), true, PingEffect::none);
    settle();
    FlashingViewWithMessage* view = viewOf(0);
    ASSERT_NE(view, nullptr);
    // Two seconds in, the message is fully opaque and the content is settled.
    view->setAnimationTime(2.0);
    EXPECT_DOUBLE_EQ(view->messageOpacity(), 1.0);
    const double phase = view->maskPhase();
    // A second show replaces the content of the panels in place, keeping the previous message for
    // the fade.
    manager->show(QStringLiteral("Second"), QStringLiteral("Bob"), true, PingEffect::none);
    settle();
    EXPECT_EQ(viewOf(0), view) << "the panels stay";
    EXPECT_EQ(view->content().message().text(), QStringLiteral("Second"));
    EXPECT_EQ(view->content().previousMessage().text(), QStringLiteral("First"));
    EXPECT_EQ(view->glitch().originalText(), QStringLiteral("Bob"));
    EXPECT_DOUBLE_EQ(view->maskPhase(), phase) << "the phase does not restart";
    // Half opaque 0.15 s after the change and fully opaque by 0.3 s.
    view->setAnimationTime(2.15);
    EXPECT_NEAR(view->messageOpacity(), 0.5, 0.01);
    view->setAnimationTime(2.3);
    EXPECT_DOUBLE_EQ(view->messageOpacity(), 1.0);
    // The phase moved 0.9 in 0.3 s, that is 3 per second; taking the remainder modulo 2π allows
    // for wrap-around.
    EXPECT_NEAR(std::remainder(view->maskPhase() - phase - 0.9, 2 * M_PI), 0.0, 1e-9);
    // A flash that stays up for a week: the phase is still in range and still moving.
    const double week = 7 * 86400.0;
    // Time in seconds; a week keeps the phase bounded and moving at the same 3 per second (0.03 in
    // 0.01 s).
    view->setAnimationTime(week);
    const double late = view->maskPhase();
    EXPECT_GE(late, 0.0);
    EXPECT_LT(late, 2 * M_PI);
    // The card draws with the same phase the view reports.
    EXPECT_DOUBLE_EQ(view->card().phase(), late);
    view->setAnimationTime(week + 0.01);
    EXPECT_NEAR(std::remainder(view->maskPhase() - late - 0.03, 2 * M_PI), 0.0, 1e-6);
}

TEST_F(ClassicFixture, AClickAnywhereDismissesEveryPanel)
{
    // Points across the panel and all three buttons; each one must dismiss.
    const std::pair<QPointF, Qt::MouseButton> clicks[] = {
        {QPointF(3, 3), Qt::LeftButton}, {QPointF(700, 450), Qt::LeftButton}, {QPointF(20, 880), Qt::LeftButton},
        {QPointF(700, 450), Qt::RightButton}, {QPointF(20, 880), Qt::MiddleButton}};
    for (const auto& [at, button] : clicks) {
        SCOPED_TRACE(int(button));
        manager->show(QStringLiteral("Hi"), QStringLiteral("Ada"), true, PingEffect::none);
        settle();
        // One panel per screen while showing.
        ASSERT_EQ(manager->flashPanels().size(), QGuiApplication::screens().size());
        FlashingViewWithMessage* view = viewOf(0);
        QMouseEvent press(QEvent::MouseButtonPress, at, view->mapToGlobal(at), button, button, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, view->mapToGlobal(at), button, Qt::NoButton,
                            Qt::NoModifier);
        // Press and release go straight to the view; the click dismisses every panel, not just
        // this one.
        QCoreApplication::sendEvent(view, &press);
        QCoreApplication::sendEvent(view, &release);
        settle();
        EXPECT_FALSE(manager->isShowing());
        EXPECT_TRUE(manager->flashPanels().isEmpty());
        // Flushes the deleted panels before the next round shows new ones.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(ClassicFixture, EffectIsIgnoredButTheDoorKnockSounds)
{
    // Of the four effects, only doorKnock plays a sound, so the count must end at exactly 1.
    for (PingEffect effect : {PingEffect::confetti, PingEffect::rain, PingEffect::love, PingEffect::doorKnock}) {
        manager->show(QStringLiteral("Hi"), QStringLiteral("Ada"), false, effect);
        settle();
        FlashingViewWithMessage* view = viewOf(0);
        ASSERT_NE(view, nullptr);
        // The classic view adds no child widget for any effect.
        EXPECT_TRUE(view->findChildren<QWidget*>().isEmpty()) << "no effect overlay";
        manager->dismiss();
        settle();
    }
    EXPECT_EQ(audio->knocks, 1);
}

TEST_F(ClassicFixture, TheFixedTriggerNeverRipplesATriggeredOneDoes)
{
    manager->show(QStringLiteral("Hello"), QStringLiteral("Ada"), true, PingEffect::none);
    settle();
    FlashingViewWithMessage* view = viewOf(0);
    view->setAnimationTime(1.0);
    const QImage still = grab(*view);
    // With the fixed trigger the ripple is never running, at any time.
    for (double t : {0.0, 1.0, 2.0, 3.0, 100.0})
        EXPECT_FALSE(view->ripple().isRunning(t));
    // The same picture as the card and texts drawn straight.
    view->setAnimationTime(1.0);
    // The same time gives the same frame, so the earlier grab can serve as the straight picture.
    EXPECT_EQ(grab(*view), still);
    // A trigger at time 1.0 starts a run; 1.1 falls inside it and 4.5 after it.
    view->ripple().setTrigger(1, 1.0);
    view->setAnimationTime(1.1);
    const QImage rippled = grab(*view);
    view->setAnimationTime(4.5); // over: drawn straight again
    const QImage after = grab(*view);
    view->setAnimationTime(1.1);
    // Setting the same trigger again does not start a new run, so at 4.5 it is still over.
    view->ripple().setTrigger(1, 1.0); // (unchanged trigger: no new run)
    EXPECT_FALSE(view->ripple().isRunning(4.5));
    // Rippled differs from the straight frame at the same time.
    view->ripple() = RippleEffect<int>(QPointF(0, 0), 0);
    EXPECT_NE(rippled, grab(*view));
    view->setAnimationTime(4.5);
    // Once the run is over, the frame matches the straight one again.
    EXPECT_EQ(after, grab(*view));
}
