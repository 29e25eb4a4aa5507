// The flash panel manager with two configured offscreen screens of different sizes.
#include "arrival/AudioManager.h"
#include "arrival/FlashPanel.h"
#include "arrival/FlashPanelManager.h"
#include "arrival/FlashingViewWithMessage.h"
#include "arrival/SiriEdgeFlashView.h"
#include "arrival/FakeTimers.h"
#include "arrival/FocusFakes.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QThread>

namespace {

// Runs the queued work (and the work it queues in turn).
void settleQueued()
{
    // The loop makes four passes because queued work can queue more work, and one pass of
    // sendPostedEvents and processEvents only runs what was already waiting. Four passes let
    // chains of follow-up work up to that depth finish before a test checks state.
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Counts door knocks instead of playing them, so tests can check how often the manager asked for
// the knock. The base constructor's sound path is never played, because playDoorKnock is
// overridden.
class CountingAudio : public AudioManager {
public:
    CountingAudio() : AudioManager(QStringLiteral(":/no/such/sound.wav")) {}
    void playDoorKnock() override { ++knocks; }
    int knocks = 0;
};

// Builds a manager over the two offscreen screens, fake timers and a style string each test can
// change. The audio pointer is taken before the unique_ptr is moved into the manager, which owns
// it from then on.
struct Fixture : ::testing::Test {
    void SetUp() override
    {
        // Precondition: the geometry checks below rely on exactly two screens from the offscreen
        // configuration.
        ASSERT_EQ(QGuiApplication::screens().size(), 2) << "needs the two-screen configuration";
        auto a = std::make_unique<CountingAudio>();
        audio = a.get();
        FlashPanelManager::Environment env;
        // Every style read is counted, so a test can check how often the manager asks. With two
        // screens one show reads it twice.
        env.flashStyle = [this] {
            ++styleReads;
            return style;
        };
        env.screens = [] { return QGuiApplication::screens(); };
        env.timers = timers.factory();
        manager = std::make_unique<FlashPanelManager>(std::move(a), env);
    }
    void TearDown() override
    {
        // The manager goes first. Delivering DeferredDelete afterwards frees any panels it handed
        // to deleteLater, so nothing leaks into the next test.
        manager.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Lets the queued work run.
    void settle() { settleQueued(); }
    // Forwards with the fixed sender "Ada" and then settles, because manager->show changes nothing
    // inside the call (see ShowAndDismissAreQueuedInCallOrder).
    void show(const QString& msg, bool urgent, PingEffect effect = PingEffect::none,
              std::optional<double> duration = std::nullopt)
    {
        manager->show(msg, QStringLiteral("Ada"), urgent, effect, duration);
        settle();
    }
    // Returns null when the panel's content is not a SiriEdgeFlashView, as with the classic style.
    // The static_cast assumes the widget is a FlashPanel.
    SiriEdgeFlashView* viewOf(QWidget* panel)
    {
        return qobject_cast<SiriEdgeFlashView*>(static_cast<FlashPanel*>(panel)->contentView());
    }

    // Declared before manager, so on destruction the fake timers outlive the manager that holds
    // timers made by their factory.
    FakeTimers timers;
    CountingAudio* audio = nullptr;
    QString style = QStringLiteral("siri");
    int styleReads = 0;
    std::unique_ptr<FlashPanelManager> manager;
};

// Before any show, every accessor reports the empty state, and the default duration is 5 seconds.
// A dismiss with nothing showing must be a no-op that emits no panelsChanged.
TEST_F(Fixture, InitialStateAndDismissWithNothingShowing)
{
    EXPECT_EQ(manager->currentMessage(), QString());
    EXPECT_EQ(manager->senderName(), QString());
    EXPECT_FALSE(manager->isShowing());
    EXPECT_FALSE(manager->isUrgent());
    EXPECT_EQ(manager->currentEffect(), PingEffect::none);
    EXPECT_TRUE(manager->flashPanels().isEmpty());
    EXPECT_EQ(manager->dismissTimer(), nullptr);
    EXPECT_DOUBLE_EQ(manager->defaultDuration(), 5.0);
    EXPECT_EQ(manager->audioPlayer(), audio);

    int panelsChanged = 0;
    QObject::connect(manager.get(), &FlashPanelManager::panelsChanged, [&] { ++panelsChanged; });
    manager->dismiss();
    settle();
    EXPECT_FALSE(manager->isShowing());
    EXPECT_EQ(panelsChanged, 0);
}

// show, dismiss and show are all queued and run in call order after settle. The state seen
// afterwards is that of the last call, "Second" from "Bob", urgent with snow.
TEST_F(Fixture, ShowAndDismissAreQueuedInCallOrder)
{
    manager->show(QStringLiteral("Hi"), QStringLiteral("Ada"), false, PingEffect::none);
    EXPECT_FALSE(manager->isShowing()) << "show must not act inside the call";
    EXPECT_EQ(manager->currentMessage(), QString());
    manager->dismiss();
    manager->show(QStringLiteral("Second"), QStringLiteral("Bob"), true, PingEffect::snow);
    settle();
    EXPECT_TRUE(manager->isShowing());
    EXPECT_EQ(manager->currentMessage(), QStringLiteral("Second"));
    EXPECT_EQ(manager->senderName(), QStringLiteral("Bob"));
    EXPECT_TRUE(manager->isUrgent());
    EXPECT_EQ(manager->currentEffect(), PingEffect::snow);
}

// The DirectConnection runs the lambda on whichever thread emits isShowingChanged, so recording
// currentThread shows where the queued show really ran. The worker only queues the call and is
// joined before the wait.
TEST_F(Fixture, ShowFromAnotherThreadRunsOnTheMainThread)
{
    QThread* seen = nullptr;
    QObject::connect(manager.get(), &FlashPanelManager::isShowingChanged, manager.get(),
                     [&] { seen = QThread::currentThread(); }, Qt::DirectConnection);
    std::unique_ptr<QThread> worker(QThread::create([&] {
        manager->show(QStringLiteral("From afar"), QStringLiteral("Ada"), false, PingEffect::none);
    }));
    worker->start();
    worker->wait();
    ASSERT_TRUE(testutil::waitUntil([&] { return manager->isShowing(); }));
    EXPECT_EQ(seen, QCoreApplication::instance()->thread());
}

// One panel per screen, in the same order as QGuiApplication::screens(). Each panel matches its
// screen's geometry exactly and carries frameless, on-top, no-focus and translucent settings.
TEST_F(Fixture, OnePanelPerScreenCoveringItExactly)
{
    show(QStringLiteral("Look up"), false);
    const QList<QScreen*> screens = QGuiApplication::screens();
    const QList<QWidget*> panels = manager->flashPanels();
    ASSERT_EQ(panels.size(), screens.size());
    // The second screen sits to the right of the 1440-wide first one and 120 pixels lower. A panel
    // placed by the first screen's origin would therefore fail on it.
    EXPECT_EQ(screens[0]->geometry(), QRect(0, 0, 1440, 900));
    EXPECT_EQ(screens[1]->geometry(), QRect(1440, 120, 800, 600));
    for (int i = 0; i < screens.size(); ++i) {
        QWidget* panel = panels[i];
        SCOPED_TRACE(i);
        EXPECT_TRUE(panel->isVisible());
        EXPECT_EQ(panel->geometry(), screens[i]->geometry());
        EXPECT_EQ(panel->screen(), screens[i]);
        const Qt::WindowFlags flags = panel->windowFlags();
        EXPECT_TRUE(flags & Qt::FramelessWindowHint);
        EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
        EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
        EXPECT_TRUE(panel->testAttribute(Qt::WA_TranslucentBackground));
        EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
        SiriEdgeFlashView* view = viewOf(panel);
        ASSERT_NE(view, nullptr);
        // Each view gets its own screen's size, 1440x900 for the first and 800x600 for the second,
        // not one shared size.
        EXPECT_EQ(view->screenSize(), QSizeF(screens[i]->geometry().size()));
        EXPECT_EQ(view->size(), screens[i]->geometry().size());
        EXPECT_EQ(view->manager(), manager.get());
    }
    // One read per panel, so two for two screens. The style is not cached across panels.
    EXPECT_EQ(styleReads, 2) << "the style is read for every panel";
}

// Only the exact lowercase string "classic" picks the classic view. Capitalisation, a trailing
// space, an empty string or any other word falls back to the edge view.
TEST_F(Fixture, ExactlyClassicShowsTheClassicFlashAnyOtherValueTheEdge)
{
    struct Case {
        QString value;
        bool classic;
    } cases[] = {
        {QStringLiteral("classic"), true}, {QStringLiteral("siri"), false},     {QString(), false},
        {QStringLiteral("sparkly"), false}, {QStringLiteral("Classic"), false}, {QStringLiteral("classic "), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value.toStdString());
        style = k.value;
        show(QStringLiteral("Hi"), true);
        const auto screens = QGuiApplication::screens();
        ASSERT_EQ(manager->flashPanels().size(), screens.size());
        for (int i = 0; i < screens.size(); ++i) {
            QWidget* content = static_cast<FlashPanel*>(manager->flashPanels()[i])->contentView();
            auto* classic = qobject_cast<FlashingViewWithMessage*>(content);
            // Exactly one of the two casts must succeed for each panel, so a case cannot pass with
            // both views or neither.
            EXPECT_EQ(classic != nullptr, k.classic);
            EXPECT_EQ(viewOf(manager->flashPanels()[i]) != nullptr, !k.classic);
            if (classic) {
                EXPECT_EQ(classic->screenSize(), QSizeF(screens[i]->geometry().size()));
                EXPECT_EQ(classic->manager(), manager.get());
            }
        }
        // Dismissing between cases makes the next show build fresh panels and read the newly set
        // style.
        manager->dismiss();
        settle();
    }
}

// A non-urgent flash with no duration gets a single timer due at the default 5 seconds on the fake
// clock.
TEST_F(Fixture, NonUrgentClosesAfterFiveSeconds)
{
    show(QStringLiteral("Hi"), false);
    ASSERT_NE(manager->dismissTimer(), nullptr);
    EXPECT_DOUBLE_EQ(timers.nextDue(), 5.0);
    // QPointer turns null once its widget is destroyed, so the list can check destruction after
    // the manager has dropped its panels.
    QList<QPointer<QWidget>> panels;
    for (QWidget* p : manager->flashPanels())
        panels.append(p);

    // 4.99 is just short of the deadline, so the flash must still be up. Reaching 5.0 exactly must
    // close it.
    timers.advanceTo(4.99);
    settle();
    EXPECT_TRUE(manager->isShowing());
    timers.advanceTo(5.0);
    settle();
    EXPECT_FALSE(manager->isShowing());
    EXPECT_TRUE(manager->flashPanels().isEmpty());
    EXPECT_EQ(manager->dismissTimer(), nullptr);
    EXPECT_EQ(manager->currentMessage(), QString());
    EXPECT_EQ(manager->senderName(), QString());
    // Closed panels are freed through deleteLater, so they only become null after the deferred
    // deletes are delivered here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const auto& p : panels)
        EXPECT_TRUE(p.isNull()) << "closed panels are destroyed";
}

// An explicit 2.5-second duration replaces the default 5 for a non-urgent flash.
TEST_F(Fixture, GivenDurationIsUsed)
{
    show(QStringLiteral("Hi"), false, PingEffect::none, 2.5);
    EXPECT_DOUBLE_EQ(timers.nextDue(), 2.5);
    timers.advanceTo(2.5);
    settle();
    EXPECT_FALSE(manager->isShowing());
}

// Urgent flashes create no timer at all, so even an hour on the fake clock leaves them showing.
TEST_F(Fixture, UrgentStaysUntilClicked)
{
    show(QStringLiteral("Now!"), true);
    EXPECT_EQ(manager->dismissTimer(), nullptr);
    EXPECT_EQ(timers.pendingCount(), 0);
    timers.advanceTo(3600);
    settle();
    EXPECT_TRUE(manager->isShowing());
    EXPECT_TRUE(manager->isUrgent());
}

// The replace rules, as (time, urgent) pings and the expected end of the flash.
struct ReplaceCase {
    const char* name;
    bool firstUrgent;
    double secondAt;
    bool secondUrgent;
    double endsAt; // < 0: stays until clicked
};

TEST_F(Fixture, ReplaceRules)
{
    // In the third row the urgent first ping has no timer, and the timed second one at 10 gets a
    // fresh 5 seconds, so the flash ends at 15.
    const ReplaceCase cases[] = {
        {"timed then timed restarts the count", false, 4.0, false, 9.0},
        {"timed then urgent cancels the timer", false, 4.0, true, -1},
        {"urgent then timed gets a timer", true, 10.0, false, 15.0},
        {"urgent then urgent stays", true, 1.0, true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own timers and manager, so every case starts at time 0 with no
        // leftover timer from the fixture's manager.
        FakeTimers local;
        FlashPanelManager::Environment env;
        env.flashStyle = [] { return QStringLiteral("siri"); };
        env.screens = [] { return QGuiApplication::screens(); };
        env.timers = local.factory();
        FlashPanelManager m(std::make_unique<CountingAudio>(), env);
        int panelsChanged = 0;
        QObject::connect(&m, &FlashPanelManager::panelsChanged, [&] { ++panelsChanged; });

        m.show(QStringLiteral("first"), QStringLiteral("Ada"), c.firstUrgent, PingEffect::none);
        settle();
        const QList<QWidget*> before = m.flashPanels();
        ASSERT_EQ(before.size(), 2);
        local.advanceTo(c.secondAt);
        settleQueued();
        ASSERT_TRUE(m.isShowing());
        m.show(QStringLiteral("second"), QStringLiteral("Bob"), c.secondUrgent, PingEffect::rain);
        settle();
        // A second ping while showing updates the existing panels instead of rebuilding them.
        // panelsChanged fires only once, for the first show.
        EXPECT_EQ(m.flashPanels(), before) << "the open panels are kept";
        EXPECT_EQ(panelsChanged, 1);
        EXPECT_EQ(m.currentMessage(), QStringLiteral("second"));
        EXPECT_EQ(m.senderName(), QStringLiteral("Bob"));
        EXPECT_EQ(m.isUrgent(), c.secondUrgent);
        EXPECT_EQ(m.currentEffect(), PingEffect::rain);
        for (QWidget* panel : before) {
            auto* view = viewOf(panel);
            // The new effect reaches the views already on screen.
            EXPECT_EQ(view->overlayEffect(), PingEffect::rain) << "views follow the content";
        }
        // A negative endsAt means the second ping was urgent. Another 1000 seconds must pass
        // without the flash closing.
        if (c.endsAt < 0) {
            EXPECT_EQ(m.dismissTimer(), nullptr);
            local.advanceTo(c.secondAt + 1000);
            settle();
            EXPECT_TRUE(m.isShowing());
        } else {
            // Checks 0.01 seconds before endsAt and then exactly at it, so an end that comes early
            // or late fails.
            local.advanceTo(c.endsAt - 0.01);
            settle();
            EXPECT_TRUE(m.isShowing());
            local.advanceTo(c.endsAt);
            settle();
            EXPECT_FALSE(m.isShowing());
        }
    }
}

TEST_F(Fixture, ClickOnAnyPanelOrOverlayDismissesAll)
{
    // Each case clicks a different screen at a different spot: the veil, the text, the glow
    // and an effect overlay on top of them.
    struct Click {
        int screen;
        PingEffect effect;
        // (-1, -1) marks that the click goes to the centre of the view's effect overlay, resolved
        // below once the overlay exists.
        QPoint at; // in panel coordinates; (-1, -1): the middle of the effect overlay
        Qt::MouseButton button = Qt::LeftButton;
    };
    const Click clicks[] = {
        {0, PingEffect::none, QPoint(300, 200)},
        {1, PingEffect::none, QPoint(400, 300)},
        {1, PingEffect::none, QPoint(5, 5)},
        {0, PingEffect::handwave, QPoint(-1, -1)},
        {1, PingEffect::confetti, QPoint(-1, -1)},
        {0, PingEffect::snow, QPoint(-1, -1)},
        // Any button: a right or middle click dismisses as well.
        {0, PingEffect::none, QPoint(300, 200), Qt::RightButton},
        {1, PingEffect::rain, QPoint(-1, -1), Qt::MiddleButton},
        {0, PingEffect::love, QPoint(-1, -1), Qt::RightButton},
    };
    for (const auto& c : clicks) {
        SCOPED_TRACE(PingEffects::caseName(c.effect).toStdString() + " on screen "
                     + std::to_string(c.screen) + ", button " + std::to_string(int(c.button)));
        show(QStringLiteral("Click me"), true, c.effect);
        QList<QWidget*> panels = manager->flashPanels();
        ASSERT_EQ(panels.size(), 2);
        SiriEdgeFlashView* view = viewOf(panels[c.screen]);
        QPoint at = c.at;
        // The effect overlay's position is only known after show, so the sentinel is replaced with
        // the centre of its geometry.
        if (at == QPoint(-1, -1)) {
            ASSERT_NE(view->effectOverlay(), nullptr);
            at = view->effectOverlay()->geometry().center();
        }
        QWindow* window = panels[c.screen]->windowHandle();
        ASSERT_NE(window, nullptr);
        // The click is sent to the panel's QWindow at a point in window coordinates. Left, right
        // and middle buttons must all dismiss every panel, not just the clicked one.
        QTest::mouseClick(window, c.button, Qt::NoModifier, at);
        settle();
        EXPECT_FALSE(manager->isShowing());
        EXPECT_TRUE(manager->flashPanels().isEmpty());
        // Flushing deferred deletes leaves no panels from this case alive when the next case
        // shows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A timed flash behind a locker (or the screensaver) keeps its time: the panels hide, the
// count stops at the lock and goes on from there at the unlock.
TEST_F(Fixture, TimedFlashWaitsBehindTheLockAndRunsOutAfterTheUnlock)
{
    // This test builds its own manager m with a screen lock and a clock read from the fake timers.
    // The manager needs both to measure how much of the flash's time is left at the lock.
    FakeScreenLock lock;
    FlashPanelManager::Environment env;
    env.flashStyle = [] { return QStringLiteral("siri"); };
    env.screens = [] { return QGuiApplication::screens(); };
    env.timers = timers.factory();
    env.screenLock = [&lock] { return &lock; };
    env.now = [this] { return timers.now(); };
    FlashPanelManager m(std::make_unique<AudioManager>(QStringLiteral(":/none")), env);
    // Each isVisible() result counts as 0 or 1, so the lambda returns the number of shown panels.
    const auto visiblePanels = [&m] {
        int n = 0;
        for (QWidget* p : m.flashPanels())
            n += p->isVisible();
        return n;
    };

    // lockAt and unlockAt are seconds after the flash's start, within its 5-second default.
    struct Case {
        bool screensaver;
        double lockAt, unlockAt;
    };
    // Locks shorter and far longer than the time left, by the lock and by the screensaver.
    for (const Case c : {Case{false, 2.0, 3.0}, Case{false, 1.0, 601.0}, Case{true, 4.5, 100.0}}) {
        SCOPED_TRACE(c.unlockAt);
        // The cases share one fake clock that is never reset, so each case measures from the
        // current time.
        const double start = timers.now();
        m.show(QStringLiteral("Behind the lock"), QStringLiteral("Ada"), false, PingEffect::none);
        settle();
        ASSERT_EQ(visiblePanels(), 2);
        timers.advanceTo(start + c.lockAt);
        // The panels are expected to hide right after the changed signal, with no settle, so the
        // manager must react to it at once.
        lock.set(!c.screensaver, c.screensaver);
        EXPECT_EQ(visiblePanels(), 0);
        ASSERT_TRUE(m.heldDismissal().has_value());
        // The held value is the time left at the lock, for example 5 - 2 = 3 seconds.
        EXPECT_NEAR(*m.heldDismissal(), 5.0 - c.lockAt, 1e-9);
        // While the time is held, no dismissal timer exists, so no time passes on it behind the
        // lock.
        EXPECT_EQ(m.dismissTimer(), nullptr);
        timers.advanceTo(start + c.unlockAt);
        settle();
        EXPECT_TRUE(m.isShowing()) << "the flash outlasts the lock";
        lock.set(false);
        settle();
        EXPECT_EQ(visiblePanels(), 2);
        EXPECT_FALSE(m.heldDismissal().has_value());
        // Expected end: the unlock time plus the time that was left at the lock.
        const double end = start + c.unlockAt + (5.0 - c.lockAt);
        EXPECT_NEAR(timers.nextDue(), end, 1e-9);
        timers.advanceTo(end - 0.01);
        settle();
        EXPECT_TRUE(m.isShowing());
        timers.advanceTo(end);
        settle();
        EXPECT_FALSE(m.isShowing());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A flash that starts behind the lock starts counting at the unlock; an urgent ping
    // meanwhile drops the held time.
    lock.set(true);
    // A flash shown while locked holds the full 5 seconds instead of starting its count.
    m.show(QStringLiteral("Held from the start"), QStringLiteral("Ada"), false, PingEffect::none);
    settle();
    EXPECT_EQ(visiblePanels(), 0);
    EXPECT_EQ(m.heldDismissal(), std::optional<double>(5.0));
    // Sixty seconds behind the lock cost the held flash nothing. Its 5 seconds start at the
    // unlock.
    timers.advanceTo(timers.now() + 60);
    lock.set(false);
    settle();
    EXPECT_NEAR(timers.nextDue(), timers.now() + 5.0, 1e-9);
    lock.set(true);
    // An urgent ping behind the lock clears the held time, so no timer starts after the unlock and
    // the flash stays until it is dismissed.
    m.show(QStringLiteral("Urgent"), QStringLiteral("Ada"), true, PingEffect::none);
    settle();
    EXPECT_FALSE(m.heldDismissal().has_value());
    lock.set(false);
    settle();
    EXPECT_EQ(timers.pendingCount(), 0);
    EXPECT_TRUE(m.isShowing());
    m.dismiss();
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The knock plays for each doorKnock flash, whether urgent or not and even when it replaces a
// flash that is showing. Other effects, such as confetti, play nothing.
TEST_F(Fixture, DoorKnockPlaysForEveryDoorKnockFlash)
{
    show(QStringLiteral("Knock"), false, PingEffect::doorKnock);
    EXPECT_EQ(audio->knocks, 1);
    show(QStringLiteral("Knock again"), false, PingEffect::doorKnock);
    EXPECT_EQ(audio->knocks, 2) << "also while a flash is showing";
    show(QStringLiteral("Quiet"), true, PingEffect::confetti);
    EXPECT_EQ(audio->knocks, 2);
    show(QStringLiteral("Urgent knock"), true, PingEffect::doorKnock);
    EXPECT_EQ(audio->knocks, 3);
}

// With an empty screen list the flash still counts as showing, with no panels, and its 5-second
// timer still closes it.
TEST_F(Fixture, NoScreensStillShowsAndTimesOut)
{
    FakeTimers local;
    FlashPanelManager::Environment env;
    env.flashStyle = [] { return QStringLiteral("siri"); };
    env.screens = [] { return QList<QScreen*>(); };
    env.timers = local.factory();
    FlashPanelManager m(std::make_unique<CountingAudio>(), env);
    m.show(QStringLiteral("Nobody sees this"), QStringLiteral("Ada"), false, PingEffect::none);
    settle();
    EXPECT_TRUE(m.isShowing());
    EXPECT_TRUE(m.flashPanels().isEmpty());
    local.advanceTo(5);
    settle();
    EXPECT_FALSE(m.isShowing());
}

// The manager is destroyed while its show, with a door knock, is still queued. Settling afterwards
// must drop that work instead of running it against freed memory.
TEST_F(Fixture, QueuedWorkIsDroppedWhenTheManagerIsGone)
{
    manager->show(QStringLiteral("Late"), QStringLiteral("Ada"), false, PingEffect::doorKnock);
    manager.reset();
    settle(); // must not crash or touch the destroyed manager
    SUCCEED();
}

} // namespace
