// The panel by keyboard alone and under the pointer's wheel: Tab goes through every control
// in reading order, Return, Enter and Space press what has the focus, Escape backs out; the
// wheel over the delivery picker scrolls the settings and leaves the setting; the friend
// row's badge and dot stand in front of a photo; the add-friend field stays in sight and
// focused after each answer.
#include "ui/PanelFixture.h"

#include "support/LocalHttpServer.h"
#include "support/TestImages.h"
#include "ui/AddFriendView.h"
#include "ui/AvatarView.h"
#include "ui/LANSettingsView.h"
#include "ui/MenuHeaderView.h"
#include "ui/PanelKeys.h"
#include "ui/ProfileSetupView.h"
#include "ui/RequestsListView.h"
#include "ui/SettingsView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

namespace {

// What a screen reader would say for the widget that has the focus now.
QString focusedName()
{
    QWidget* f = QApplication::focusWidget();
    if (!f)
        return QStringLiteral("<none>");
    if (!f->accessibleName().isEmpty())
        return f->accessibleName();
    if (auto* b = qobject_cast<QAbstractButton*>(f))
        return b->text();
    return QStringLiteral("<%1>").arg(QString::fromLatin1(f->metaObject()->className()));
}

// The names Tab reaches from the current focus, `count` presses, one line.
std::string tabWalk(QWidget* window, int count)
{
    QStringList out;
    for (int i = 0; i < count; ++i) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window, Qt::Key_Tab);
        out << focusedName();
    }
    return out.join(" | ").toStdString();
}

std::string stops(const QStringList& names)
{
    return names.join(" | ").toStdString();
}

void press(Qt::Key key)
{
    QWidget* f = QApplication::focusWidget();
    ASSERT_NE(f, nullptr);
    QTest::keyClick(f, key);
    testutil::spin(50);
}

// Whether w lies wholly inside the visible part of its scroll area.
bool inSight(QWidget* w, QScrollArea* scroll)
{
    const QRect r(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
    return r.top() >= 0 && r.bottom() <= scroll->viewport()->rect().bottom();
}

class PanelKeyboard : public PanelFixture {
protected:
    // The focus back at the window (as after a screen change), the window active.
    void fromTheTop(AppMenu* m)
    {
        if (!m->isActiveWindow()) {
            m->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(m));
        }
        m->setFocus(Qt::OtherFocusReason);
    }
    AppMenu* keyboardMenu()
    {
        AppMenu* m = shownMenu();
        panel::enableKeyboard(m);
        m->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(m));
        m->setFocus(Qt::OtherFocusReason);
        return m;
    }
};

