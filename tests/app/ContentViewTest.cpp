/*
 * Tests ContentView, which turns network reachability and session state into one of four branches
 * (offline, sign-in, profile setup, panel) and shows a page for that branch. A
 * FakeReachabilitySource drives a NetworkMonitor, and a ManualSessionSource drives the account
 * state; the view follows the signals of both. The tests check the precedence both through the
 * static branchFor and through the live view, check that a page is rebuilt only when the branch
 * changes, and check the note in the provider page dialog for each auth backend.
 */
#include "app/AppPages.h"
#include "app/ContentView.h"
#include "app/SessionSource.h"
#include "model/AppNotifications.h"
#include "model/UserPreferences.h"
#include "platform/auth/ProviderPage.h"
#include "platform/net/FakeReachabilitySource.h"
#include "platform/remote/CloudConnection.h"
#include "platform/remote/RemoteAuthService.h"
#include "services/NetworkMonitor.h"
#include "support/TestUtil.h"
#include "ui/AppMenu.h"
#include "ui/OfflineView.h"
#include "ui/ProviderPageDialog.h"

#include <QApplication>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using Branch = ContentView::Branch;

// The panel page reaches the shared store and auth service: keep them in a private folder.
class PrivateDataHome : public ::testing::Environment {
public:
    // Runs once before any test. gtest owns the environment after AddGlobalTestEnvironment, so
    // m_dir and its folders last for the whole run.
    void SetUp() override
    {
        // Both variables are set before any test builds a page, so every later lookup of the data
        // and config homes lands under the temporary directory.
        qputenv("XDG_DATA_HOME", m_dir.filePath("data").toUtf8());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath("config").toUtf8());
    }

private:
    QTemporaryDir m_dir;
};
// The call registers the environment during static initialisation; the pointer is kept only so the
// call happens, hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const privateDataHome =
    ::testing::AddGlobalTestEnvironment(new PrivateDataHome);

class ContentViewTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, so dir and notifications exist before prefs uses
    // them, and source and prefs exist before network is built from them.
    ContentViewTest()
        : prefs(dir.filePath("brelvo.ini"), &notifications)
        , source(new FakeReachabilitySource)
        , network(source, &prefs)
    {
    }

    void setConnected(bool connected)
    {
        // Connected is a path over wired Ethernet. Disconnected is a path with no interfaces and
        // false as its second argument.
        source->push(connected ? pathOver({InterfaceKind::wiredEthernet}) : pathOver({}, false));
    }

    // A factory that counts the pages it builds per branch.
    ContentView::PageFactory countingFactory()
    {
        // The lambda captures this, so each count lands in the fixture's built map; the view
        // holding the factory must not outlive the fixture.
        return [this](Branch b) {
            ++built[b];
            return ContentView::makeDefaultPage(b);
        };
    }

    QTemporaryDir dir;
    AppNotifications notifications;
    UserPreferences prefs;
    FakeReachabilitySource* source;
    NetworkMonitor network;
    ManualSessionSource session;
    // operator[] inserts 0 for a branch not yet built, so reading built[b] for an unbuilt branch
    // gives 0.
    std::map<Branch, int> built;
};

} // namespace

TEST_F(ContentViewTest, PrecedenceTable)
{
    struct Case {
        bool connected, signedIn, needsProfile;
        Branch expected;
    };
    // Offline beats everything. Once connected, not signed in gives signIn whatever needsProfile
    // is. Signed in gives profileSetup when a profile is needed and the panel otherwise.
    const Case cases[] = {
        {false, false, false, Branch::offline},     {false, true, false, Branch::offline},
        {false, true, true, Branch::offline},       {true, false, false, Branch::signIn},
        {true, false, true, Branch::signIn},        {true, true, true, Branch::profileSetup},
        {true, true, false, Branch::panel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.connected << c.signedIn << c.needsProfile);
        EXPECT_EQ(ContentView::branchFor(c.connected, c.signedIn, c.needsProfile), c.expected);
        // And the live view agrees, starting from the opposite state.
        setConnected(!c.connected);
        session.setHasUserSession(!c.signedIn);
        session.setNeedsProfileSetup(!c.needsProfile);
        // The view is built in the opposite state and destroyed at the end of each iteration, so
        // each case reaches its branch through change signals and not only through the
        // constructor.
        ContentView view(&network, &session);
        setConnected(c.connected);
        session.setHasUserSession(c.signedIn);
        session.setNeedsProfileSetup(c.needsProfile);
        EXPECT_EQ(view.branch(), c.expected);
    }
}

