// The panel's second set of screens over the real view models on the embedded store: the
// requests and pings tabs, add friend, settings (rows, bolt, autostart entry), the flash-style
// and local-network cards, and the account screen.
#include "arrival/AudioManager.h"
#include "arrival/FakeTimers.h"
#include "arrival/FlashPanelManager.h"
#include "cloud/FriendRequestViewModel.h"
#include "cloud/PingsViewModel.h"
#include "cloud/SettingsViewModel.h"
#include "cloud/SocialFixture.h"
#include "lan/FakeDnsSd.h"
#include "lan/LANPeerRegistry.h"
#include "lan/LANServiceManager.h"
#include "model/UserPreferences.h"
#include "platform/desktop/LoginItem.h"
#include "services/AvatarLoader.h"
#include "services/UpdateController.h"
#include "support/MailtoWorld.h"
#include "ui/AccountView.h"
#include "ui/AddFriendView.h"
#include "ui/AvatarView.h"
#include "ui/FlashSettingsView.h"
#include "ui/GlassBackButton.h"
#include "ui/LANSettingsView.h"
#include "ui/PanelStyle.h"
#include "ui/PingsListView.h"
#include "ui/ProfileSetupView.h"
#include "ui/RequestsListView.h"
#include "ui/SettingsView.h"
#include "ui/Style.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QScrollArea>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using testutil::waitUntil;

namespace {

// Clicks the middle of a widget, but only after asserting it exists and is shown. A failed
// assertion here ends only this helper, not the test that called it.
void click(QWidget* w)
{
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isVisible());
    // The centre is taken in the widget's own coordinates. For a 280×400 widget, QRect(QPoint(),
    // size) spans 0..279 by 0..399, so the click lands at (139, 199).
    QTest::mouseClick(w, Qt::LeftButton, {}, QRect(QPoint(), w->size()).center());
}

// Puts a view on screen in the panel's size without drawing it on the display. With
// WA_DontShowOnScreen, Qt still counts the widget as shown, so isVisible and the geometry checks
// behave as they would in the panel.
void show(QWidget* w)
{
    w->setAttribute(Qt::WA_DontShowOnScreen);
    w->resize(280, 400);
    w->show();
    // Lets the show and layout events run, so the sizes and visibility the test reads right after
    // are settled.
    QCoreApplication::processEvents();
}

// Reads a file whole, or returns an empty array when it cannot be opened. A missing autostart
// entry therefore compares as empty instead of stopping the test.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Adds the user preferences, read from the fixture's settings file, to the social fixture's store,
// auth and seeder. They are built only after the base SetUp has run.
class PanelScreens : public SocialFixture {
protected:
    void SetUp() override
    {
        SocialFixture::SetUp();
        prefs = std::make_unique<UserPreferences>(settingsFile);
    }
    // Each null argument falls back to the fixture's own store or auth. With no arguments the view
    // model acts for annUser; passing bobAuth and bobStore makes it act for bobUser. Both share
    // the fixture's mail recorder and settings file.
    std::unique_ptr<FriendRequestViewModel> requestsVm(AuthService* a = nullptr, CloudStore* db = nullptr)
    {
        return std::make_unique<FriendRequestViewModel>(
            FriendRequestViewModel::Environment{db ? db : store.get(), a ? a : auth.get(), &mail, settingsFile});
    }
    // This is the collection under annUser's document that the pings view model lists and deletes
    // from.
    CloudCollectionRef pings() { return users().document(annUser.uid).collection("incoming_pings"); }
    // A ping of today, `minutesAgo` before now (just after midnight: as many seconds after it,
    // so the order holds and the ping is still today's).
    void seedPing(const QString& id, int minutesAgo, const QString& sender, bool urgent = false)
    {
        const QDateTime now = QDateTime::currentDateTime();
        QDateTime at = now.addSecs(-60 * minutesAgo);
        // Pings that would fall on yesterday are pulled back to just after midnight. With
        // minutesAgo 30 at 00:10, the time would be 23:40 yesterday, so it becomes 00:00:30, and
        // minutesAgo 10 gives 00:00:50. Older pings still come earlier, and all stay on today's
        // date.
        if (at.date() != now.date())
            at = QDateTime(now.date(), QTime(0, 0)).addSecs(60 - minutesAgo);
        // The sender id is always bobUser's. Only sender_name varies, and that is what the rows
        // show.
        const CloudMap data{{"message", "ping " + id}, {"sender_id", bobUser.uid}, {"sender_name", sender},
                            {"read", false}, {"is_urgent", urgent},
                            {"timestamp", CloudTimestamp::fromDateTime(at)}};
        ASSERT_TRUE(seeder->setData(pings().document(id), data).ok());
    }
    // Returns the ids of the stored pings, sorted so comparisons do not depend on the order the
    // store returns them.
    QStringList storedPings()
    {
        QStringList out;
        for (const auto& d : all(pings()))
            out << d.documentId();
        out.sort();
        return out;
    }

    std::unique_ptr<UserPreferences> prefs;
};