TEST_F(PanelKeyboard, TabReachesEveryControlInReadingOrderAndTheKeysPressThem)
{
    addFriend("ben", {{"name", "Ben"}, {"status", "online"}});
    addFriend("cy", {{"name", "Cy"}, {"status", "away"}});
    seedRequest("r1", "gus");
    AppMenu* m = keyboardMenu();
    ASSERT_TRUE(testutil::waitUntil([&] { return list() && list()->rows().size() == 2; }));

    // Main screen: the header's symbols, the tabs, +, the search field, the rows.
    EXPECT_EQ(tabWalk(m, 9), stops({"Do Not Disturb", "Settings", "Friends", "Requests", "Pings", "Add friend",
                                    FriendsListView::kSearchPrompt, "Ben", "Cy"}));
    // Each stop wears the ring only when reached by the keyboard.
    EXPECT_TRUE(panel::showsFocusRing(QApplication::focusWidget()));

    // Enter on a row opens its composer; Escape backs out to the main screen.
    press(Qt::Key_Return);
    ASSERT_NE(composer(), nullptr);
    EXPECT_EQ(composer()->recipient().name, "Cy");
    EXPECT_EQ(tabWalk(m, 2), stops({"Back", "Write custom message"}));
    // Space opens the custom row with the focus in its field; Escape closes it, then leaves.
    press(Qt::Key_Space);
    EXPECT_TRUE(composer()->isCustomExpanded());
    EXPECT_EQ(QApplication::focusWidget(), composer()->customField());
    press(Qt::Key_Escape);
    EXPECT_FALSE(composer()->isCustomExpanded());
    testutil::spin(250); // "Cancel" fades out
    // A quick message: its row first, then its three buttons, which show while it has the focus.
    fromTheTop(m);
    EXPECT_EQ(tabWalk(m, 6), stops({"Back", "Write custom message", composer()->rows().first()->message().text,
                                    "Send silent", "Send casual", "Send urgent"}));
    EXPECT_TRUE(composer()->rows().first()->controls()->isVisible());
    QSignalSpy sent(composer(), &MessageSelectionView::messageSelected);
    press(Qt::Key_Enter);
    testutil::spin(300); // the click's animation
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent.at(0).at(1).toBool()); // urgent
    ASSERT_TRUE(testutil::waitUntil([&] { return m->currentScreen().kind == AppMenuScreen::Kind::main; }));

    // The requests tab by Enter on its stop, then its row's accept button.
    fromTheTop(m);
    tabWalk(m, 4);
    EXPECT_EQ(focusedName(), "Requests");
    press(Qt::Key_Return);
    testutil::spin(300);
    ASSERT_EQ(m->selectedTab(), MenuTab::requests);
    EXPECT_TRUE(m->header()->findChild<MenuTabBar*>()->tabButton(MenuTab::requests)->isChecked());
    auto* requests = qobject_cast<RequestsListView*>(m->content());
    ASSERT_NE(requests, nullptr);
    ASSERT_TRUE(testutil::waitUntil([&] { return requests->rows().size() == 1; }));
    EXPECT_EQ(tabWalk(m, 4), stops({"Pings", "Add friend", "Accept gus", "Reject gus"}));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    press(Qt::Key_Return);
    EXPECT_TRUE(testutil::waitUntil([&] { return all(friendsOf(annUser.uid)).size() >= 3; }))
        << "the request was not accepted";

    // "+" by Space: the add-friend screen with its field focused; Escape goes back.
    fromTheTop(m);
    tabWalk(m, 6);
    EXPECT_EQ(focusedName(), "Add friend");
    press(Qt::Key_Space);
    testutil::spin(300);
    ASSERT_EQ(m->currentScreen().kind, AppMenuScreen::Kind::addFriend);
    testutil::spin(100);
    EXPECT_EQ(QApplication::focusWidget(), static_cast<AddFriendView*>(m->content())->emailField());
    press(Qt::Key_Escape);
    EXPECT_EQ(m->currentScreen().kind, AppMenuScreen::Kind::main);

    // Settings: every control, top to bottom, with the local network on.
    prefs->setLanEnabled(true);
    fromTheTop(m);
    tabWalk(m, 2);
    press(Qt::Key_Return);
    testutil::spin(300);
    ASSERT_EQ(m->currentScreen().kind, AppMenuScreen::Kind::settings);
    fromTheTop(m);
    EXPECT_EQ(tabWalk(m, 12),
              stops({"Back", "Test Flash", "Account", "Check for Updates", "Launch at Login", "Classic", "Siri Edge",
                     "Enable LAN Messaging", "Delivery Priority", "Show LAN indicator", "Refresh", "Sign Out"}));
    // Tab scrolled the page down to the last control.
    auto* settings = static_cast<SettingsView*>(m->content());
    QScrollArea* scroll = settings->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(inSight(QApplication::focusWidget(), scroll))
        << focusedName().toStdString() << " at "
        << QApplication::focusWidget()->mapTo(scroll->viewport(), QPoint(0, 0)).y() << " in "
        << scroll->viewport()->height();
    // Space on the Classic tile chooses it; Enter on "Account" opens the account screen, whose
    // Escape returns to settings.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // round to the top
    fromTheTop(m);
    tabWalk(m, 6);
    EXPECT_EQ(focusedName(), "Classic");
    press(Qt::Key_Space);
    EXPECT_EQ(prefs->flashStyleRawValue(), "classic");
    fromTheTop(m);
    tabWalk(m, 3);
    press(Qt::Key_Enter);
    testutil::spin(300);
    ASSERT_EQ(m->currentScreen().kind, AppMenuScreen::Kind::account);
    press(Qt::Key_Escape);
    EXPECT_EQ(m->currentScreen().kind, AppMenuScreen::Kind::settings);
    press(Qt::Key_Escape);
    EXPECT_EQ(m->currentScreen().kind, AppMenuScreen::Kind::main);
}

