// The classic flash on a real X server with two monitors: one panel per screen, each
// showing the glow, the card and the texts on screen, the outline moving, and a click on
// either screen dismissing both.
#include "arrival/AudioManager.h"
#include "arrival/FakeTimers.h"
#include "arrival/FlashPanel.h"
#include "arrival/FlashPanelManager.h"
#include "arrival/FlashingViewWithMessage.h"
#include "arrival/X11Grab.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>

namespace {

// Moves the real pointer to the given global coordinates and clicks button 1 through the xdotool
// program. QProcess::execute waits for it to exit, so the click has been sent before the caller
// starts waiting for the dismissal.
void click(QPoint at)
{
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(at.x()),
                                                  QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
}

struct ClassicX11 : ::testing::Test {
    void SetUp() override
    {
        // Each test needs exactly two screens, so that one panel per screen means two panels.
        ASSERT_EQ(QGuiApplication::screens().size(), 2) << "needs two monitors (WITH_X11_MONITORS)";
        FlashPanelManager::Environment env = FlashPanelManager::systemEnvironment();
        env.flashStyle = [] { return QStringLiteral("classic"); };
        env.timers = timers.factory();
        env.screenLock = [] { return nullptr; };
        // The audio manager gets ":/none" as its sound, and the environment forces the classic
        // style, fake timers and no screen lock over the system defaults.
        manager = std::make_unique<FlashPanelManager>(std::make_unique<AudioManager>(QStringLiteral(":/none")), env);
    }
    void TearDown() override
    {
        // The panels are only scheduled for deletion, so deferred deletes are flushed here.
        // Otherwise they would outlive the manager and leak into the next test.
        manager.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void showFlash()
    {
        manager->show(QStringLiteral("Look up"), QStringLiteral("Ada"), true, PingEffect::none);
        // Ready means both panels exist and the X server reports each window as viewable; having
        // the widget alone is not enough for a screen grab.
        ASSERT_TRUE(testutil::waitUntil([&] {
            const auto panels = manager->flashPanels();
            if (panels.size() != 2)
                return false;
            for (QWidget* p : panels)
                if (!isViewable(xcb_window_t(p->winId())))
                    return false;
            return true;
        }));
        testutil::spin(400); // a few frames on screen
    }
    FlashingViewWithMessage* viewOn(int i)
    {
        // qobject_cast gives null when a panel holds some other view, and callers assert on that.
        return qobject_cast<FlashingViewWithMessage*>(static_cast<FlashPanel*>(manager->flashPanels()[i])->contentView());
    }
    FakeTimers timers;
    // Declared after timers, so the manager is destroyed first and never outlives the timer
    // factory it was given.
    std::unique_ptr<FlashPanelManager> manager;
};

TEST_F(ClassicX11, OnePanelPerScreenShowsGlowCardAndText)
{
    showFlash();
    const auto screens = QGuiApplication::screens();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        QWidget* panel = manager->flashPanels()[i];
        EXPECT_EQ(panel->geometry(), screens[i]->geometry());
        FlashingViewWithMessage* view = viewOn(i);
        ASSERT_NE(view, nullptr);
        EXPECT_GT(view->frameClock().framesShown(), 5);
        const QRect g = screens[i]->geometry();
        const QImage shot = grabScreen(g);
        ASSERT_FALSE(shot.isNull());
        // Red glow in the middle of each edge, the card dark inside.
        for (QPoint at : {QPoint(g.width() / 2, 1), QPoint(1, g.height() / 2), QPoint(g.width() - 2, g.height() / 2)}) {
            const QRgb p = shot.pixel(at);
            EXPECT_GT(qRed(p), 35) << at.x() << "," << at.y();
            EXPECT_GT(qRed(p), 3 * qGreen(p) + 10) << at.x() << "," << at.y();
        }
        const QRgb middle = shot.pixel(g.width() / 2, g.height() / 3);
        // A third of the way down lies on the card, away from the text; a channel sum under 30
        // means near black.
        EXPECT_LT(qRed(middle) + qGreen(middle) + qBlue(middle), 30);
        // The message in white where the view laid it out.
        const QRect message = view->content().messageRect().toAlignedRect();
        int white = 0;
        for (int y = message.top(); y <= message.bottom(); ++y)
            for (int x = message.left(); x <= message.right(); ++x) {
                const QRgb p = shot.pixel(x, y);
                white += qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200;
            }
        EXPECT_GT(white, 50);
        // The outline keeps moving: the band changes between two grabs, the middle does not.
        testutil::spin(200);
        const QImage later = grabScreen(g);
        const QRect band(0, 0, g.width(), 60);
        int changed = 0;
        // Only every second column of the top 60-pixel band is compared. More than 20 changed
        // pixels show motion, while the card's pixel must be unchanged.
        for (int y = band.top(); y <= band.bottom(); ++y)
            for (int x = band.left(); x <= band.right(); x += 2)
                changed += shot.pixel(x, y) != later.pixel(x, y);
        EXPECT_GT(changed, 20);
        EXPECT_EQ(later.pixel(g.width() / 2, g.height() / 3), middle);
    }
}

TEST_F(ClassicX11, AClickOnEitherScreenDismissesBoth)
{
    const auto screens = QGuiApplication::screens();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        showFlash();
        // QPointer turns null once a panel is deleted, so the check below accepts either a deleted
        // panel or a hidden one.
        QList<QPointer<QWidget>> panels;
        for (QWidget* p : manager->flashPanels())
            panels.append(p);
        // The click lands off the exact centre of screen i, so both the first screen and the
        // second are tried as the dismissing one.
        click(screens[i]->geometry().center() + QPoint(60, 40));
        ASSERT_TRUE(testutil::waitUntil([&] { return !manager->isShowing(); }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (const auto& p : panels)
            EXPECT_TRUE(!p || !p->isVisible());
        EXPECT_TRUE(manager->flashPanels().isEmpty());
        // This lets the dismissal settle before the next pass shows the flash again.
        testutil::spin(100);
    }
}

} // namespace