// Accept and reject reach the store; rows leave only when the listener drops the request,
// and the empty state follows the last one.
TEST_F(PanelScreens, RequestsTabAcceptsAndRejects)
{
    // One request is written straight into the store and one is sent through bobUser's view model,
    // so the list shows a raw document beside one made by the app.
    seedUser("carol", {{"email", "carol@example.com"}, {"name", "carol"}});
    ASSERT_TRUE(seeder->setData(requests().document("from-carol"),
                                {{"from_user_id", "carol"}, {"from_user_name", "carol"},
                                 {"from_user_email", "carol@example.com"}, {"to_user_id", annUser.uid},
                                 {"to_email", "ann.lee@example.com"}, {"status", "pending"},
                                 {"created_at", CloudTimestamp::now()}}).ok());
    auto bobs = requestsVm(bobAuth.get(), bobStore.get());
    await(bobs->sendFriendRequest("ann.lee@example.com"));
    ASSERT_EQ(bobs->successMessage().value_or(""), "Friend request sent!");

    auto vm = requestsVm();
    RequestsListView view(vm.get());
    show(&view);
    // The states come in order: empty before listening, loading as soon as listening starts, and
    // list once the snapshot holds both requests.
    EXPECT_EQ(view.state(), RequestsListView::State::empty);
    vm->startListening();
    EXPECT_EQ(view.state(), RequestsListView::State::loading);
    ASSERT_TRUE(waitUntil([&] { return view.rows().size() == 2; }));
    EXPECT_EQ(view.state(), RequestsListView::State::list);

    RequestRowView* bobRow = nullptr;
    RequestRowView* carolRow = nullptr;
    // Each row goes to bobRow when it comes from bobUser and to carolRow otherwise.
    for (RequestRowView* r : view.rows())
        (r->request().fromUserId == bobUser.uid ? bobRow : carolRow) = r;
    ASSERT_TRUE(bobRow && carolRow);
    EXPECT_EQ(bobRow->nameLabel()->text(), "Bob Stone");
    EXPECT_EQ(bobRow->emailLabel()->text(), "bob@example.com");
    EXPECT_EQ(bobRow->badge()->initial(), "B");
    EXPECT_EQ(carolRow->badge()->initial(), "C"); // upper-cased
    EXPECT_EQ(bobRow->acceptButton()->toolTip(), "Accept");
    EXPECT_EQ(bobRow->rejectButton()->toolTip(), "Reject");

    // The id is copied before the click, because this row leaves the list once the listener drops
    // the accepted request.
    const QString bobRequest = *bobRow->request().id;
    click(bobRow->acceptButton());
    ASSERT_TRUE(waitUntil([&] { return view.rows().size() == 1; }));
    // Accepting sets the request's status to accepted and writes a friend document on each side.
    EXPECT_EQ(doc(requests().document(bobRequest))->value("status"), CloudValue("accepted"));
    EXPECT_TRUE(doc(friendsOf(annUser.uid).document(bobUser.uid)));
    EXPECT_TRUE(doc(friendsOf(bobUser.uid).document(annUser.uid)));
    ASSERT_EQ(view.rows().first()->request().fromUserId, "carol");

    // Rejecting changes only the status; no friend document is made for the sender.
    click(view.rows().first()->rejectButton());
    ASSERT_TRUE(waitUntil([&] { return view.state() == RequestsListView::State::empty; }));
    EXPECT_EQ(doc(requests().document("from-carol"))->value("status"), CloudValue("rejected"));
    EXPECT_FALSE(doc(friendsOf(annUser.uid).document("carol")));
    EXPECT_EQ(view.emptyState()->titleLabel()->text(), "No pending requests");
    EXPECT_EQ(view.emptyState()->hintLabel()->text(), "When someone sends you a\nfriend request, it will appear here");
}

// These texts are pure functions, so this test needs no fixture. The count pluralises (1 ping, 2
// pings) while the confirmation always says "pings". Zero friends reads "No friends on network".
// The initial of an accented lower-case letter is upper-cased, and an empty name gives an empty
// initial.
TEST(PanelTexts, CountsAndConfirmation)
{
    const struct {
        qsizetype n;
        const char* count;
        const char* confirm;
        const char* friends;
    } cases[] = {
        {0, "0 pings today", "Are you sure you want to delete all 0 pings? This cannot be undone.", "No friends on network"},
        {1, "1 ping today", "Are you sure you want to delete all 1 pings? This cannot be undone.", "1 friend on network"},
        {2, "2 pings today", "Are you sure you want to delete all 2 pings? This cannot be undone.", "2 friends on network"},
        {13, "13 pings today", "Are you sure you want to delete all 13 pings? This cannot be undone.", "13 friends on network"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PingsListView::countText(c.n), c.count);
        EXPECT_EQ(PingsListView::confirmationText(c.n), c.confirm);
        EXPECT_EQ(LANSettingsView::friendCountText(c.n), c.friends);
    }
    EXPECT_EQ(panel::InitialBadge::initialOf(""), "");
    EXPECT_EQ(panel::InitialBadge::initialOf("émile"), "É");
}