TEST_F(PanelKeyboard, TheWheelOverTheDeliveryPickerScrollsTheSettingsAndKeepsTheSetting)
{
    prefs->setLanEnabled(true);
    prefs->setLanPriority(UserPreferences::LANPriority::firebaseOnly);
    AppMenu* m = keyboardMenu();
    m->navigate(AppMenuScreen::settings());
    auto* settings = static_cast<SettingsView*>(m->content());
    QComboBox* picker = settings->lanSettings()->priorityPicker();
    QScrollArea* scroll = settings->findChild<QScrollArea*>();
    ASSERT_TRUE(picker && scroll);
    testutil::spin(300);
    // The page as wide as its view (the cards cut long texts).
    EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width()) << picker->minimumSizeHint().width();
    // Each choice shows whole in the picker (inside its border, padding and chevron).
    for (int i = 0; i < picker->count(); ++i)
        EXPECT_GE(picker->width() - 2 - 6 - 18, picker->fontMetrics().horizontalAdvance(picker->itemText(i)))
            << picker->itemText(i).toStdString();

    // The picker brought into the middle of the view, then notches over it.
    scroll->verticalScrollBar()->setValue(picker->mapTo(scroll->widget(), QPoint(0, 0)).y() - 150);
    const int before = scroll->verticalScrollBar()->value();
    ASSERT_LT(before, scroll->verticalScrollBar()->maximum());
    // The picker leaves each notch to the page (Qt hands an ignored wheel on to the parents,
    // the scroll area's viewport among them, which scrolls).
    for (int notch : {-120, -120, 120, -120}) {
        const QPoint at = picker->rect().center();
        QWheelEvent wheel(at, picker->mapToGlobal(at), QPoint(), QPoint(0, notch), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(picker, &wheel);
        EXPECT_FALSE(wheel.isAccepted());
        const QPoint there = picker->mapTo(scroll->viewport(), at);
        QWheelEvent onPage(there, scroll->viewport()->mapToGlobal(there), QPoint(), QPoint(0, notch), Qt::NoButton,
                           Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(scroll->viewport(), &onPage);
    }
    EXPECT_EQ(prefs->lanPriorityRawValue(), "firebase");
    EXPECT_EQ(picker->currentText(), "Cloud Only");
    EXPECT_NE(scroll->verticalScrollBar()->value(), before) << "the page did not scroll";

    // With the focus (reached by Tab or a click) the wheel is the picker's again.
    picker->setFocus(Qt::TabFocusReason);
    const QPoint at = picker->rect().center();
    QWheelEvent wheel(at, picker->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(picker, &wheel);
    EXPECT_EQ(prefs->lanPriorityRawValue(), "ask");
}

TEST_F(PanelKeyboard, BadgeAndDotStandInFrontOfAPhoto)
{
    // A friend with a photo (a flat grey image) on the local network.
    LocalHttpServer server;
    server.route("/ben.png", [](const auto&) {
        return LocalHttpServer::response(200, pngBytes({88, 88}, QColor(128, 128, 128)), "image/png");
    });
    addFriend("ben", {{"name", "Ben"}, {"status", "online"}, {"avatar_url", server.url("/ben.png").toString()}});
    LANPeer peer;
    peer.id = peer.userId = "ben";
    peer.serviceName = "brelvo-ben";
    peer.lastSeen = QDateTime::currentDateTimeUtc();
    peers.setFriendUserIds({"ben"});
    peers.updatePeers({{"ben", peer}});
    prefs->setShowLANIndicator(true);
    shownMenu();
    ASSERT_TRUE(testutil::waitUntil([&] { return list() && list()->rows().size() == 1; }));
    FriendRowView* row = list()->rows().first();
    ASSERT_TRUE(testutil::waitUntil([&] { return row->avatar()->isVisible(); }, 10000)) << "the photo did not load";
    EXPECT_TRUE(row->showsLANBadge());
    const QImage shot = row->grab().toImage();
    const qreal dpr = shot.devicePixelRatio();
    const auto at = [&](QPointF p) { return shot.pixelColor((p * dpr).toPoint()); };
    // The dot's centre (presence green) and the badge's wifi (blue on its ring), over the photo.
    const QRect strip = row->badgeStrip()->geometry();
    const QColor dot = at(QPointF(strip.right() - 6, strip.center().y()));
    EXPECT_GT(dot.green(), dot.red() + 60) << dot.name().toStdString();
    int blue = 0;
    for (int y = strip.top(); y <= strip.bottom(); ++y)
        for (int x = strip.left(); x < strip.left() + 12; ++x) {
            const QColor c = at(QPointF(x, y));
            blue += c.blue() > c.red() + 60 ? 1 : 0;
        }
    EXPECT_GT(blue, 4) << "no wifi badge in front of the photo";
}

TEST_F(PanelKeyboard, TheAddFriendFieldStaysInSightAndFocusedAfterEachAnswer)
{
    AppMenu* m = keyboardMenu();
    m->navigate(AppMenuScreen::addFriend());
    auto* view = static_cast<AddFriendView*>(m->content());
    testutil::spin(200);
    ASSERT_EQ(QApplication::focusWidget(), view->emailField());
    struct Case {
        const char* typed;
        bool success;
    };
    for (const Case& c : {Case{"not-an-address", false}, Case{"bob@example.com", true},
                          Case{"ann.lee@example.com", false}, Case{"zed@example.org", true}}) {
        SCOPED_TRACE(c.typed);
        view->emailField()->clear();
        QTest::keyClicks(view->emailField(), c.typed);
        // Tab to "Send Request" and Enter, as a keyboard user does.
        QTest::keyClick(view->emailField(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(view->sendButton()));
        press(Qt::Key_Return);
        ASSERT_TRUE(testutil::waitUntil(
            [&] {
            return !m->requestsVM()->isLoading()
                   && (c.success ? view->successBanner()->isVisible() : view->errorBanner()->isVisible());
            },
            10000))
            << view->errorBanner()->messageLabel()->text().toStdString() << " / "
            << view->successBanner()->messageLabel()->text().toStdString();
        testutil::spin(100);
        EXPECT_EQ(QApplication::focusWidget(), view->emailField());
        EXPECT_TRUE(inSight(view->emailField(), view->scrollArea()));
        MessageBanner* answer = c.success ? view->successBanner() : view->errorBanner();
        EXPECT_TRUE(inSight(answer, view->scrollArea()));
        EXPECT_GT(answer->y(), view->emailField()->parentWidget()->y());
        // Typing goes on in the field.
        QTest::keyClicks(QApplication::focusWidget(), "x");
        EXPECT_TRUE(view->emailField()->text().endsWith('x'));
    }

    // Opened again with the last answer kept: the field first, in sight and focused, the
    // banner below it.
    m->navigate(AppMenuScreen::main());
    fromTheTop(m);
    m->navigate(AppMenuScreen::addFriend());
    view = static_cast<AddFriendView*>(m->content());
    testutil::spin(200);
    ASSERT_TRUE(view->successBanner()->isVisible());
    EXPECT_EQ(m->focusWidget(), view->emailField()); // the window's focus, active or not
    EXPECT_TRUE(inSight(view->emailField(), view->scrollArea()));
    EXPECT_EQ(view->scrollArea()->verticalScrollBar()->value(), 0);
    EXPECT_GT(view->successBanner()->y(), view->emailField()->parentWidget()->y());
}

} // namespace
