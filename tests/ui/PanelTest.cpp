// The panel over real view models on the embedded store: navigation, listeners, the header
// and its counters, the friends list and rows, and the composer's sends.
#include "PanelFixture.h"

#include "lan/FakeDnsSd.h"

#include "arrival/AudioManager.h"
#include "arrival/FlashPanelManager.h"
#include "cloud/FriendPresence.h"
#include "cloud/ProbeStore.h"
#include "ui/AccountView.h"
#include "ui/AvatarView.h"
#include "ui/AddFriendView.h"
#include "ui/FriendRowView.h"
#include "ui/FriendsListView.h"
#include "ui/GlassBackButton.h"
#include "ui/LANSettingsView.h"
#include "ui/MenuHeaderView.h"
#include "ui/MessageSelectionView.h"
#include "ui/PanelKit.h"
#include "ui/PingsListView.h"
#include "ui/RequestsListView.h"
#include "ui/SettingsView.h"
#include "ui/Style.h"
#include "ui/SymbolButton.h"

#include <QAction>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

using Kind = AppMenuScreen::Kind;
using Status = PresenceManager::UserStatus;
using testutil::waitUntil;

// Builds a local-network peer seen now, using the user id for both its id and its user id and
// deriving its service name from it. For example, "u-bob" gives the service name "talvek-u-bob".
// Tests pass it to the peer registry so that a friend shows up as discovered.
LANPeer peerFor(const QString& userId)
{
    LANPeer p;
    p.id = userId;
    p.userId = userId;
    p.serviceName = "talvek-" + userId;
    p.lastSeen = QDateTime::currentDateTimeUtc();
    return p;
}

// Renders the widget off screen into an image. Tests compare two grabs pixel for pixel, so equal
// images mean no visible change between two states.
QImage grab(QWidget* w)
{
    return w->grab().toImage();
}

class PanelTest : public PanelFixture {
protected:
    // Ann's shown panel on the composer for Bob, her messages view model on `probe`.
    AppMenu* composerForBob(ProbeStore& probe)
    {
        // Assigned before shownMenu() is called, so the probe is already set when the menu that
        // shownMenu() returns exists.
        messagesDb = &probe;
        addFriend(bobUser.uid, {{"name", "Bob"}});
        AppMenu* m = shownMenu();
        // Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in
        // functions returning void. The guard on the next line keeps the click off an empty list
        // when this wait fails.
        EXPECT_TRUE(testutil::waitUntil([&] { return list() && list()->rows().size() == 1; }));
        if (list() && !list()->rows().isEmpty())
            QTest::mouseClick(list()->rows()[0], Qt::LeftButton);
        // The menu is returned even when no composer opened, so each caller asserts composer()
        // itself before using it.
        EXPECT_NE(composer(), nullptr);
        return m;
    }
};

// ---- presence ---------------------------------------------------------------------------