// One delete, a cancelled clear, then a confirmed one: each reaches the store, and the rows
// follow the listener.
TEST_F(PanelScreens, PingsTabDeletesAndClearsAll)
{
    // Seeded 30, 20 and 10 minutes ago, the newest-first order is c, b, a. Only the oldest ping,
    // a, is urgent.
    seedPing("a", 30, "bob", true);
    seedPing("b", 20, "Carol");
    seedPing("c", 10, "Dan");
    PingsViewModel vm(PingsViewModel::Environment{store.get(), auth.get(), {}});
    PingsListView view(&vm);
    show(&view);
    vm.startListening();
    // The view reports loading straight after listening starts, before any snapshot has arrived.
    EXPECT_EQ(view.state(), PingsListView::State::loading);
    ASSERT_TRUE(waitUntil([&] { return view.rows().size() == 3; }));
    EXPECT_EQ(view.countLabel()->text(), "3 pings today");
    EXPECT_EQ(view.clearAllButton()->toolTip(), "Clear all pings");

    // Newest first; only the urgent one has the mark and the red badge.
    const QList<PingRowView*> rows = view.rows();
    // Row 0 is the ping from 10 minutes ago. Row 2 is the urgent one, whose sender_name "bob"
    // shows as the upper-cased initial "B".
    EXPECT_EQ(rows[0]->nameLabel()->text(), "Dan");
    EXPECT_EQ(rows[2]->badge()->initial(), "B");
    EXPECT_NE(rows[2]->urgentMark(), nullptr);
    EXPECT_EQ(rows[0]->urgentMark(), nullptr);
    EXPECT_EQ(rows[0]->messageLabel()->text(), "ping c");
    EXPECT_FALSE(rows[0]->timeLabel()->text().isEmpty());
    EXPECT_EQ(rows[0]->deleteButton()->toolTip(), "Delete ping");
    EXPECT_DOUBLE_EQ(rows[0]->deleteButton()->opacity(), 0.6); // dimmed until hovered

    // Deleting the middle row removes ping b. The row count drops only when the listener reports
    // the deletion.
    click(rows[1]->deleteButton());
    ASSERT_TRUE(waitUntil([&] { return view.rows().size() == 2; }));
    EXPECT_EQ(storedPings(), (QStringList{"a", "c"}));
    EXPECT_EQ(view.countLabel()->text(), "2 pings today");

    click(view.clearAllButton());
    // The open confirmation is reached through the view. Its text carries the current count, which
    // is 2.
    QMessageBox* box = view.clearAllConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Clear All Pings");
    EXPECT_EQ(box->text(), "Are you sure you want to delete all 2 pings? This cannot be undone.");
    QStringList buttons;
    for (QAbstractButton* b : box->buttons())
        buttons << b->text();
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{"Cancel", "Clear All"}));
    // Finds a dialog button by its text, or returns nullptr when none matches.
    auto button = [&](const QString& text) -> QAbstractButton* {
        for (QAbstractButton* b : box->buttons())
            if (b->text() == text)
                return b;
        return nullptr;
    };
    // Cancel is the default and the escape button: Return, Escape and a click on it keep
    // every ping.
    EXPECT_EQ(box->defaultButton(), button("Cancel"));
    EXPECT_EQ(box->escapeButton(), button("Cancel"));
    // Each round first reopens the dialog if the last round closed it; the dialog opened above
    // serves the first round. Key 0 stands for clicking Cancel instead of pressing a key.
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Escape), 0}) {
        if (!box) {
            click(view.clearAllButton());
            box = view.clearAllConfirmation();
            ASSERT_NE(box, nullptr);
        }
        if (key)
            QTest::keyClick(box, Qt::Key(key));
        else
            button("Cancel")->click();
        // Once the dialog is gone, the short spin gives any delete that had been started time to
        // reach the store before the pings are counted.
        ASSERT_TRUE(waitUntil([&] { return !view.clearAllConfirmation(); })) << key;
        box = nullptr;
        testutil::spin(100);
        EXPECT_EQ(storedPings(), (QStringList{"a", "c"})) << key;
    }

    click(view.clearAllButton());
    box = view.clearAllConfirmation();
    ASSERT_NE(box, nullptr);
    // Only the "Clear All" button deletes. The empty state follows once the listener reports that
    // no pings are left.
    button("Clear All")->click();
    ASSERT_TRUE(waitUntil([&] { return view.state() == PingsListView::State::empty; }));
    EXPECT_TRUE(storedPings().isEmpty());
    EXPECT_EQ(view.emptyState()->titleLabel()->text(), "No pings today");
    EXPECT_EQ(view.emptyState()->hintLabel()->text(), "Pings you receive will\nappear here");
}

// Whether w lies wholly inside the visible part of the scroll area it is in.
bool answerInSight(QWidget* w)
{
    // Climbs the parents to the widget whose parent is a QScrollArea, which is the viewport. A
    // widget outside any scroll area counts as not in sight.
    QWidget* viewport = w->parentWidget();
    while (viewport && !qobject_cast<QScrollArea*>(viewport->parentWidget()))
        viewport = viewport->parentWidget();
    if (!viewport)
        return false;
    // The widget's whole rectangle, mapped into the viewport, must fit. A banner that is partly
    // scrolled out counts as out of sight.
    const QRect r(w->mapTo(viewport, QPoint(0, 0)), w->size());
    return viewport->rect().contains(r);
}

// Busy during the listener's first snapshot; the button follows the typed text; banners show
// the view model's texts, brought into sight below the explanation; the field empties only
// when a success text (or an invitation no mail app took) is held.
TEST_F(PanelScreens, AddFriendStatesAndBanners)
{
    auto vm = requestsVm();
    // Listening starts before the view exists, so the view is built while the first snapshot is
    // still pending. Even with text in the field, the button is then loading and disabled.
    vm->startListening();
    auto view = std::make_unique<AddFriendView>(vm.get());
    view->emailField()->setText("bob@example.com");
    EXPECT_TRUE(view->sendButton()->isLoading());
    EXPECT_FALSE(view->sendButton()->isEnabled());
    show(view.get());
    EXPECT_EQ(view->focusWidget(), view->emailField());
    ASSERT_TRUE(waitUntil([&] { return !vm->isLoading(); }));
    EXPECT_FALSE(view->sendButton()->isLoading());
    EXPECT_FALSE(view->errorBanner()->isVisible());
    EXPECT_FALSE(view->successBanner()->isVisible());

    // Text made only of whitespace, including tabs and newlines, disables the button and makes it
    // pale, just like an empty field.
    for (const char* blank : {"", "   ", " \n\t "}) {
        view->emailField()->setText(blank);
        EXPECT_FALSE(view->sendButton()->isEnabled()) << blank;
        EXPECT_TRUE(view->sendButton()->isPale()) << blank;
    }
    // A leading space and upper-case letters still enable the button.
    QTest::keyClicks(view->emailField(), " Bob@Example.com");
    EXPECT_TRUE(view->sendButton()->isEnabled());
    EXPECT_FALSE(view->sendButton()->isPale());

    click(view->sendButton());
    ASSERT_TRUE(waitUntil([&] { return view->successBanner()->isVisible(); }));
    EXPECT_EQ(view->successBanner()->messageLabel()->text(), "Friend request sent!");
    EXPECT_EQ(view->emailField()->text(), "");
    EXPECT_EQ(requestsFrom(annUser.uid).size(), 1);

    // Refused by the checks: the red banner above the green one, and the field still empties.
    view->emailField()->setText("not-an-address");
    click(view->sendButton());
    ASSERT_TRUE(waitUntil([&] { return view->errorBanner()->isVisible(); }));
    EXPECT_EQ(view->errorBanner()->messageLabel()->text(), "Please enter a valid email address");
    EXPECT_TRUE(view->successBanner()->isVisible());
    EXPECT_LT(view->errorBanner()->y(), view->successBanner()->y());
    EXPECT_EQ(view->emailField()->text(), "");

    // A failure after the checks: only the red banner, and the text stays for correcting.
    view->emailField()->setText("bob@example.com");
    click(view->sendButton());
    ASSERT_TRUE(waitUntil([&] { return !vm->isLoading() && !view->successBanner()->isVisible(); }));
    EXPECT_EQ(view->errorBanner()->messageLabel()->text(), "Friend request already sent");
    EXPECT_EQ(view->emailField()->text(), "bob@example.com");

    // No account owns the address: an invitation and the mail draft.
    view->emailField()->setText("zed@example.com");
    click(view->sendButton());
    ASSERT_TRUE(waitUntil([&] { return view->successBanner()->isVisible(); }));
    EXPECT_EQ(view->successBanner()->messageLabel()->text(), "Mail app opened to send invite!");
    EXPECT_FALSE(view->errorBanner()->isVisible());
    ASSERT_EQ(mail.opened.size(), 1);
    EXPECT_EQ(mail.opened[0].scheme(), "mailto");
    EXPECT_FALSE(view->copyInvitationButton()->isVisible());
    EXPECT_TRUE(waitUntil([&] { return answerInSight(view->successBanner()); }));

    // No mail app takes it: no success, the red banner says so in sight, and the invitation's
    // text can be copied.
    mail.accepts = false;
    view->emailField()->setText("yan@example.com");
    click(view->sendButton());
    ASSERT_TRUE(waitUntil([&] { return !vm->isLoading() && view->errorBanner()->isVisible(); }));
    EXPECT_FALSE(view->successBanner()->isVisible());
    EXPECT_EQ(view->errorBanner()->messageLabel()->text(),
              FriendRequestViewModel::noMailAppMessage("yan@example.com"));
    EXPECT_EQ(view->emailField()->text(), "");
    ASSERT_TRUE(view->copyInvitationButton()->isVisible());
    EXPECT_EQ(view->copyInvitationButton()->text(), "Copy Invitation");
    EXPECT_TRUE(waitUntil([&] { return answerInSight(view->errorBanner()); }));
    // Clicking copies the view model's invitation text to the clipboard and relabels the button.
    // accepts is set back afterwards for the following sends.
    click(view->copyInvitationButton());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), *vm->invitationText());
    EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith("Ann Lee wants to connect with you on Brelvo!\n\nHey!"));
    EXPECT_EQ(view->copyInvitationButton()->text(), "Invitation Copied");
    mail.accepts = true;

    // Opened again: the last outcome with an empty field.
    view = std::make_unique<AddFriendView>(vm.get());
    show(view.get());
    EXPECT_EQ(view->emailField()->text(), "");
    EXPECT_TRUE(view->errorBanner()->isVisible());
    EXPECT_TRUE(view->copyInvitationButton()->isVisible());
    EXPECT_EQ(view->copyInvitationButton()->text(), "Copy Invitation");
    QSignalSpy back(view.get(), &AddFriendView::backPressed);
    click(view->backButton());
    EXPECT_EQ(back.count(), 1);
}