TEST_F(ContentViewTest, PagesAreTheScreensOfEachBranch)
{
    ContentView view(&network, &session);
    // The view has the same fixed 280 x 400 size in every branch.
    EXPECT_EQ(view.size(), QSize(280, 400));
    setConnected(false);
    ASSERT_NE(qobject_cast<OfflineView*>(view.page()), nullptr);
    bool sawTitle = false;
    // Looks through every label under the offline page for the exact title text.
    for (QLabel* l : view.page()->findChildren<QLabel*>())
        sawTitle |= l->text() == "You're offline";
    EXPECT_TRUE(sawTitle);
    setConnected(true);
    session.setHasUserSession(true);
    // AppMenu is the page of the panel branch.
    EXPECT_NE(qobject_cast<AppMenu*>(view.page()), nullptr);
}

TEST_F(ContentViewTest, RebuildsOnlyWhenTheBranchChanges)
{
    session.setHasUserSession(true);
    ContentView view(&network, &session, countingFactory());
    ASSERT_EQ(view.branch(), Branch::panel);
    // A QPointer turns null once its widget is deleted, which lets the test see when the old page
    // is discarded.
    QPointer<QWidget> panel = view.page();
    std::vector<Branch> changes;
    QObject::connect(&view, &ContentView::branchChanged, [&](Branch b) { changes.push_back(b); });

    // Changes that leave the branch as it is keep the very same page.
    setConnected(true);
    // Going from wired to wifi, and emitting changed with the same values, keeps the state
    // connected and signed in, so the branch stays panel.
    source->push(pathOver({InterfaceKind::wifi}));
    session.setNeedsProfileSetup(false);
    emit session.changed();
    EXPECT_EQ(view.page(), panel.data());
    EXPECT_EQ(built[Branch::panel], 1);

    // Offline hides everything; while offline, account changes do not rebuild anything.
    setConnected(false);
    EXPECT_EQ(view.branch(), Branch::offline);
    QPointer<QWidget> offline = view.page();
    // Offline takes precedence, so neither of these account changes can alter the branch while the
    // network is down.
    session.setNeedsProfileSetup(true);
    session.setHasUserSession(false);
    EXPECT_EQ(view.page(), offline.data());
    EXPECT_EQ(built[Branch::offline], 1);

    // The page that left is discarded (later, never inside the signal).
    EXPECT_TRUE(testutil::waitUntil([&] { return panel.isNull(); }));

    // Back online: the branch the account state calls for, built afresh.
    setConnected(true);
    EXPECT_EQ(view.branch(), Branch::signIn);
    session.setHasUserSession(true);
    EXPECT_EQ(view.branch(), Branch::profileSetup);
    session.setNeedsProfileSetup(false);
    EXPECT_EQ(view.branch(), Branch::panel);
    // The panel is built twice: once at construction and once here.
    EXPECT_EQ(built[Branch::panel], 2);
    // Only real branch transitions are recorded; the updates that kept the branch emitted nothing.
    EXPECT_EQ(changes, (std::vector<Branch>{Branch::offline, Branch::signIn,
                                            Branch::profileSetup, Branch::panel}));
    EXPECT_TRUE(testutil::waitUntil([&] { return offline.isNull(); }));
    // Exactly one AppMenu child remains, so the first panel was deleted and not kept beside the
    // new one.
    EXPECT_EQ(view.findChildren<AppMenu*>().size(), 1);
}

// The installed provider page says where accounts are kept: the cloud server of the remote
// backend, this computer on the embedded one.
TEST(AppProviderPage, SaysWhereAccountsAreKept)
{
    QTemporaryDir profile;
    const QString url = "wss://cloud.example.org:8443/v1";
    const AuthConfig remote = AuthConfig::fromJson(QJsonObject{{"backend", "remote"}, {"server_url", url}});
    // The cloud connection and the remote auth config use the same URL; its host is the name the
    // note has to show.
    CloudConnection connection(CloudServerSettings{QUrl(url), QString()});
    RemoteAuthService remoteAuth(RemoteAuthOptions{profile.path(), remote, nullptr}, &connection);
    const struct {
        AuthService* backend;
        QString where;
    } cases[] = {
        {nullptr, "Accounts are kept on this computer."},
        {&remoteAuth, "Accounts are kept on the cloud server cloud.example.org."},
    };
    for (const auto& c : cases) {
        AuthService::setShared(c.backend);
        QObject owner;
        installProviderPageDialog(&owner);
        // present opens the dialog straight away and returns a pending result, which is awaited
        // after the dialog is rejected.
        auto page = ProviderPagePresenter::shared()->present("google");
        ProviderPageDialog* dialog = nullptr;
        // Picks the visible ProviderPageDialog among all top-level widgets; a hidden one left from
        // an earlier iteration is skipped.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<ProviderPageDialog*>(w); d && d->isVisible())
                dialog = d;
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->note()->text().startsWith(c.where)) << dialog->note()->text().toStdString();
        dialog->reject();
        // Rejecting the dialog settles the pending page as cancelled.
        EXPECT_EQ(QCoro::waitFor(std::move(page)).outcome, ProviderPageResult::Outcome::cancelled);
    }
    AuthService::setShared(nullptr);
}