TEST(FriendPresenceTable, StatusAndLastPingAgeAtTheMomentOfReading)
{
    // The read time is ten minutes in the past and every ping is placed relative to it. The cases
    // that expect online only pass if presence is measured against readAt and not against the
    // current clock.
    const QDateTime readAt = QDateTime::currentDateTimeUtc().addSecs(-600); // read long ago
    struct Case {
        std::optional<QString> status;
        std::optional<qint64> ageMs; // of the last ping when the document was read
        Status expected;
    };
    // The cases encode these rules. For "online", "away" and "offline", a ping under 120000 ms old
    // keeps the text's status, and 120000 ms or older gives offline. With no status or an unknown
    // one such as "busy", the age alone decides: under 10000 ms is online, 10000 to 119999 ms is
    // away, and 120000 ms or more is offline. A future ping counts as online. With no ping,
    // "online" stays online and the others are offline.
    const Case cases[] = {
        {"online", 5'000, Status::online},
        {"away", 1'000, Status::away},
        {"offline", 1'000, Status::offline},
        {"online", 119'999, Status::online},
        // A last ping 120 s old when read: the friend's program stopped writing.
        {"online", 120'000, Status::offline},
        {"away", 600'000, Status::offline},
        {std::nullopt, 5'000, Status::online},
        {std::nullopt, 9'999, Status::online},
        {std::nullopt, 10'000, Status::away},
        {std::nullopt, 119'000, Status::away},
        {std::nullopt, 120'000, Status::offline},
        {std::nullopt, -30'000, Status::online}, // a last ping in the future
        {"busy", 5'000, Status::online},
        {"busy", 10'000, Status::away},
        {"Online", 5'000, Status::online},
        {"busy", std::nullopt, Status::offline},
        {"online", std::nullopt, Status::online},
        {std::nullopt, std::nullopt, Status::offline},
    };
    // Each case starts from a fresh friend, so a ping or status from the previous case cannot leak
    // in. lastPing stays unset when the case has no age.
    for (const Case& c : cases) {
        Friend f = named("Cy", "cy");
        f.status = c.status;
        f.readAt = readAt;
        // The ping time is readAt minus the age. For example, 120'000 puts the last ping exactly
        // two minutes before the read, which is the first age judged offline.
        if (c.ageMs)
            f.lastPing = readAt.addMSecs(-*c.ageMs);
        // The failure message names the status and the age, with -1 for no ping, so a failing row
        // of the table can be identified.
        EXPECT_EQ(FriendPresence::status(f), c.expected)
            << c.status.value_or("(none)").toStdString() << " " << (c.ageMs ? *c.ageMs : -1);
    }
}

// Five friend documents with pings 3 s, 130 s, 30 s, 2 s and no time before now check the rules
// above through the list rows. The stale one is over 120 s, the quiet one falls in the 10 to 120 s
// away band, and the one with no ping is offline.
TEST_F(PanelTest, RowsShowPresenceFromTheDocumentsAsRead)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    addFriend("u-on", {{"name", "On"}, {"status", "online"}, {"last_ping", CloudTimestamp::fromDateTime(now.addSecs(-3))}});
    addFriend("u-stale", {{"name", "Stale"}, {"status", "online"}, {"last_ping", CloudTimestamp::fromDateTime(now.addSecs(-130))}});
    addFriend("u-quiet", {{"name", "Quiet"}, {"last_ping", CloudTimestamp::fromDateTime(now.addSecs(-30))}});
    addFriend("u-dnd", {{"name", "Dee"}, {"status", "away"}, {"is_dnd", true},
                        {"last_ping", CloudTimestamp::fromDateTime(now.addSecs(-2))}});
    addFriend("u-none", {{"name", "None"}});
    shownMenu();
    // Waits for the friends listener's snapshot to produce all five rows before reading them.
    ASSERT_TRUE(waitUntil([&] { return list()->rows().size() == 5; }));

    struct Expect {
        QString text;
        QColor color;
    };
    const QHash<QString, Expect> expected{
        {"On", Expect{"Online", style::green()}},
        {"Stale", Expect{"Offline", style::gray()}},
        {"Quiet", Expect{"Away", style::orange()}},
        {"Dee", Expect{"Do Not Disturb", style::orange()}}, // the dot keeps the presence colour
        {"None", Expect{"Offline", style::gray()}},
    };
    // Rows are matched by name, so the test does not depend on the order in which the list shows
    // them.
    for (FriendRowView* row : list()->rows()) {
        const QString name = row->friendValue().name;
        ASSERT_TRUE(expected.contains(name)) << name.toStdString();
        EXPECT_EQ(row->statusText(), expected[name].text) << name.toStdString();
        EXPECT_EQ(row->presenceColor(), expected[name].color) << name.toStdString();
    }
}

// ---- listeners and navigation -----------------------------------------------------------

TEST_F(PanelTest, ListenersRunWhileThePanelIsShown)
{
    // An unshown menu has no listeners. Two show and hide rounds prove that hiding detaches all
    // three view models and that a second show attaches them again.
    AppMenu* m = makeMenu();
    EXPECT_FALSE(m->friendsVM()->isListening());
    for (int round = 0; round < 2; ++round) {
        m->show();
        EXPECT_TRUE(m->friendsVM()->isListening());
        EXPECT_TRUE(m->requestsVM()->isListening());
        EXPECT_TRUE(m->pingsVM()->isListening());
        m->hide();
        EXPECT_FALSE(m->friendsVM()->isListening());
        EXPECT_FALSE(m->requestsVM()->isListening());
        EXPECT_FALSE(m->pingsVM()->isListening());
    }

    // Shown inside a window that is already open (it replaces another page there).
    QWidget window;
    window.show();
    m->setParent(&window);
    m->show();
    EXPECT_TRUE(m->friendsVM()->isListening());
    window.hide();
    EXPECT_FALSE(m->pingsVM()->isListening());
    window.show();
    EXPECT_TRUE(m->pingsVM()->isListening());
    // Unparents the menu before the stack window is destroyed, because a QWidget deletes its
    // children when it dies.
    m->setParent(nullptr);
}

TEST_F(PanelTest, ListenersWithoutAUserRecordTheErrorAndAttachNothing)
{
    // With the signed-out session, each view model records "Not logged in" as its error instead of
    // listening. The header name falls back to "User".
    AppMenu* m = makeMenu(signedOut.get());
    m->show();
    EXPECT_FALSE(m->friendsVM()->isListening());
    EXPECT_EQ(m->friendsVM()->errorMessageText(), "Not logged in");
    EXPECT_EQ(m->requestsVM()->errorMessageText(), "Not logged in");
    EXPECT_EQ(m->pingsVM()->errorMessageText(), "Not logged in");
    EXPECT_EQ(m->userName(), "User");
}

TEST_F(PanelTest, NavigatesBetweenScreensAndBuildsEachAfresh)
{
    addFriend(bobUser.uid, {{"name", "Bob Stone"}});
    AppMenu* m = shownMenu();
    ASSERT_TRUE(waitUntil([&] { return list()->rows().size() == 1; }));
    EXPECT_EQ(m->header()->nameLabel()->text(), ann.displayName);
    // Counts every screen change from here on. The navigations below make ten changes, checked at
    // the end against a lower bound of nine.
    QSignalSpy screens(m, &AppMenu::screenChanged);

    // A click on the row opens the composer for that friend; the header goes.
    QTest::mouseClick(list()->rows()[0], Qt::LeftButton);
    ASSERT_EQ(m->currentScreen().kind, Kind::messageSelection);
    EXPECT_EQ(m->currentScreen().recipient.userId, bobUser.uid);
    // On the composer screen the header does not exist. It is present again after returning to the
    // main screen.
    EXPECT_EQ(m->header(), nullptr);
    ASSERT_NE(composer(), nullptr);
    EXPECT_EQ(composer()->titleLabel()->text(), "Send to Bob Stone");

    // Text typed and then left behind is gone when the composer opens again.
    composer()->expandCustom();
    composer()->customField()->setText("left behind");
    // Clicks the composer's back button at point (16, 16) inside it.
    QTest::mouseClick(composer()->findChild<GlassBackButton*>(), Qt::LeftButton, {}, QPoint(16, 16));
    EXPECT_EQ(m->currentScreen().kind, Kind::main);
    ASSERT_TRUE(waitUntil([&] { return list() && list()->rows().size() == 1; }));
    QTest::mouseClick(list()->rows()[0], Qt::LeftButton);
    ASSERT_NE(composer(), nullptr);
    // The reopened composer is a new build, so the expanded custom field and its typed text do not
    // survive leaving the screen.
    EXPECT_FALSE(composer()->isCustomExpanded());
    EXPECT_TRUE(composer()->customField()->text().isEmpty());
    m->goBack();

    // The header's buttons, and the settings screen's way to the account screen and back.
    QTest::mouseClick(m->header()->settingsButton(), Qt::LeftButton);
    ASSERT_NE(qobject_cast<SettingsView*>(m->content()), nullptr);
    QTest::mouseClick(qobject_cast<SettingsView*>(m->content())->accountRow(), Qt::LeftButton);
    ASSERT_NE(qobject_cast<AccountView*>(m->content()), nullptr);
    // Emits the account view's back signal directly, which returns to settings rather than to the
    // main screen.
    emit qobject_cast<AccountView*>(m->content())->backPressed();
    EXPECT_EQ(m->currentScreen().kind, Kind::settings);
    m->goBack();
    EXPECT_EQ(m->currentScreen().kind, Kind::main);
    QTest::mouseClick(m->header()->addButton(), Qt::LeftButton);
    EXPECT_EQ(m->currentScreen().kind, Kind::addFriend);
    ASSERT_NE(qobject_cast<AddFriendView*>(m->content()), nullptr);
    m->goBack();
    EXPECT_GE(screens.count(), 9);
}

// The settings card looks at local-network services only once they have started, so opening
// it makes none of them (the shared ones stay unmade); turned on during the visit, it follows
// the services and their registry from the moment they start, and says why it is not
// discoverable when the discovery daemon is missing.
TEST_F(PanelTest, SettingsCardStartsNothingAndFollowsTheServicesOnceStarted)
{
    // Fetches the card again on each call, because each navigation builds new content. It casts
    // without a null check, so it is only valid while the settings screen is shown.
    const auto card = [&] { return qobject_cast<SettingsView*>(menu->content())->lanSettings(); };
    shownMenu()->navigate(AppMenuScreen::settings());
    // Opening settings creates neither the card's service or registry nor the shared instances.
    EXPECT_EQ(card()->service(), nullptr);
    EXPECT_EQ(card()->registry(), nullptr);
    EXPECT_EQ(LANServiceManager::existingShared(), nullptr);
    EXPECT_EQ(LANPeerRegistry::existingShared(), nullptr);
    // Drops the first panel so the next shownMenu() builds a new one after lanService is set.
    menu.reset();

    // A friend is already on the network when the card opens with the switch off.
    FakeDnsSd dnssd;
    LANServiceManager service(&dnssd);
    lanService = &service;
    // Bob is both a friend and a discovered peer before the card opens. The card still reports no
    // friends, because with the switch off it follows no service.
    peers.setFriendUserIds({bobUser.uid});
    peers.updatePeers({{bobUser.uid, peerFor(bobUser.uid)}});
    shownMenu()->navigate(AppMenuScreen::settings());
    EXPECT_EQ(card()->service(), nullptr);
    EXPECT_EQ(card()->friendsText()->text(), "No friends on network");

    // On in the same visit: the services start (with no discovery daemon) and the card follows.
    prefs->setLanEnabled(true);
    EXPECT_TRUE(card()->enableSwitch()->isChecked());
    service.start("ann-id", "Ann");
    emit notifications.lanServicesStarted();
    EXPECT_EQ(card()->service(), &service);
    EXPECT_EQ(card()->friendsText()->text(), "1 friend on network");
    EXPECT_TRUE(card()->advertisingReason()->isHidden());
    // A daemon-not-running error reported in the waiting state has to surface as the card's reason
    // text.
    const dnssd::Error down{-26, "Daemon not running", true};
    dnssd.lastRegistration()->report(dnssd::State::waiting, down);
    // Waits because the card picks up registration reports asynchronously rather than within the
    // report call.
    ASSERT_TRUE(waitUntil([&] { return !card()->advertisingReason()->isHidden(); }));
    EXPECT_EQ(card()->advertisingText()->text(), "Not discoverable");
    EXPECT_EQ(card()->advertisingReason()->text(), "The local discovery service is not running");
    // A later ready report restores "Discoverable" and hides the reason again.
    dnssd.lastRegistration()->report(dnssd::State::ready);
    ASSERT_TRUE(waitUntil([&] { return card()->advertisingText()->text() == "Discoverable"; }));
    EXPECT_TRUE(card()->advertisingReason()->isHidden());
    // Destroys the panel before the local service and FakeDnsSd go out of scope at the end of the
    // test, so the card never outlives what it follows.
    menu.reset();
}

TEST_F(PanelTest, TabsSwitchByHeaderAndShortcutOnlyOnTheMainScreen)
{
    AppMenu* m = shownMenu();
    // Clicks the centre of the pings tab's rectangle, so the tab is chosen the way a user would
    // choose it.
    QTest::mouseClick(m->header()->tabBar(), Qt::LeftButton, {},
                      m->header()->tabBar()->tabRect(MenuTab::pings).center());
    EXPECT_EQ(m->selectedTab(), MenuTab::pings);
    EXPECT_NE(qobject_cast<PingsListView*>(m->content()), nullptr);

    // The tab-switch notification changes both the panel's content and the header tab bar's
    // selection.
    emit notifications.switchToTab(MenuTab::requests);
    EXPECT_EQ(m->selectedTab(), MenuTab::requests);
    EXPECT_NE(qobject_cast<RequestsListView*>(m->content()), nullptr);
    EXPECT_EQ(m->header()->tabBar()->selectedTab(), MenuTab::requests);

    // On another screen the shortcut changes nothing, then or later.
    m->navigate(AppMenuScreen::settings());
    emit notifications.switchToTab(MenuTab::friends);
    EXPECT_EQ(m->selectedTab(), MenuTab::requests);
    m->goBack();
    EXPECT_EQ(m->selectedTab(), MenuTab::requests);
    EXPECT_NE(qobject_cast<RequestsListView*>(m->content()), nullptr);
}

TEST_F(PanelTest, FriendsTabShowsOnlyTheSpinnerWhileLoading)
{
    // The friend is written before the menu exists. Checked right after show, the first snapshot
    // has not arrived, so the content is only the loading spinner.
    addFriend(bobUser.uid, {{"name", "Bob"}});
    AppMenu* m = makeMenu();
    m->show();
    // The first snapshot has not arrived yet.
    EXPECT_TRUE(m->friendsVM()->isLoading());
    EXPECT_EQ(m->content()->objectName(), "friendsLoading");
    ASSERT_TRUE(waitUntil([&] { return list() && list()->rows().size() == 1; }));
}

// ---- sending ----------------------------------------------------------------------------

// The main screen is built once the ping is with the store, not before: its build does not
// hold the ping. The send has not ended then.
TEST_F(PanelTest, AQuickMessageGoesToTheFriendAndThePanelReturnsOnceItLeft)
{
    ProbeStore probe(store.get());
    AppMenu* m = composerForBob(probe);
    ASSERT_NE(composer(), nullptr);
    // Row index 2 is taken from the composer's fixed list of predefined messages.
    MessageOptionRow* row = composer()->rows()[2]; // "Need you urgently!"
    QStringList callsAtReturn;
    bool sendingAtReturn = false;
    // Records the probe's call log and the sending flag at every screen change after this point.
    // The composer is already open, so the first change recorded is the return to the main screen.
    QObject::connect(m, &AppMenu::screenChanged, m, [&] {
        callsAtReturn = probe.log;
        sendingAtReturn = m->messagesVM()->isSending();
    });
    // Clicks the row's urgent-mode button, which sends the ping as urgent.
    QTest::mouseClick(row->controls()->button(PingUrgencyMode::urgent), Qt::LeftButton);

    ASSERT_TRUE(waitUntil([&] { return m->currentScreen().kind == Kind::main; }));
    // At the moment of return the store has seen exactly two calls in order: a read of Ann's user
    // document and an add to Bob's incoming pings. The send is still in progress then.
    EXPECT_EQ(callsAtReturn, (QStringList{"get users/" + annUser.uid, "add users/" + bobUser.uid + "/incoming_pings"}));
    EXPECT_TRUE(sendingAtReturn);
    // The stored ping carries the message text, Ann as sender, urgent set, silent cleared and
    // effect "none".
    ASSERT_TRUE(waitUntil([&] { return bobsPings().size() == 1; }));
    const CloudMap ping = bobsPings()[0].data();
    EXPECT_EQ(ping.value("message").toText(), "Need you urgently!");
    EXPECT_EQ(ping.value("sender_id").toText(), annUser.uid);
    EXPECT_TRUE(ping.value("is_urgent").toBool());
    EXPECT_FALSE(ping.value("is_silent").toBool());
    EXPECT_EQ(ping.value("effect").toText(), "none");
    // The "Pinged!" toast appears and the sending flag is cleared only after the ping has been
    // stored.
    ASSERT_TRUE(waitUntil([&] { return toasts.currentToast().has_value(); }));
    EXPECT_EQ(toasts.currentToast()->message, "Pinged!");
    EXPECT_FALSE(m->messagesVM()->isSending());
}

// A store slow to read the sender's document does not keep the panel on the composer.
TEST_F(PanelTest, ThePanelReturnsWhileASlowReadHoldsThePing)
{
    ProbeStore probe(store.get());
    bool holding = true;
    // Holds every read of Ann's user document while holding is true. Other paths pass through the
    // probe.
    probe.hold = [&](const QString& path) { return holding && path == "users/" + annUser.uid; };
    AppMenu* m = composerForBob(probe);
    ASSERT_NE(composer(), nullptr);
    // Sends the first predefined message directly through the composer's signal, with both flags
    // false and no effect.
    emit composer()->messageSelected(m->messagesVM()->predefinedMessages()[0], false, false, PingEffect::none);
    ASSERT_TRUE(waitUntil([&] { return m->currentScreen().kind == Kind::main; }));
    EXPECT_NE(list(), nullptr);
    // Back on the main screen with the list rebuilt, while the send is still pending and nothing
    // has reached Bob's pings.
    EXPECT_TRUE(m->messagesVM()->isSending());
    EXPECT_TRUE(bobsPings().isEmpty());
    // Once the read is answered the ping goes, and the panel stays where it is.
    holding = false;
    ASSERT_TRUE(waitUntil([&] { return bobsPings().size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return !m->messagesVM()->isSending(); }));
    EXPECT_EQ(m->currentScreen().kind, Kind::main);
}

TEST_F(PanelTest, SendingWithoutAUserEndsQuietly)
{
    // Signed out, the test navigates straight to a composer for Bob without going through the
    // friends list.
    AppMenu* m = makeMenu(signedOut.get());
    m->show();
    m->navigate(AppMenuScreen::messageSelection(named("Bob", bobUser.uid)));
    // With no user, the send returns to the main screen at once and sending is never left on.
    emit composer()->messageSelected(m->messagesVM()->predefinedMessages()[0], false, false, PingEffect::none);
    EXPECT_EQ(m->currentScreen().kind, Kind::main);
    EXPECT_FALSE(m->messagesVM()->isSending());
    // Runs the event loop for 300 ms so that a late toast or write would have time to appear
    // before the checks below.
    testutil::spin(300);
    EXPECT_FALSE(toasts.currentToast().has_value());
    EXPECT_TRUE(bobsPings().isEmpty());
}

TEST_F(PanelTest, TestFlashIsShownLikeAReceivedPingAfterTheCurrentEvent)
{
    // A system environment with the flash style fixed to "classic" and screenLock cleared. The
    // audio manager is given a resource path that does not exist.
    FlashPanelManager::Environment env = FlashPanelManager::systemEnvironment();
    env.flashStyle = [] { return QStringLiteral("classic"); };
    env.screenLock = {};
    auto manager = std::make_unique<FlashPanelManager>(std::make_unique<AudioManager>(":/no/such/sound.wav"), env);
    // Points the fixture at this manager, so the menu built next hands its test flash to it.
    flash = manager.get();
    AppMenu* m = makeMenu();
    m->show();

    m->showTestFlash(PingEffect::rain);
    // The flash is queued behind the current event, so nothing is showing until the event loop
    // runs.
    EXPECT_FALSE(manager->isShowing()); // queued behind the current event
    ASSERT_TRUE(waitUntil([&] { return manager->isShowing(); }));
    // The test flash looks like a received ping: fixed text, "Test User" as sender, not urgent,
    // and the requested effect. The panel stays on the main screen.
    EXPECT_EQ(manager->currentMessage(), "This is how the message will be shown");
    EXPECT_EQ(manager->senderName(), "Test User");
    EXPECT_FALSE(manager->isUrgent());
    EXPECT_EQ(manager->currentEffect(), PingEffect::rain);
    EXPECT_EQ(m->currentScreen().kind, Kind::main);
    manager->dismiss();
    testutil::spin(100);

    // A manager gone before the queued call runs: nothing happens.
    m->showTestFlash(PingEffect::none);
    manager.reset();
    flash = nullptr;
    testutil::spin(100);
}

// ---- friends list and row ---------------------------------------------------------------

TEST_F(PanelTest, SearchMatchesNamesAsTypedIgnoringCase)
{
    // A bare list view with no menu and no listener, fed directly through setFriends.
    FriendsListView view(prefs.get(), &peers);
    view.resize(280, 300);
    view.show();
    // With no friends, the empty view is shown and the search bar is hidden.
    EXPECT_EQ(view.shownContent(), view.emptyView());
    EXPECT_FALSE(view.searchBar()->isVisible());
    EXPECT_EQ(view.emptyView()->title(), "No friends yet");

    // A friend with an empty name never matches a non-empty query. It appears only when nothing
    // filters the list.
    Friend noName = named("", "u-blank");
    Friend alice = named("Alice", "u-alice");
    alice.status = "alpha"; // status texts take no part in the search
    view.setFriends({alice, named("Bob", "u-bob"), noName});
    EXPECT_TRUE(view.searchBar()->isVisible());
    struct Case {
        QString typed;
        QStringList shown;
        bool clearShown;
    };
    // The cases show how the query is applied. Matching ignores case. A query of only spaces
    // filters nothing, but any other query is matched with its spaces, so "bob " finds no one.
    // User ids are not searched, so "u-" finds no one. The clear button shows for any non-empty
    // text, spaces included.
    const Case cases[] = {
        {"", {"Alice", "Bob", ""}, false},
        {"al", {"Alice"}, true},
        {"AL", {"Alice"}, true},
        {"   ", {"Alice", "Bob", ""}, true},
        {"bob ", {}, true},
        {"u-", {}, true},
        {"o", {"Bob"}, true},
    };
    for (const Case& c : cases) {
        view.searchField()->setText(c.typed);
        EXPECT_EQ(names(view.rows()), c.shown) << c.typed.toStdString();
        EXPECT_EQ(view.clearButton()->isVisible(), c.clearShown) << c.typed.toStdString();
        if (c.shown.isEmpty()) {
            EXPECT_EQ(view.shownContent(), view.noResultsView());
            // The hint quotes the query exactly as typed, for example `No friends match "bob "`,
            // trailing space included.
            EXPECT_EQ(view.noResultsView()->hint(), "No friends match \"" + c.typed + "\"");
        } else {
            EXPECT_EQ(view.shownContent(), static_cast<QWidget*>(view.scrollArea()));
        }
    }

    // A friend arriving from the listener keeps the search.
    view.searchField()->setText("al");
    // New friends from setFriends are filtered by the current query and keep the given order,
    // giving Alice and then Alma.
    view.setFriends({alice, named("Bob", "u-bob"), named("Alma", "u-alma")});
    EXPECT_EQ(names(view.rows()), (QStringList{"Alice", "Alma"}));
    // The clear button has come in full size.
    ASSERT_TRUE(waitUntil([&] { return view.clearButton()->presence() == 1.0; }, 2000));
    QTest::mouseClick(view.clearButton(), Qt::LeftButton);
    EXPECT_TRUE(view.searchField()->text().isEmpty());
    EXPECT_EQ(names(view.rows()), (QStringList{"Alice", "Bob", "Alma"}));
    // The clear button shrinks towards 0.8 and fades out before it goes.
    EXPECT_TRUE(view.clearButton()->isVisible());
    EXPECT_TRUE(testutil::waitUntil([&] {
        const qreal p = view.clearButton()->presence();
        return p > 0 && p < 1;
    }, 2000));
    EXPECT_TRUE(testutil::waitUntil([&] { return !view.clearButton()->isVisible(); }, 2000));
    EXPECT_EQ(view.clearButton()->presence(), 0.0);
}

TEST_F(PanelTest, NewValuesOfListedFriendsKeepTheirRows)
{
    FriendsListView view(prefs.get(), &peers);
    view.resize(280, 300);
    view.show();
    Friend alice = named("Alice", "u-alice");
    alice.status = "online";
    view.setFriends({alice, named("Bob", "u-bob")});
    FriendRowView* aliceRow = view.rows()[0];
    QSignalSpy chosen(&view, &FriendsListView::friendSelected);

    alice.status = "away";
    // Alice's row object is reused, even though she moves from first to second place and her
    // status changes.
    view.setFriends({named("Cy", "u-cy"), alice});
    ASSERT_EQ(names(view.rows()), (QStringList{"Cy", "Alice"}));
    EXPECT_EQ(view.rows()[1], aliceRow);
    EXPECT_EQ(aliceRow->statusText(), "Away");
    // A click reports the friend's newest value.
    QTest::mouseClick(aliceRow, Qt::LeftButton);
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen[0][0].value<Friend>().status, QString("away"));
}

TEST_F(PanelTest, RowsAreBuiltAsTheyComeIntoView)
{
    FriendsListView view(prefs.get(), &peers);
    view.resize(280, 300);
    view.show();
    QList<Friend> many;
    for (int i = 0; i < 200; ++i)
        many << named(QString("Friend %1").arg(i), QString("u-%1").arg(i));
    // 200 friends in a 300 px tall view. Only the rows near the viewport are built, between 4 and
    // 39 of them here.
    view.setFriends(many);
    testutil::spin(20); // the layout settles
    const int first = int(view.rows().size());
    EXPECT_GT(first, 3);
    EXPECT_LT(first, 40);
    QScrollBar* bar = view.scrollArea()->verticalScrollBar();
    // The scroll range is the whole list's from the start.
    EXPECT_GE(bar->maximum(), 200 * FriendRowView::kHeight - 300);

    // Scrolls down 300 px at a time until every row is built or the bar reaches its end, then
    // jumps to the maximum.
    while (view.rows().size() < 200 && bar->value() < bar->maximum())
        bar->setValue(bar->value() + 300);
    bar->setValue(bar->maximum());
    // Every row is built by the end, in the order the friends were given.
    ASSERT_EQ(view.rows().size(), 200);
    EXPECT_EQ(view.rows().last()->friendValue().name, "Friend 199");
    QStringList expected;
    for (const Friend& f : many)
        expected << f.name;
    EXPECT_EQ(names(view.rows()), expected);
    // Scrolled to the end, the last row is on screen.
    testutil::spin(20);
    bar->setValue(bar->maximum());
    EXPECT_FALSE(view.rows().last()->visibleRegion().isEmpty());

    // A search narrows what is built to what matches.
    view.searchField()->setText("Friend 19");
    EXPECT_EQ(names(view.rows()), (QStringList{"Friend 19", "Friend 190", "Friend 191", "Friend 192", "Friend 193",
                                               "Friend 194", "Friend 195", "Friend 196", "Friend 197", "Friend 198",
                                               "Friend 199"}));
}

TEST_F(PanelTest, RowClickAndRemoveAreReportedForTheirFriend)
{
    addFriend(bobUser.uid, {{"name", "Bob"}});
    AppMenu* m = shownMenu();
    ASSERT_TRUE(waitUntil([&] { return list()->rows().size() == 1; }));
    FriendRowView* row = list()->rows()[0];
    // The menu is created without a parent, so the unique_ptr owns and deletes it.
    std::unique_ptr<QMenu> context(row->makeContextMenu(nullptr));
    ASSERT_EQ(context->actions().size(), 1);
    EXPECT_EQ(context->actions()[0]->text(), "Remove Friend");
    // Triggering the single "Remove Friend" action removes the friend with no dialog and no change
    // of screen.
    context->actions()[0]->trigger();
    // No confirmation and no navigation; the row goes with the listener's news.
    EXPECT_EQ(m->currentScreen().kind, Kind::main);
    ASSERT_TRUE(waitUntil([&] { return list() && list()->rows().isEmpty(); }));
    // Removal deletes both friendship documents, Ann's entry for Bob and Bob's entry for Ann. The
    // list falls back to its empty view.
    EXPECT_FALSE(doc(friendsOf(annUser.uid).document(bobUser.uid)).has_value());
    EXPECT_FALSE(doc(friendsOf(bobUser.uid).document(annUser.uid)).has_value());
    EXPECT_EQ(list()->shownContent(), list()->emptyView());
}

TEST_F(PanelTest, LocalNetworkBadgeFollowsTheRegistryAndThePreferenceLive)
{
    FriendRowView row(named("Bob", "u-bob"), prefs.get(), &peers);
    row.resize(264, row.sizeHint().height());
    row.show();
    const QImage plain = grab(&row);
    EXPECT_FALSE(row.showsLANBadge());

    peers.setFriendUserIds({"u-bob"});
    // A peer that is only discovered, without a connection, already counts as on the network and
    // gets the badge.
    peers.updatePeers({{"u-bob", peerFor("u-bob")}}); // discovered, not connected
    EXPECT_TRUE(row.isOnLAN());
    EXPECT_TRUE(row.showsLANBadge());
    const QImage badged = grab(&row);
    EXPECT_NE(badged, plain);

    // The preference acts on the shown row at once. Turning it off and on again gives images
    // identical to the plain and badged grabs.
    prefs->setShowLANIndicator(false);
    EXPECT_FALSE(row.showsLANBadge());
    EXPECT_EQ(grab(&row), plain);
    prefs->setShowLANIndicator(true);
    EXPECT_EQ(grab(&row), badged);

    // A discovered peer that is not a friend gives no badge.
    peers.setFriendUserIds({});
    EXPECT_FALSE(row.showsLANBadge());
    EXPECT_EQ(grab(&row), plain);
}

TEST_F(PanelTest, RowDrawsTheInitialWhenThereIsNoImage)
{
    struct Case {
        QString name;
        std::optional<QString> avatar;
    };
    // Each case has either no usable image or no name: no avatar, an empty avatar string, an empty
    // name, a non-URL, and an http URL on the loopback address. A lowercase name is included too.
    for (const Case& c : {Case{"bob", std::nullopt}, Case{"Bob", QString()}, Case{"", std::nullopt},
                          Case{"Bob", QString("not a url")}, Case{"Bob", QString("http://127.0.0.1:9/none.png")}}) {
        Friend f = named(c.name, "u-x");
        f.avatarURL = c.avatar;
        FriendRowView row(f, prefs.get(), &peers);
        row.resize(264, row.sizeHint().height());
        row.show();
        // Runs pending events for 50 ms before checking the avatar and grabbing the image.
        testutil::spin(50);
        EXPECT_FALSE(row.avatar()->isVisible()) << c.name.toStdString();
        // The avatar circle's centre: white glyph pixels for a name, the bare gradient else.
        const QImage img = grab(&row);
        // Counts pixels with lightness above 240 in the 24 by 24 square from (22, 22) to (45, 45).
        // Any such pixel means a glyph was drawn, and an empty name must leave none.
        int white = 0;
        for (int y = 22; y < 46; ++y)
            for (int x = 22; x < 46; ++x)
                white += img.pixelColor(x, y).lightness() > 240;
        EXPECT_EQ(white > 0, !c.name.isEmpty()) << c.name.toStdString();
    }
}

} // namespace