// The desktop's own mail opener with the real xdg-utils: on a machine without a mail client
// the invitation is offered for copying; a registered client gets the draft and the green
// banner shows.
TEST_F(PanelScreens, AddFriendInvitesThroughTheDesktopsMailClientOnlyWhenThereIsOne)
{
    MailtoWorld world;
    // No mail recorder is given here, so the view model goes through the desktop's mail opener.
    // The 15 s waits leave room for that opener to run.
    FriendRequestViewModel vm(FriendRequestViewModel::Environment{store.get(), auth.get(), nullptr, settingsFile});
    AddFriendView view(&vm);
    show(&view);

    view.emailField()->setText("zed@example.com");
    click(view.sendButton());
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoading() && view.errorBanner()->isVisible(); }, 15000));
    EXPECT_EQ(view.errorBanner()->messageLabel()->text(), FriendRequestViewModel::noMailAppMessage("zed@example.com"));
    EXPECT_FALSE(view.successBanner()->isVisible());
    EXPECT_TRUE(view.copyInvitationButton()->isVisible());

    // Once the client is registered, received() holds the address it was handed: a mailto for the
    // typed address whose subject starts with the inviter's name, its spaces encoded as %20.
    world.registerClient(MailtoWorld::kRecord);
    view.emailField()->setText("yan@example.com");
    click(view.sendButton());
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoading() && view.successBanner()->isVisible(); }, 15000));
    EXPECT_EQ(view.successBanner()->messageLabel()->text(), "Mail app opened to send invite!");
    EXPECT_FALSE(view.errorBanner()->isVisible());
    EXPECT_FALSE(view.copyInvitationButton()->isVisible());
    EXPECT_TRUE(world.received().startsWith("mailto:yan@example.com?subject=Ann%20Lee%20wants%20to%20connect"))
        << world.received().toStdString();
}

// Builds the settings screen's dependencies over a temporary folder. The login item writes its
// autostart entry under root, and the update controller's opener records every address it is asked
// to open and reports success.
class SettingsScreen : public PanelScreens {
protected:
    void SetUp() override
    {
        PanelScreens::SetUp();
        item = std::make_unique<LoginItem>(root.path() + "/autostart", QStringList{"/usr/bin/brelvo"});
        updates = std::make_unique<UpdateController>("https://updates.example.com/brelvo", [this](const QUrl& u) {
            opened << u;
            return true;
        });
        updates->startUpdater();
        authVm = std::make_unique<AuthViewModel>(auth.get(), store.get());
        settings = std::make_unique<SettingsViewModel>(
            SettingsViewModel::Environment{authVm.get(), prefs.get(), item.get(), updates.get()});
    }
    std::unique_ptr<SettingsView> makeView()
    {
        // Every call builds and shows a new view, so each view reads the preferences and the
        // autostart entry as they are at that moment.
        auto v = std::make_unique<SettingsView>(SettingsView::Environment{settings.get(), prefs.get(), &lan, &registry});
        show(v.get());
        return v;
    }

    std::unique_ptr<LoginItem> item;
    std::unique_ptr<UpdateController> updates;
    QList<QUrl> opened;
    std::unique_ptr<AuthViewModel> authVm;
    std::unique_ptr<SettingsViewModel> settings;
    // The order of these members matters. The LAN manager is built over the fake DNS-SD and the
    // registry over the manager, each taking the member above it by pointer, so reordering them
    // would hand over objects not yet built.
    FakeDnsSd dnssd;
    LANServiceManager lan{&dnssd};
    LANPeerRegistry registry{&lan};
};

