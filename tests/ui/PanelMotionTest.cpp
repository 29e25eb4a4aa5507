// The panel's motion: friends' rows that come, go and move, the fades between screens and
// between tabs, and the idle panel that nothing wakes once they have ended. Each animation is
// held half-way (paused at a known time) to look at it, and the panel answers input meanwhile.
#include "PanelFixture.h"

#include "support/TestUtil.h"
#include "ui/CrossFade.h"
#include "ui/FriendRowView.h"
#include "ui/FriendsListView.h"
#include "ui/GlassBackButton.h"
#include "ui/MenuHeaderView.h"
#include "ui/PanelStyle.h"
#include "ui/PingsListView.h"
#include "ui/SettingsView.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QVariantAnimation>

namespace {

using Kind = AppMenuScreen::Kind;
using testutil::waitUntil;

qreal opacityOf(const QWidget* w)
{
    const auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(w->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}

// Holds a running animation at `ms` from its start.
void holdAt(QVariantAnimation* anim, int ms)
{
    ASSERT_EQ(anim->state(), QAbstractAnimation::Running);
    anim->pause();
    anim->setCurrentTime(ms);
}

// Lets a held animation run to its end.
void release(QVariantAnimation* anim)
{
    anim->setCurrentTime(anim->duration());
}

// Each channel of `c` strictly between those of `a` and `b` where they differ by much.
bool between(QColor c, QColor a, QColor b)
{
    for (auto [x, lo, hi] : {std::tuple{c.red(), a.red(), b.red()}, std::tuple{c.green(), a.green(), b.green()},
                             std::tuple{c.blue(), a.blue(), b.blue()}}) {
        if (lo > hi)
            std::swap(lo, hi);
        if (hi - lo > 30 && (x <= lo + 5 || x >= hi - 5))
            return false;
    }
    return true;
}

class PanelMotion : public PanelFixture {};

// ---- friends' rows ----------------------------------------------------------------------

// A friend who leaves fades out where the row was while the rows below move up into its room;
// one who arrives fades in where it will stand and pushes the others down; a new order moves
// rows to their new places. The rows answer clicks all the while, and a new value of the same
// friends moves nothing.
TEST_F(PanelMotion, RowsEaseWhenTheListedFriendsChange)
{
    FriendsListView view(prefs.get(), &peers);
    view.resize(280, 400);
    view.show();
    const Friend ada = named("Ada", "u-ada"), bob = named("Bob", "u-bob"), cy = named("Cy", "u-cy");
    view.setFriends({ada, bob, cy});
    release(view.rowsAnimation());
    const int width = view.rowsColumn()->width();
    const auto place = [&](int i) { return FriendsListView::rowRect(i, width); };
    ASSERT_EQ(names(view.rows()), (QStringList{"Ada", "Bob", "Cy"}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(view.rows()[i]->geometry(), place(i));
    FriendRowView* cyRow = view.rows()[2];

    // Bob leaves: his picture fades where his row was, Cy moves up.
    view.setFriends({ada, cy});
    EXPECT_EQ(names(view.rows()), (QStringList{"Ada", "Cy"}));
    ASSERT_EQ(view.leavingRows(), (QList<QRect>{place(1)}));
    holdAt(view.rowsAnimation(), 100);
    EXPECT_GT(cyRow->y(), place(1).y());
    EXPECT_LT(cyRow->y(), place(2).y());
    EXPECT_EQ(view.rows()[0]->geometry(), place(0));
    const QImage half = view.rowsColumn()->grab().toImage();
    // Cy, on its way, takes the click where it is drawn now.
    QSignalSpy chosen(&view, &FriendsListView::friendSelected);
    QTest::mouseClick(cyRow, Qt::LeftButton, {}, QPoint(40, 30));
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen[0][0].value<Friend>().userId, "u-cy");
    release(view.rowsAnimation());
    EXPECT_EQ(cyRow->geometry(), place(1));
    EXPECT_TRUE(view.leavingRows().isEmpty());
    // Half-way the room below Cy's new place still showed something of Bob or of Cy.
    const QImage after = view.rowsColumn()->grab().toImage();
    EXPECT_NE(half.copy(place(1).united(place(2))), after.copy(place(1).united(place(2))));

    // Bob comes back at the top: he fades in there, the others move down.
    FriendRowView* adaRow = view.rows()[0];
    view.setFriends({bob, ada, cy});
    FriendRowView* bobRow = view.rows()[0];
    ASSERT_EQ(bobRow->friendValue().userId, "u-bob");
    EXPECT_EQ(view.rows()[1], adaRow);
    holdAt(view.rowsAnimation(), 100);
    EXPECT_EQ(bobRow->geometry(), place(0));
    EXPECT_GT(opacityOf(bobRow), 0.3);
    EXPECT_LT(opacityOf(bobRow), 0.7);
    EXPECT_GT(adaRow->y(), place(0).y());
    EXPECT_LT(adaRow->y(), place(1).y());
    EXPECT_GT(cyRow->y(), place(1).y());
    EXPECT_LT(cyRow->y(), place(2).y());
    // The column grows with them, so the last row is never cut off.
    EXPECT_GE(view.rowsColumn()->minimumHeight(), cyRow->geometry().bottom());
    release(view.rowsAnimation());
    EXPECT_EQ(opacityOf(bobRow), 1.0);
    EXPECT_EQ(bobRow->graphicsEffect(), nullptr);
    EXPECT_EQ(view.rowsColumn()->minimumHeight(), place(2).bottom() + 1 + 8);

    // A new order: Cy and Bob trade places, passing each other.
    view.setFriends({cy, ada, bob});
    EXPECT_EQ(view.rows()[0], cyRow);
    EXPECT_EQ(view.rows()[2], bobRow);
    holdAt(view.rowsAnimation(), 100);
    EXPECT_LT(cyRow->y(), place(2).y());
    EXPECT_GT(cyRow->y(), place(0).y());
    EXPECT_GT(bobRow->y(), place(0).y());
    EXPECT_EQ(adaRow->geometry(), place(1));
    EXPECT_TRUE(view.leavingRows().isEmpty());

    // A change half-way starts from where the rows are drawn: Cy leaves now.
    const int cyWas = cyRow->y();
    view.setFriends({ada, bob});
    ASSERT_EQ(view.leavingRows().size(), 1);
    EXPECT_EQ(view.leavingRows()[0].y(), cyWas);
    release(view.rowsAnimation());
    EXPECT_EQ(view.rows()[0]->geometry(), place(0));
    EXPECT_EQ(view.rows()[1]->geometry(), place(1));
    EXPECT_TRUE(view.leavingRows().isEmpty());

    // Newer values of the same friends in the same order: nothing moves.
    Friend away = ada;
    away.status = "away";
    view.setFriends({away, bob});
    EXPECT_NE(view.rowsAnimation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(view.rows()[0]->statusText(), "Away");

    // The search takes rows out the same way.
    view.searchField()->setText("bo");
    EXPECT_EQ(names(view.rows()), QStringList{"Bob"});
    EXPECT_EQ(view.leavingRows().size(), 1);
    EXPECT_EQ(view.rowsAnimation()->state(), QAbstractAnimation::Running);
    release(view.rowsAnimation());
    EXPECT_EQ(view.rows()[0]->geometry(), place(0));
}

// The clear button brings the whole list back with a fade over 0.15 s (the list comes in whole,
// its rows do not move on their own); typing swaps what is shown at once.
TEST_F(PanelMotion, ClearingTheSearchFadesTheListBackIn)
{
    FriendsListView view(prefs.get(), &peers);
    view.resize(280, 400);
    view.show();
    view.setFriends({named("Ada", "u-ada"), named("Bob", "u-bob")});
    CrossFade* fade = view.contentFade();
    QTest::keyClicks(view.searchField(), "zz");
    EXPECT_EQ(view.shownContent(), view.noResultsView());
    EXPECT_FALSE(fade->isRunning());
    ASSERT_TRUE(waitUntil([&] { return view.clearButton()->presence() == 1.0; }, 2000));

    QTest::mouseClick(view.clearButton(), Qt::LeftButton);
    EXPECT_EQ(view.shownContent(), static_cast<QWidget*>(view.scrollArea()));
    EXPECT_EQ(names(view.rows()), (QStringList{"Ada", "Bob"}));
    ASSERT_TRUE(fade->isRunning());
    EXPECT_EQ(fade->animation()->duration(), 150);
    EXPECT_NE(view.rowsAnimation()->state(), QAbstractAnimation::Running);
    holdAt(fade->animation(), 75);
    EXPECT_NEAR(fade->incomingOpacity(view.scrollArea()), 0.5, 0.05);
    // The list answers meanwhile.
    QSignalSpy chosen(&view, &FriendsListView::friendSelected);
    QTest::mouseClick(view.rows()[1], Qt::LeftButton, {}, QPoint(40, 30));
    EXPECT_EQ(chosen.count(), 1);
    release(fade->animation());
    EXPECT_EQ(view.scrollArea()->graphicsEffect(), nullptr);
    EXPECT_FALSE(fade->isVisible());
}

// A hidden list (no one to see it move) changes at once.
TEST_F(PanelMotion, AHiddenListChangesAtOnce)
{
    FriendsListView view(prefs.get(), &peers);
    view.resize(280, 400);
    view.setFriends({named("Ada", "u-ada"), named("Bob", "u-bob")});
    view.setFriends({named("Bob", "u-bob")});
    EXPECT_NE(view.rowsAnimation()->state(), QAbstractAnimation::Running);
    EXPECT_TRUE(view.leavingRows().isEmpty());
    view.show();
    EXPECT_EQ(view.rows()[0]->geometry(), FriendsListView::rowRect(0, view.rowsColumn()->width()));
}

// ---- screens and tabs -------------------------------------------------------------------

// A new screen fades in over 0.2 s while a picture of the old one fades out over it; the new
// screen takes clicks from the start. A new tab's list does the same over 0.15 s below the
// header, whose selected plate moves over in step.
TEST_F(PanelMotion, ScreensAndTabsCrossFadeAndAnswerAtOnce)
{
    addFriend(bobUser.uid, {{"name", "Bob"}});
    prefs->setDndEnabled(true); // a purple header, unlike any screen's background
    AppMenu* m = shownMenu();
    ASSERT_TRUE(waitUntil([&] { return list() && list()->rows().size() == 1; }));
    testutil::spin(400);
    CrossFade* fade = m->crossFade();
    EXPECT_FALSE(fade->isRunning());
    const QColor purple = MenuHeaderView::dndBackground();
    const QColor background = panelstyle::background();
    ASSERT_EQ(m->grab().toImage().pixelColor(4, 4).rgb(), purple.rgb());

    QTest::mouseClick(m->header()->settingsButton(), Qt::LeftButton);
    auto* settings = qobject_cast<SettingsView*>(m->content());
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(fade->isRunning());
    EXPECT_EQ(fade->animation()->duration(), 200);
    EXPECT_EQ(fade->geometry(), m->rect());
    holdAt(fade->animation(), 100);
    EXPECT_NEAR(fade->incomingOpacity(settings), 0.5, 0.05);
    // Half-way the header's purple is half gone.
    const QColor mid = m->grab().toImage().pixelColor(4, 4);
    EXPECT_TRUE(between(mid, purple, background)) << mid.name().toStdString();

    // The new screen answers at once: its back button goes back, with a fade of its own.
    auto* back = settings->findChild<GlassBackButton*>();
    ASSERT_NE(back, nullptr);
    QTest::mouseClick(back, Qt::LeftButton, {}, QPoint(16, 16));
    EXPECT_EQ(m->currentScreen().kind, Kind::main);
    ASSERT_TRUE(fade->isRunning());
    release(fade->animation());
    EXPECT_FALSE(fade->isRunning());
    EXPECT_FALSE(fade->isVisible());
    EXPECT_EQ(m->content()->graphicsEffect(), nullptr);
    EXPECT_EQ(m->header()->graphicsEffect(), nullptr);
    EXPECT_EQ(m->grab().toImage().pixelColor(4, 4).rgb(), purple.rgb());
    ASSERT_TRUE(waitUntil([&] { return list() && list()->rows().size() == 1; }));

    // A tab: the list below the header fades, the header does not.
    MenuTabBar* bar = m->header()->tabBar();
    const QRect pingsTab = bar->tabRect(MenuTab::pings);
    const QPoint plateCorner = pingsTab.topLeft() + QPoint(5, 4); // inside the plate, clear of text
    const QColor plain = bar->grab().toImage().pixelColor(plateCorner);
    QTest::mouseClick(bar, Qt::LeftButton, {}, pingsTab.center());
    auto* pings = qobject_cast<PingsListView*>(m->content());
    ASSERT_NE(pings, nullptr);
    ASSERT_TRUE(fade->isRunning());
    EXPECT_EQ(fade->animation()->duration(), 150);
    EXPECT_EQ(fade->geometry(), m->content()->geometry());
    EXPECT_EQ(m->header()->graphicsEffect(), nullptr);
    ASSERT_EQ(bar->selectionAnimation()->duration(), 150);
    holdAt(fade->animation(), 75);
    holdAt(bar->selectionAnimation(), 75);
    EXPECT_NEAR(fade->incomingOpacity(pings), 0.5, 0.05);
    EXPECT_NEAR(bar->selectionLevel(MenuTab::pings), 0.5, 0.05);
    EXPECT_NEAR(bar->selectionLevel(MenuTab::friends), 0.5, 0.05);
    EXPECT_EQ(bar->selectionLevel(MenuTab::requests), 0.0);
    const QColor halfPlate = bar->grab().toImage().pixelColor(plateCorner);
    release(bar->selectionAnimation());
    const QColor fullPlate = bar->grab().toImage().pixelColor(plateCorner);
    ASSERT_NE(plain.rgb(), fullPlate.rgb());
    EXPECT_NE(halfPlate.rgb(), plain.rgb());
    EXPECT_NE(halfPlate.rgb(), fullPlate.rgb());
    release(fade->animation());
    EXPECT_EQ(pings->graphicsEffect(), nullptr);
    EXPECT_EQ(bar->selectionLevel(MenuTab::pings), 1.0);
    EXPECT_EQ(bar->selectionLevel(MenuTab::friends), 0.0);
}

// ---- the idle panel ---------------------------------------------------------------------

// Once its animations have ended the idle panel is not woken: no timer fires for anything in
// it, and nothing of it repaints. Rows that came and went, a search cleared, screens and tabs
// that changed leave nothing running behind them.
TEST_F(PanelMotion, TheIdlePanelIsNotWoken)
{
    addFriend(bobUser.uid, {{"name", "Bob"}});
    AppMenu* m = shownMenu();
    ASSERT_TRUE(waitUntil([&] { return list() && list()->rows().size() == 1; }));
    // A friend arrives and another leaves through the listener, while the list is shown.
    const QString cyUid = QStringLiteral("u-cy");
    addFriend(cyUid, {{"name", "Cy"}});
    ASSERT_TRUE(waitUntil([&] { return list()->rows().size() == 2; }));
    m->handleRemoveFriend(list()->rows()[0]->friendValue());
    ASSERT_TRUE(waitUntil([&] { return list()->rows().size() == 1; }));
    // A search that matches nobody, cleared by its button.
    QTest::keyClicks(list()->searchField(), "zz");
    ASSERT_TRUE(waitUntil([&] { return list()->clearButton()->presence() == 1.0; }, 2000));
    QTest::mouseClick(list()->clearButton(), Qt::LeftButton);
    // Screens and tabs change.
    m->navigate(AppMenuScreen::settings());
    testutil::spin(50);
    m->goBack();
    m->selectTab(MenuTab::pings);
    testutil::spin(50);
    m->selectTab(MenuTab::friends);
    ASSERT_TRUE(waitUntil([&] { return list() && list()->rows().size() == 1; }));
    testutil::spin(1200); // the last fades and the rows' ease end
    EXPECT_FALSE(m->crossFade()->isRunning());
    struct Counter : QObject {
        QWidget* panel = nullptr;
        int timers = 0, paints = 0;
        bool eventFilter(QObject* o, QEvent* e) override
        {
            auto* w = qobject_cast<QWidget*>(o);
            QObject* owner = o;
            while (owner && !owner->isWidgetType())
                owner = owner->parent();
            const bool ours = owner && (owner == panel || panel->isAncestorOf(static_cast<QWidget*>(owner)));
            if (ours && e->type() == QEvent::Timer)
                ++timers;
            if (ours && w && e->type() == QEvent::Paint)
                ++paints;
            return false;
        }
    } counter;
    counter.panel = m;
    qApp->installEventFilter(&counter);
    testutil::spin(1000);
    qApp->removeEventFilter(&counter);
    EXPECT_EQ(counter.timers, 0);
    EXPECT_EQ(counter.paints, 0);
}

} // namespace

// ---- the composer's custom row and the search's clear button --------------------------------

// The custom row's expansion and its Cancel move what is below with the row's colours over
// 0.15 s, rather than in one frame at the start or at the end; the clear button's hover eases
// over 0.12 s.
TEST_F(PanelMotion, TheCustomRowsLayoutMovesWithItsColoursAndTheClearButtonsHoverTakes120Ms)
{
    addFriend(bobUser.uid, {{"name", "Bob"}});
    AppMenu* m = shownMenu();
    ASSERT_TRUE(waitUntil([&] { return list() && list()->rows().size() == 1; }));
    auto* hover = list()->clearButton()->findChild<QVariantAnimation*>();
    ASSERT_NE(hover, nullptr);
    EXPECT_EQ(hover->duration(), 120);

    m->navigate(AppMenuScreen::messageSelection(named("Bob", bobUser.uid)));
    MessageSelectionView* view = composer();
    ASSERT_NE(view, nullptr);
    testutil::spin(300);
    ASSERT_FALSE(view->rows().isEmpty());
    QWidget* below = view->rows().first();
    const int collapsedY = below->y();
    QVariantAnimation* expand = nullptr;
    for (QVariantAnimation* a : view->findChildren<QVariantAnimation*>(QString(), Qt::FindDirectChildrenOnly))
        if (a->duration() == 150)
            expand = a;
    ASSERT_NE(expand, nullptr);

    view->expandCustom();
    holdAt(expand, 75);
    testutil::spin(20);
    const int halfOpenY = below->y();
    release(expand);
    testutil::spin(20);
    const int openY = below->y();
    EXPECT_GT(openY, collapsedY + 20) << "Cancel took no room";
    EXPECT_GT(halfOpenY, collapsedY + 5);
    EXPECT_LT(halfOpenY, openY - 5) << "the layout jumped at the start";

    view->cancelCustom();
    holdAt(expand, 75);
    testutil::spin(20);
    const int halfClosedY = below->y();
    release(expand);
    testutil::spin(20);
    EXPECT_GT(halfClosedY, collapsedY + 5) << "the layout jumped at the start of Cancel";
    EXPECT_LT(halfClosedY, openY - 5);
    EXPECT_EQ(below->y(), collapsedY);
}
