/*
 * Tests AppSignInHooks as the sign-in hooks of AuthViewModel. Each test builds the parts a hook
 * touches: the incoming-ping listener, the presence manager, the preferences with the LAN switch,
 * a LAN service manager and the start and stop routines. It hands them to a shared hooks object
 * and passes that object to the view model. It then drives finishSignIn and signOut. The effects
 * are read back from the listener and presence state, from captured log lines, and from the cloud
 * through the fixture's seeder.
 */
#include "accounts/AccountsFixture.h"
#include "arrival/IncomingMessageListener.h"
#include "cloud/AppSignInHooks.h"
#include "cloud/PresenceFakes.h"
#include "cloud/PresenceManager.h"
#include "lan/FakeDnsSd.h"
#include "lan/LANServiceManager.h"
#include "model/UserPreferences.h"
#include "support/TestUtil.h"

namespace {

// Uses AccountsFixture's store, auth, seeder and root directory unchanged; the class only gives
// these tests their own suite name.
class AppSignInHooksTest : public AccountsFixture {};

// A sign-in starts presence and the incoming-ping listener for the new user; a sign-out stops
// both, and the offline write is still made as the user.
TEST_F(AppSignInHooksTest, SignInStartsTheListenerAndSignOutStopsIt)
{
    QStringList flashes;
    IncomingMessageListener::Environment env;
    env.db = store.get();
    // Reads auth->currentUser() on every call instead of capturing a uid, so the listener sees the
    // user only between finishSignIn and signOut.
    env.currentUserId = [this]() -> std::optional<QString> {
        const auto u = auth->currentUser();
        return u ? std::optional<QString>(u->uid) : std::nullopt;
    };
    // Keeps only the message text; this list is how the test counts deliveries, so a duplicate
    // flash would show as a second entry.
    env.showFlash = [&](const QString& m, const QString&, bool, PingEffect, std::optional<double>) { flashes << m; };
    IncomingMessageListener listener(env);
    FakeClock clock;
    PresenceManager::Environment presenceEnv;
    presenceEnv.db = store.get();
    // Presence uses the same user lookup as the listener, so both follow one auth state.
    presenceEnv.currentUserId = env.currentUserId;
    // The fake clock supplies both the repeating timers and the current time, so presence writes
    // depend on it and not on wall time.
    presenceEnv.repeatingTimers = clock.factory();
    presenceEnv.nowMs = clock.clock();
    PresenceManager presence(presenceEnv);
    UserPreferences prefs(root.path() + "/settings.ini");
    // With LAN off, and a null service manager passed below, the hooks have no local-network work
    // to do in this test.
    prefs.setLanEnabled(false);
    auto hooks = std::make_shared<AppSignInHooks>(&listener);
    hooks->setLocalNetwork(&prefs, nullptr);
    hooks->setPresence(&presence);
    AuthViewModel vm(auth.get(), store.get(), hooks);

    // Created before the sign-in so the listener's start line is captured.
    LogCapture log;
    const User user = signInGoogle(ann);
    await(vm.finishSignIn(user, "Google"));
    EXPECT_TRUE(listener.isListening());
    EXPECT_TRUE(log.contains("IncomingMessageListener: Started listening for user " + user.uid));
    EXPECT_TRUE(presence.isTracking());
    EXPECT_EQ(presence.currentStatus(), PresenceManager::UserStatus::online);

    const CloudCollectionRef pings = CloudStore::collection("users").document(user.uid).collection("incoming_pings");
    ASSERT_TRUE(seeder->addDocument(pings, {{"message", "welcome"}, {"read", false}}).ok());
    // Delivery is asynchronous, so the test polls; comparing with a one-element list also fails if
    // the same ping flashes twice.
    ASSERT_TRUE(testutil::waitUntil([&] { return flashes == QStringList{"welcome"}; }));

    // Listener and presence are checked right after this call, so both must stop before signOut
    // returns.
    EXPECT_FALSE(vm.signOut());
    EXPECT_FALSE(listener.isListening());
    EXPECT_FALSE(presence.isTracking());
    // The offline write finishes after signOut; waiting until no write is pending lets the
    // document checks below see it.
    ASSERT_TRUE(testutil::waitUntil([&] { return !presence.hasPendingWrite(); }));
    EXPECT_EQ(userDoc(user.uid).value("status"), CloudValue("offline"));
    EXPECT_TRUE(userDoc(user.uid).value("last_ping").isTimestamp());
    // A ping added after sign-out must not flash; the fixed 300 ms spin gives a late delivery time
    // to appear before the list is compared.
    ASSERT_TRUE(seeder->addDocument(pings, {{"message", "after sign-out"}, {"read", false}}).ok());
    testutil::spin(300);
    EXPECT_EQ(flashes, QStringList{"welcome"});
}

// Every sign-in turns the invitations sent to the login address into requests to the account.
TEST_F(AppSignInHooksTest, SignInBindsPendingInvitations)
{
    // The inviter's user document exists as it would for a real account, next to the invitation
    // that names it.
    const CloudCollectionRef users = CloudStore::collection("users");
    ASSERT_TRUE(seeder->setData(users.document("dave"), {{"email", "dave@example.com"}, {"name", "Dave"}}).ok());
    // The invitation is keyed by the lowercase form of the login address that signInGoogle(ann)
    // uses below, and carries one inviter map.
    ASSERT_TRUE(seeder->setData(CloudStore::collection("pending_invites").document("ann.lee@example.com"),
                                {{"invites", CloudArray{CloudMap{{"from_user_id", "dave"}, {"from_user_name", "Dave"},
                                                                 {"created_at", CloudTimestamp::now()}}}}}).ok());
    // Hooks built without a listener are enough here, because only the invitation binding is
    // checked.
    AuthViewModel vm(auth.get(), store.get(), std::make_shared<AppSignInHooks>());
    // The shared auth service is set only for the duration of the sign-in and reset afterwards, so
    // no pointer to this fixture's auth outlives the test.
    AuthService::setShared(auth.get());
    const User user = signInGoogle(ann);
    await(vm.finishSignIn(user, "Google"));
    AuthService::setShared(nullptr);

    // Exactly one request addressed to the new uid shows the single invitation was turned into a
    // single request.
    auto bound = seeder->getDocuments(CloudStore::collection("friend_requests").whereEqualTo("to_user_id", user.uid));
    ASSERT_TRUE(bound.ok());
    ASSERT_EQ(bound->count(), 1);
    EXPECT_EQ(bound->documents()[0].field<QString>("from_user_id", ""), "dave");
    EXPECT_EQ(bound->documents()[0].field<QString>("to_email", ""), "ann.lee@example.com");
    auto invite = seeder->getDocument(CloudStore::collection("pending_invites").document("ann.lee@example.com"));
    ASSERT_TRUE(invite.ok());
    // The invitation document is deleted once its entries are bound, so a later sign-in has
    // nothing to repeat.
    EXPECT_FALSE(invite->exists());
}

// After a sign-in the application's start routine runs while the switch is on and the service
// manager is not advertising; a sign-out runs its stop routine.
TEST_F(AppSignInHooksTest, SignInStartsTheLocalNetworkOnlyWhenOnAndNotAdvertising)
{
    // Each case gives the LAN switch, the advertising state and the routines expected over one
    // sign-in and sign-out: stop runs in every case, start only when the switch is on and nothing
    // is advertising.
    const struct {
        bool lanOn;
        bool advertising;
        QStringList routines;
    } cases[] = {
        {false, false, {"stop"}},
        {true, false, {"start", "stop"}},
        {true, true, {"stop"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        // n numbers the settings files, so a value written by one case cannot leak into the next.
        UserPreferences prefs(root.path() + QString("/settings-%1.ini").arg(n++));
        prefs.setLanEnabled(c.lanOn);
        FakeDnsSd backend;
        LANServiceManager::Options options;
        options.listenAddress = QHostAddress::LocalHost;
        LANServiceManager service(&backend, options);
        if (c.advertising) {
            // Advertising is reached by starting the manager and having the fake DNS-SD backend
            // report the registration ready; the wait makes sure isAdvertising is already true
            // when sign-in runs.
            service.start("someone", "Someone");
            backend.lastRegistration()->report(dnssd::State::ready);
            ASSERT_TRUE(testutil::waitUntil([&] { return service.isAdvertising(); }));
        }
        IncomingMessageListener::Environment env;
        env.db = store.get();
        // This listener never has a user, since only the routines are under test.
        env.currentUserId = [] { return std::optional<QString>(); };
        IncomingMessageListener listener(env);
        QStringList ran;
        auto hooks = std::make_shared<AppSignInHooks>(&listener);
        // Only the first two routine slots are recorded; the third is left empty.
        hooks->setRoutines({[&] { ran << "start"; }, [&] { ran << "stop"; }, {}});
        hooks->setLocalNetwork(&prefs, &service);
        AuthViewModel vm(auth.get(), store.get(), hooks);
        const User user = signInGoogle(ann);
        await(vm.finishSignIn(user, "Google"));
        EXPECT_FALSE(vm.signOut());
        // For the on-and-idle case the order is checked too: start is recorded at sign-in, before
        // stop at sign-out.
        EXPECT_EQ(ran, c.routines);
    }
}

} // namespace