// The rows, the bolt and its menu, and sign-out.
TEST_F(SettingsScreen, RowsBoltAndSignOut)
{
    auto view = makeView();
    EXPECT_EQ(view->titleLabel()->text(), "Settings");
    EXPECT_EQ(view->accountRow()->titleLabel()->text(), "Account");
    EXPECT_EQ(view->accountRow()->icon(), "person.circle");
    EXPECT_EQ(view->updatesRow()->titleLabel()->text(), "Check for Updates");
    EXPECT_EQ(view->launchAtLoginSwitch()->titleLabel()->text(), "Launch at Login");
    EXPECT_EQ(view->launchAtLoginSwitch()->captionLabel()->text(), "Start Brelvo when you log in");

    QSignalSpy back(view.get(), &SettingsView::backPressed);
    QSignalSpy account(view.get(), &SettingsView::accountPressed);
    QSignalSpy flash(view.get(), &SettingsView::testFlashPressed);
    click(view->backButton());
    click(view->accountRow());
    EXPECT_EQ(back.count(), 1);
    EXPECT_EQ(account.count(), 1);
    // The updates row opens the controller's address through the recording opener, which is how
    // the test sees it.
    click(view->updatesRow());
    EXPECT_EQ(opened, QList<QUrl>{QUrl("https://updates.example.com/brelvo")});

    TestFlashButton* bolt = view->testFlashButton();
    EXPECT_EQ(bolt->toolTip(), "Test Flash (right-click for effects)");
    EXPECT_EQ(bolt->currentColor(), panelstyle::mutedSymbol());
    // A QEnterEvent sent straight to the bolt acts as a hover without moving the pointer. The
    // colour is checked at once, so it must switch with no easing.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(bolt, &enter);
    EXPECT_EQ(bolt->currentColor(), style::yellow());
    // A plain click asks for a test flash with no effect.
    click(bolt);
    ASSERT_EQ(flash.count(), 1);
    EXPECT_EQ(flash[0][0].value<PingEffect>(), PingEffect::none);
    // The menu comes from the bolt and is held by unique_ptr here. The separator is itself an
    // action, so index 8 is Rain (No Effect 0, separator 1, Confetti 2 … Fireworks 7, Rain 8).
    std::unique_ptr<QMenu> menu(bolt->makeMenu());
    QStringList labels;
    for (QAction* a : menu->actions())
        labels << (a->isSeparator() ? QString("---") : a->text());
    EXPECT_EQ(labels, (QStringList{"No Effect", "---", "Confetti", "Hand Wave", "Love", "Door Knock", "Fireflies",
                                   "Fireworks", "Rain", "Snow"}));
    menu->actions()[8]->trigger();
    ASSERT_EQ(flash.count(), 2);
    EXPECT_EQ(flash[1][0].value<PingEffect>(), PingEffect::rain);

    // The test waits for sign-in first, so the sign-out button has a session to end.
    ASSERT_TRUE(waitUntil([&] { return authVm->isSignedIn(); }));
    click(view->signOutButton());
    EXPECT_FALSE(authVm->isSignedIn());
    EXPECT_FALSE(auth->currentUser());
}

