// The panel's header: the tab bar and its counters, the Do Not Disturb switch, the pulsing
// add-friend button and the user's name.
#include "PanelFixture.h"

#include "support/TestUtil.h"
#include "ui/MenuHeaderView.h"
#include "ui/Style.h"
#include "ui/SymbolButton.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

namespace {

using testutil::waitUntil;

// The widget rendered by its own paint code, for pixel checks.
QImage grab(QWidget* w)
{
    return w->grab().toImage();
}

// These tests share PanelFixture's setup of Ann's panel.
class PanelHeader : public PanelFixture {};

// Selecting a tab must not move any tab. The rects from the first selection are the reference for
// every later one.
TEST_F(PanelHeader, TabLabelsKeepTheirPlacesWhateverIsSelected)
{
    AppMenu* m = shownMenu();
    MenuTabBar* bar = m->header()->tabBar();
    QList<QRect> first;
    for (MenuTab selected : MenuTabs::allCases()) {
        bar->setSelectedTab(selected);
        QList<QRect> rects;
        for (MenuTab t : MenuTabs::allCases())
            rects << bar->tabRect(t);
        if (first.isEmpty())
            first = rects;
        EXPECT_EQ(rects, first) << MenuTabs::rawValue(selected).toStdString();
    }
}


// ---- header -----------------------------------------------------------------------------

TEST_F(PanelHeader, HeaderCountsRequestsAndTodaysPingsUncapped)
{
    // Three pending requests and two pings are seeded before the panel opens, so the counters must
    // come from the store once the view models load.
    for (int i = 0; i < 3; ++i)
        seedRequest(QString("r%1").arg(i), QString("someone%1").arg(i));
    seedPing("p1");
    seedPing("p2");
    AppMenu* m = shownMenu();
    MenuTabBar* bar = m->header()->tabBar();
    ASSERT_TRUE(waitUntil([&] { return bar->counterText(MenuTab::requests) == "3"; }));
    ASSERT_TRUE(waitUntil([&] { return bar->counterText(MenuTab::pings) == "2"; }));
    // The friends tab has no counter, so its text stays empty.
    EXPECT_EQ(bar->counterText(MenuTab::friends), "");

    // Counts in full, on a disc of at least 16 x 16.
    struct Case {
        int requests;
        QString text;
    };
    // setCounts sets the numbers directly. Zero gives no text and an empty rect; 12345 shows in
    // full, not capped. Each non-empty disc is at least 16 x 16 and no narrower than its text in
    // the 10-point bold system font.
    for (const Case& c : {Case{0, ""}, Case{3, "3"}, Case{120, "120"}, Case{12345, "12345"}}) {
        bar->setCounts(c.requests, 0);
        EXPECT_EQ(bar->counterText(MenuTab::requests), c.text);
        EXPECT_EQ(bar->counterRect(MenuTab::requests).isEmpty(), c.text.isEmpty());
        if (!c.text.isEmpty()) {
            EXPECT_GE(bar->counterRect(MenuTab::requests).width(), 16);
            EXPECT_GE(bar->counterRect(MenuTab::requests).height(), 16);
            EXPECT_GE(bar->counterRect(MenuTab::requests).width(),
                      QFontMetrics(style::systemFont(10, QFont::Bold)).horizontalAdvance(c.text));
        }
    }
    // Every case passed 0 as the second count, so the pings counter ends cleared.
    EXPECT_EQ(bar->counterText(MenuTab::pings), "");
}

TEST_F(PanelHeader, DoNotDisturbSwitchRepublishesPresenceAtOnce)
{
    AppMenu* m = shownMenu();
    MenuHeaderView* header = m->header();
    // Kept so the colour can be checked after switching DND off again.
    const QColor normal = header->backgroundColor();
    EXPECT_EQ(header->dndButton()->toolTip(), "Do Not Disturb OFF");
    EXPECT_EQ(header->dndButton()->symbol(), "moon");

    QTest::mouseClick(header->dndButton(), Qt::LeftButton);
    EXPECT_TRUE(prefs->dndEnabled());
    EXPECT_EQ(header->dndButton()->toolTip(), "Do Not Disturb ON");
    EXPECT_EQ(header->dndButton()->symbol(), "moon.fill");
    EXPECT_EQ(header->dndButton()->currentColor(), style::purple());
    EXPECT_EQ(header->backgroundColor(), MenuHeaderView::dndBackground());
    // Pixel (4, 4) of the rendered header shows that the DND background is really painted, not
    // only reported by backgroundColor.
    EXPECT_EQ(grab(header).pixelColor(4, 4).rgb(), MenuHeaderView::dndBackground().rgb());
    // The flag reaches Ann's user document asynchronously, hence the wait. value_or covers a
    // document that does not exist yet.
    ASSERT_TRUE(waitUntil([&] { return doc(users().document(annUser.uid)).value_or(CloudMap{}).value("is_dnd").toBool(); }));
    const CloudMap written = *doc(users().document(annUser.uid));
    // DND sets the flag and last_ping but leaves status as it was.
    EXPECT_EQ(written.value("status").toText(), "offline"); // the manager's current status
    EXPECT_TRUE(written.contains("last_ping"));

    QTest::mouseClick(header->dndButton(), Qt::LeftButton);
    EXPECT_FALSE(prefs->dndEnabled());
    EXPECT_EQ(header->dndButton()->toolTip(), "Do Not Disturb OFF");
    EXPECT_EQ(header->backgroundColor(), normal);
    ASSERT_TRUE(waitUntil([&] { return !doc(users().document(annUser.uid))->value("is_dnd").toBool(); }));
}

TEST_F(PanelHeader, AddButtonPulsesFiveTimesWithoutFriendsAndStopsForTheFirst)
{
    AppMenu* m = shownMenu();
    MenuHeaderView* header = m->header();
    // The spies are attached before the pulse starts, so every emission is counted.
    QSignalSpy pulses(header, &MenuHeaderView::pulsed);
    QSignalSpy ended(header, &MenuHeaderView::pulseEnded);
    header->startPulseIfNeeded();
    EXPECT_TRUE(header->isPulsing());
    EXPECT_TRUE(header->addButton()->hasGlowRing());
    // Ann has no friends here, so the sequence runs all kPulses pulses. The 8000 ms timeout bounds
    // the whole run.
    ASSERT_TRUE(waitUntil([&] { return ended.count() == 1; }, 8000));
    EXPECT_EQ(pulses.count(), MenuHeaderView::kPulses);
    // Each pulsed signal carries its own index, 0 to kPulses - 1, in order.
    for (int i = 0; i < pulses.count(); ++i)
        EXPECT_EQ(pulses[i][0].toInt(), i);
    EXPECT_FALSE(header->addButton()->hasGlowRing());
    EXPECT_EQ(header->addButton()->targetScale(), 1.0);

    // A friend arriving during a sequence stops it at once.
    header->startPulseIfNeeded();
    ASSERT_TRUE(header->isPulsing());
    // A friend added through the store ends the sequence early. The button is then reset to scale
    // 1 with no glow or ring.
    addFriend(bobUser.uid, {{"name", "Bob"}});
    ASSERT_TRUE(waitUntil([&] { return !header->isPulsing(); }));
    EXPECT_FALSE(header->addButton()->hasGlowRing());
    EXPECT_EQ(header->addButton()->targetScale(), 1.0);
    EXPECT_FALSE(header->addButton()->glow());
}

// The header's name: a name wider than its room ends with an ellipsis (three dots low on the
// line), and never runs under the buttons beside it.
TEST_F(PanelHeader, ALongNameInTheHeaderEndsWithAnEllipsis)
{
    AppMenu* m = shownMenu();
    MenuHeaderView* header = m->header();
    // Wider than the label's room, so it must be elided. The label's text stays whole; only the
    // painted line is shortened.
    const QString name = QStringLiteral("Maximilian Alexander von Humboldt-Hohenberg");
    header->setUserName(name);
    testutil::spin(50);
    QLabel* label = header->nameLabel();
    EXPECT_EQ(label->text(), name);
    EXPECT_LE(label->geometry().right(), header->dndButton()->geometry().left());
    const QImage image = header->grab(label->geometry()).toImage();
    // Pixel (0, 0) is taken as the background colour. Ink is any pixel whose lightness differs
    // from it by more than 60.
    const QColor back = image.pixelColor(0, 0);
    const auto ink = [&](int x, int y) { return qAbs(image.pixelColor(x, y).lightness() - back.lightness()) > 60; };
    // The columns with ink, from the right: the last three runs are the dots.
    struct Run {
        int left, right, top, bottom;
    };
    QList<Run> runs;
    int textTop = image.height();
    bool inRun = false;
    // Columns are scanned right to left. Each inked column extends the current run's box, and a
    // blank column ends the run. textTop keeps the highest ink seen, so an ellipsis yields three
    // small low runs before the letters.
    for (int x = image.width() - 1; x >= 0; --x) {
        int top = image.height(), bottom = -1;
        for (int y = 0; y < image.height(); ++y)
            if (ink(x, y)) {
                top = qMin(top, y);
                bottom = qMax(bottom, y);
            }
        textTop = qMin(textTop, top);
        if (bottom < 0) {
            inRun = false;
            continue;
        }
        if (!inRun)
            runs << Run{x, x, top, bottom};
        inRun = true;
        Run& r = runs.last();
        r.left = x;
        r.top = qMin(r.top, top);
        r.bottom = qMax(r.bottom, bottom);
    }
    // Three dots plus at least one run of letters.
    ASSERT_GE(runs.size(), 4);
    // The rightmost run must end within 16 px of the label's right edge.
    EXPECT_GT(runs[0].right, image.width() - 16) << "the text runs up to the end of its room";
    for (int i = 0; i < 3; ++i) {
        // Each dot is at most 5 px wide and tall, its top is more than 5 px below the tallest ink,
        // and its bottom is level with the first dot's within 1 px.
        EXPECT_LE(runs[i].right - runs[i].left, 5) << "dot " << i;
        EXPECT_LE(runs[i].bottom - runs[i].top, 5) << "dot " << i;
        EXPECT_GT(runs[i].top, textTop + 5) << "dot " << i << " sits low on the line";
        EXPECT_NEAR(runs[i].bottom, runs[0].bottom, 1) << "dot " << i;
    }
    // The gap from dot 0 to dot 1 matches the gap from dot 1 to dot 2 within a pixel.
    EXPECT_NEAR(runs[0].left - runs[1].left, runs[1].left - runs[2].left, 1) << "evenly spaced dots";
    // A short name is drawn whole.
    header->setUserName(QStringLiteral("Ann"));
    EXPECT_EQ(label->text(), "Ann");
}

} // namespace