// The switch stores the choice and writes or removes the autostart entry; an entry the user
// hid shows as off until the switch turns it on again; a failed write is logged and the
// choice kept.
TEST_F(SettingsScreen, LaunchAtLoginWritesAndRemovesTheAutostartEntry)
{
    auto view = makeView();
    panel::SwitchRow* toggle = view->launchAtLoginSwitch();
    // Launch at login is on by default. Turning it off removes the entry file, and turning it back
    // on writes the login item's exact contents.
    EXPECT_TRUE(toggle->isChecked()); // the default
    click(toggle);
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(prefs->launchAtLogin());
    EXPECT_FALSE(QFile::exists(item->filePath()));
    click(toggle);
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(prefs->launchAtLogin());
    EXPECT_EQ(readAll(item->filePath()), item->contents().toUtf8());

    // Turned off outside the program.
    {
        // Rewriting the entry with Hidden=true acts as if it were turned off outside the program.
        // A new view reads that as off, and switching it on clears the flag and rewrites the full
        // contents.
        QFile f(item->filePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[Desktop Entry]\nExec=/usr/bin/brelvo\nHidden=true\n");
    }
    view = makeView();
    EXPECT_FALSE(view->launchAtLoginSwitch()->isChecked());
    click(view->launchAtLoginSwitch());
    EXPECT_TRUE(view->launchAtLoginSwitch()->isChecked());
    EXPECT_FALSE(item->isHidden());
    EXPECT_EQ(readAll(item->filePath()), item->contents().toUtf8());

    // A folder that cannot be made: one line, and the switch keeps the choice.
    QFile blocker(root.path() + "/blocker");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    LoginItem broken(root.path() + "/blocker/autostart", {"/usr/bin/brelvo"});
    SettingsViewModel failing(SettingsViewModel::Environment{authVm.get(), prefs.get(), &broken, updates.get()});
    SettingsView failingView(SettingsView::Environment{&failing, prefs.get(), &lan, &registry});
    show(&failingView);
    // The first click only turns the switch off. The log capture starts after it, so only the
    // failed write from the second click is counted, and that click still leaves the choice on.
    click(failingView.launchAtLoginSwitch());
    LogCapture log;
    click(failingView.launchAtLoginSwitch());
    EXPECT_TRUE(prefs->launchAtLogin());
    EXPECT_TRUE(failingView.launchAtLoginSwitch()->isChecked());
    ASSERT_EQ(log.lines.size(), 1) << log.lines.join("\n").toStdString();
    EXPECT_TRUE(log.lines[0].startsWith("LoginItem: Could not write ")) << log.lines[0].toStdString();
}

// The tiles mark the stored style and write it; the next flash reads it.
TEST_F(PanelScreens, FlashStyleTilesWriteTheStyleTheNextFlashReads)
{
    QStringList reads;
    FakeTimers timers;
    FlashPanelManager::Environment env;
    // Every read of the flash style by the manager is recorded, so reads.last() shows which style
    // the latest flash used.
    env.flashStyle = [&] {
        reads << prefs->flashStyleRawValue();
        return reads.last();
    };
    env.screens = [] { return QGuiApplication::screens(); };
    env.timers = timers.factory();
    FlashPanelManager manager(nullptr, env);

    const struct {
        const char* stored;
        int selected;
    } cases[] = {{"classic", 0}, {"siri", 1}, {"", 1}, {"sparkly", 1}};
    for (const auto& c : cases) {
        prefs->setFlashStyleRawValue(c.stored);
        FlashSettingsView card(prefs.get());
        ASSERT_EQ(card.options().size(), 2);
        EXPECT_EQ(card.options()[0]->isSelected(), c.selected == 0) << c.stored;
        EXPECT_EQ(card.options()[1]->isSelected(), c.selected == 1) << c.stored;
        // isVisibleTo(&card) checks the checkmark against the card itself, because this card is
        // never shown.
        EXPECT_EQ(card.options()[c.selected]->checkmark()->isVisibleTo(&card), true) << c.stored;
    }
    FlashSettingsView card(prefs.get());
    show(&card);
    EXPECT_EQ(card.options()[0]->titleLabel()->text(), "Classic");
    EXPECT_EQ(card.options()[0]->descriptionLabel()->text(), "Red border glow with animated mask");
    EXPECT_EQ(card.options()[1]->titleLabel()->text(), "Siri Edge");
    EXPECT_EQ(card.options()[1]->descriptionLabel()->text(), "Animated gradient border like iPadOS Siri");

    // The selected tile keeps its blue under the pointer; the other takes the hover tint.
    const QColor selectedFill = card.options()[1]->fillColor();
    // The same enter event goes to both tiles. The hover level then eases to 1 on the unselected
    // tile, while the selected tile keeps its fill.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(card.options()[1], &enter);
    QCoreApplication::sendEvent(card.options()[0], &enter);
    EXPECT_TRUE(waitUntil([&] { return card.options()[0]->hoverLevel() == 1.0; }));
    EXPECT_EQ(card.options()[1]->fillColor(), selectedFill);
    EXPECT_EQ(card.options()[0]->fillColor(), panelstyle::hoverFill());

    click(card.options()[0]);
    EXPECT_EQ(prefs->flashStyleRawValue(), "classic");
    EXPECT_TRUE(card.options()[0]->isSelected());
    EXPECT_FALSE(card.options()[1]->isSelected());
    // The mark moves over 0.2 s: at first neither tile is fully marked.
    EXPECT_LT(card.options()[0]->selectionLevel(), 1.0);
    EXPECT_GT(card.options()[1]->selectionLevel(), 0.0);
    EXPECT_TRUE(waitUntil([&] {
        return card.options()[0]->selectionLevel() == 1.0 && card.options()[1]->selectionLevel() == 0.0;
    }));
    EXPECT_TRUE(card.options()[0]->checkmark()->isVisible());
    EXPECT_FALSE(card.options()[1]->checkmark()->isVisible());
    // Showing a flash makes the manager read the style through env.flashStyle, which picks up the
    // value the tile just wrote.
    manager.show("Hi", "Ann", true, PingEffect::none);
    ASSERT_TRUE(waitUntil([&] { return manager.isShowing(); }));
    ASSERT_FALSE(reads.isEmpty());
    EXPECT_EQ(reads.last(), "classic");
    manager.dismiss();
    ASSERT_TRUE(waitUntil([&] { return !manager.isShowing(); }));

    click(card.options()[1]);
    EXPECT_EQ(prefs->flashStyleRawValue(), "siri");
    manager.show("Hi", "Ann", true, PingEffect::none);
    ASSERT_TRUE(waitUntil([&] { return manager.isShowing(); }));
    EXPECT_EQ(reads.last(), "siri");
    manager.dismiss();
    // This wait is not asserted; it only lets the dismissal finish before the manager is
    // destroyed.
    waitUntil([&] { return !manager.isShowing(); });
}

// The switch, the picker with its caption, and the status rows following the services.
TEST_F(SettingsScreen, LocalNetworkCardFollowsTheServicesLive)
{
    // An unknown stored priority shows as LAN First.
    prefs->setLanPriorityRawValue("carrier-pigeon");
    LANSettingsView card(prefs.get(), &lan, &registry);
    show(&card);
    EXPECT_TRUE(card.enableSwitch()->isChecked());
    EXPECT_EQ(card.enableSwitch()->titleLabel()->text(), "Enable LAN Messaging");
    EXPECT_EQ(card.enableSwitch()->captionLabel()->text(), "Send pings directly on same network");
    EXPECT_TRUE(card.details()->isVisible());
    EXPECT_EQ(card.priorityPicker()->currentText(), "LAN First");
    EXPECT_EQ(card.priorityCaption()->text(), "Use local network when available, fall back to cloud");

    // Each entry pairs a picker index with its label, the raw value stored for it and the caption
    // shown. The list ends on index 0, so the picker finishes back on LAN First.
    const struct {
        int index;
        const char* label;
        const char* stored;
        const char* caption;
    } options[] = {
        {1, "Cloud Only", "firebase", "Always use cloud messaging"},
        {2, "Ask Each Time", "ask", "Choose delivery method for each message"},
        {0, "LAN First", "lan_first", "Use local network when available, fall back to cloud"},
    };
    for (const auto& o : options) {
        card.priorityPicker()->setCurrentIndex(o.index);
        // setCurrentIndex does not emit activated, which Qt sends only for a user's choice, so the
        // test emits it to act as one.
        emit card.priorityPicker()->activated(o.index);
        EXPECT_EQ(card.priorityPicker()->currentText(), o.label);
        EXPECT_EQ(prefs->lanPriorityRawValue(), o.stored);
        EXPECT_EQ(card.priorityCaption()->text(), o.caption);
    }
    // The LAN indicator starts on; one click stores it as off.
    click(card.indicatorSwitch());
    EXPECT_FALSE(prefs->showLANIndicator());

    // Before the services start.
    EXPECT_EQ(card.advertisingText()->text(), "Not discoverable");
    EXPECT_EQ(card.browsingText()->text(), "Not searching");
    EXPECT_EQ(card.friendsText()->text(), "No friends on network");
    EXPECT_EQ(card.friendsSymbol()->color(), style::gray());
    EXPECT_FALSE(card.portRow()->isVisible());
    // A refresh before the services start changes nothing.
    click(card.refreshButton()); // nothing started: nothing changes
    EXPECT_EQ(card.browsingText()->text(), "Not searching");

    // After start, the fake reports the registration and the browser as ready. The card then shows
    // discoverable and searching, and shows the port row with the listener's port.
    lan.start("ann-id", "Ann");
    dnssd.lastRegistration()->report(dnssd::State::ready);
    dnssd.lastBrowser()->report(dnssd::State::ready);
    ASSERT_TRUE(waitUntil([&] { return card.browsingText()->text() == "Searching for friends"; }));
    EXPECT_EQ(card.advertisingText()->text(), "Discoverable");
    ASSERT_TRUE(lan.listenerPort());
    EXPECT_TRUE(card.portRow()->isVisible());
    EXPECT_EQ(card.portText()->text(), QString("Port %1").arg(*lan.listenerPort()));

    // Only sightings of listed friend ids count. The bob-id sighting counts and zed-id does not,
    // giving "1 friend"; the cy-id sighting then makes two.
    registry.setFriendUserIds({"bob-id", "cy-id"});
    dnssd.lastBrowser()->changes({added(sighting("talvek-bob-id")), added(sighting("talvek-zed-id"))});
    ASSERT_TRUE(waitUntil([&] { return card.friendsText()->text() == "1 friend on network"; }));
    EXPECT_EQ(card.friendsSymbol()->color(), style::blue());
    dnssd.lastBrowser()->changes({added(sighting("talvek-cy-id"))});
    ASSERT_TRUE(waitUntil([&] { return card.friendsText()->text() == "2 friends on network"; }));

    // Refresh: browsing stops and the unconnected peers go at once, then browsing returns.
    click(card.refreshButton());
    EXPECT_EQ(card.browsingText()->text(), "Not searching");
    ASSERT_TRUE(waitUntil([&] { return card.friendsText()->text() == "No friends on network"; }));
    ASSERT_TRUE(waitUntil([&] { return dnssd.browsers.size() == 2 && dnssd.lastBrowser(); }, 3000));
    dnssd.lastBrowser()->report(dnssd::State::ready);
    ASSERT_TRUE(waitUntil([&] { return card.browsingText()->text() == "Searching for friends"; }));

    lan.stop();
    ASSERT_TRUE(waitUntil([&] { return card.advertisingText()->text() == "Not discoverable"; }));
    EXPECT_FALSE(card.portRow()->isVisible());

    // Off: only the title and the switch; the services are not touched by the card.
    click(card.enableSwitch());
    EXPECT_FALSE(prefs->lanEnabled());
    EXPECT_FALSE(card.details()->isVisible());
    click(card.enableSwitch());
    EXPECT_TRUE(prefs->lanEnabled());
    EXPECT_TRUE(card.details()->isVisible());
}

// Signs annUser in and seeds that profile with the name "Bob" and an avatar address. The account
// screen then opens with those values.
class AccountScreen : public PanelScreens {
protected:
    void SetUp() override
    {
        PanelScreens::SetUp();
        authVm = std::make_unique<AuthViewModel>(auth.get(), store.get());
        ASSERT_TRUE(waitUntil([&] { return authVm->isSignedIn(); }));
        seedUser(annUser.uid, {{"name", "Bob"}, {"avatar_url", "https://example.com/bob.png"}});
    }
    std::unique_ptr<AccountView> open()
    {
        auto v = std::make_unique<AccountView>(authVm.get(), &loader);
        // The spy is made before show, so a profileLoaded emitted while showing is still caught.
        // EXPECT is used because a function that returns a value cannot hold ASSERT.
        QSignalSpy loaded(v.get(), &AccountView::profileLoaded);
        show(v.get());
        EXPECT_TRUE(waitUntil([&] { return loaded.count() == 1; }));
        return v;
    }

    AvatarLoader loader;
    std::unique_ptr<AuthViewModel> authVm;
};

// Save is enabled only for a non-blank name that or an address that differs from the profile.
TEST_F(AccountScreen, ValidationAndSave)
{
    auto view = open();
    EXPECT_EQ(view->username(), "Bob");
    EXPECT_EQ(view->avatarURL(), "https://example.com/bob.png");
    EXPECT_EQ(view->titleLabel()->text(), "Account");

    // The name is trimmed before it is compared with the stored one. "  Bob\t" equals the stored
    // name, so nothing can be saved. A blank name blocks saving even with a new avatar, and an
    // emptied avatar with the stored name differs from the profile, so it can be saved.
    const struct {
        const char* name;
        const char* avatar;
        bool canSave;
    } cases[] = {
        {"Bob", "https://example.com/bob.png", false},
        {"  Bob\t", "https://example.com/bob.png", false}, // trimmed, it is the stored name
        {"Bobby", "https://example.com/bob.png", true},
        {"Bob", "https://example.com/new.png", true},
        {"   ", "https://example.com/new.png", false},
        {"", "", false},
        {"Bob", "", true},
    };
    for (const auto& c : cases) {
        view->nameField()->setText(c.name);
        view->avatarField()->setText(c.avatar);
        EXPECT_EQ(view->canSave(), c.canSave) << c.name << " / " << c.avatar;
        EXPECT_EQ(view->saveButton()->isEnabled(), c.canSave) << c.name;
        EXPECT_EQ(view->saveButton()->isPale(), !c.canSave) << c.name;
    }

    // Initials of the placeholder.
    view->avatarField()->setText("");
    view->nameField()->setText("");
    EXPECT_EQ(view->avatarPreview()->initials(), "?");
    view->nameField()->setText(" ann");
    EXPECT_EQ(view->avatarPreview()->initials(), " ");
    view->nameField()->setText("ann");
    EXPECT_EQ(view->avatarPreview()->initials(), "A");

    // Saved trimmed; the fields keep what was typed, so Save stays enabled.
    view->nameField()->setText("  Ann Marie ");
    view->avatarField()->setText(" https://example.com/am.png ");
    click(view->saveButton());
    ASSERT_TRUE(waitUntil([&] { return view->successMessage().has_value(); }));
    EXPECT_EQ(*view->successMessage(), "Profile updated!");
    EXPECT_TRUE(view->successLabel()->isVisible());
    EXPECT_FALSE(view->errorMessage());
    const CloudMap stored = userDoc(annUser.uid);
    EXPECT_EQ(stored.value("name"), CloudValue("Ann Marie"));
    EXPECT_EQ(stored.value("avatar_url"), CloudValue("https://example.com/am.png"));
    EXPECT_EQ(view->nameField()->text(), "  Ann Marie ");
    EXPECT_TRUE(view->canSave());

    // The line goes 2 s after the save.
    EXPECT_FALSE(waitUntil([&] { return !view->successMessage(); }, 1500));
    EXPECT_TRUE(waitUntil([&] { return !view->successMessage(); }, 1500));
    EXPECT_FALSE(view->successLabel()->isVisible());

    // Saving with nobody signed in fails with the fixed line.
    auth->signOut();
    ASSERT_TRUE(waitUntil([&] { return !authVm->isSignedIn() || !auth->currentUser(); }));
    view->nameField()->setText("Someone");
    click(view->saveButton());
    ASSERT_TRUE(waitUntil([&] { return view->errorMessage().has_value(); }));
    EXPECT_EQ(*view->errorMessage(), "Failed to save profile. Please try again.");
    EXPECT_FALSE(view->isLoading());
    EXPECT_EQ(view->nameField()->text(), "Someone");
}

// "Use Google avatar" shows only while the provider's photo differs from the field.
TEST_F(AccountScreen, UseGoogleAvatar)
{
    auto view = open();
    const QString photo = "https://example.com/ann.png";
    // The button shows while the provider's photo address differs from the avatar field. It hides
    // once clicking has copied that address into the field.
    ASSERT_EQ(view->providerPhotoAddress(), photo);
    EXPECT_TRUE(view->useProviderAvatarButton()->isVisible());
    EXPECT_EQ(view->useProviderAvatarButton()->text(), "Use Google avatar");
    click(view->useProviderAvatarButton());
    EXPECT_EQ(view->avatarURL(), photo);
    EXPECT_FALSE(view->useProviderAvatarButton()->isVisible());
    QSignalSpy back(view.get(), &AccountView::backPressed);
    click(view->backButton());
    EXPECT_EQ(back.count(), 1);
}

// On the embedded cloud the contact address given at profile set-up counts at once: the
// account screen says so, a friend typing it reaches its owner, and an invitation sent to it
// before is bound to the owner at the next sign-in.
TEST_F(AccountScreen, AContactAddressGivenOnTheEmbeddedCloudFindsItsOwner)
{
    FriendRequestViewModel bobs(
        FriendRequestViewModel::Environment{bobStore.get(), bobAuth.get(), &mail, settingsFile});
    AddFriendView addFriend(&bobs);
    show(&addFriend);
    // No account owns this address yet, so bobUser's request becomes an invitation and takes the
    // mail path.
    addFriend.emailField()->setText("ann.home@example.org");
    click(addFriend.sendButton());
    ASSERT_TRUE(waitUntil([&] { return !bobs.isLoading() && addFriend.successBanner()->isVisible(); }));
    EXPECT_EQ(addFriend.successBanner()->messageLabel()->text(), "Mail app opened to send invite!");

    // An empty optional means set-up succeeded. The mixed-case address is kept lower-cased, as the
    // read-only contact field shows.
    EXPECT_FALSE(await(authVm->completeProfileSetup("Ann", "", QString("Ann.Home@Example.org"))).has_value());
    EXPECT_EQ(authVm->contactAddressState(), AuthViewModel::ContactAddressState::confirmed);
    auto view = open();
    ASSERT_TRUE(view->contactBox()->isVisible());
    EXPECT_EQ(view->contactField()->text(), "ann.home@example.org");
    EXPECT_TRUE(view->contactField()->isReadOnly());
    EXPECT_EQ(view->contactNoteLabel()->text(), AuthViewModel::kContactConfirmed);
    EXPECT_FALSE(view->sendLinkButton()->isVisible());

    // The next sign-in binds Bob's invitation; his next request finds Ann by the address.
    FriendRequestViewModel anns(FriendRequestViewModel::Environment{store.get(), auth.get(), &mail, settingsFile});
    // Processing pending invites turns bobUser's invitation into a request to annUser that keeps
    // the contact address as to_email.
    await(anns.processPendingInvites());
    const auto toAnn = all(requests().whereEqualTo("to_user_id", annUser.uid));
    ASSERT_EQ(toAnn.size(), 1);
    EXPECT_EQ(toAnn[0].data().value("from_user_id"), CloudValue(bobUser.uid));
    EXPECT_EQ(toAnn[0].data().value("to_email"), CloudValue("ann.home@example.org"));
    // Retyped in mixed case, the address finds the same owner, so the send is refused as a
    // duplicate.
    addFriend.emailField()->setText("Ann.Home@Example.org");
    click(addFriend.sendButton());
    ASSERT_TRUE(waitUntil([&] { return !bobs.isLoading() && addFriend.errorBanner()->isVisible(); }));
    EXPECT_EQ(addFriend.errorBanner()->messageLabel()->text(), "Friend request already sent");
}

} // namespace

TEST_F(PanelScreens, ARequestRowShowsAUsualAddressWhole)
{
    // A row as wide as the requests list leaves it (the panel less the list's padding).
    for (const char* address : {"gus@example.com", "carol@example.com", "dee.lu@example.org"}) {
        SCOPED_TRACE(address);
        FriendRequest request;
        request.id = "r";
        request.fromUserName = "Gus";
        request.fromUserEmail = address;
        RequestRowView row(request);
        // The width is the panel's 280 less 8 on each side, which is 264. The email label must be
        // at least as wide as the address's advance in its own font.
        row.setFixedWidth(280 - 2 * 8);
        show(&row);
        testutil::spin(20);
        panel::TextLabel* email = row.emailLabel();
        EXPECT_GE(email->width(), QFontMetrics(email->font()).horizontalAdvance(address))
            << "the address column is " << email->width() << " wide";
        EXPECT_EQ(row.toolTip(), address); // longer ones show whole there
    }
}
