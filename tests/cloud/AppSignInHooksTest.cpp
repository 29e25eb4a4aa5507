#include "accounts/AccountsFixture.h"
#include "arrival/IncomingMessageListener.h"
#include "cloud/AppSignInHooks.h"
#include "support/TestUtil.h"

namespace {

class AppSignInHooksTest : public AccountsFixture {};

// A sign-in starts the incoming-ping listener for the new user; a sign-out stops it.
TEST_F(AppSignInHooksTest, SignInStartsTheListenerAndSignOutStopsIt)
{
    QStringList flashes;
    IncomingMessageListener::Environment env;
    env.db = store.get();
    env.currentUserId = [this]() -> std::optional<QString> {
        const auto u = auth->currentUser();
        return u ? std::optional<QString>(u->uid) : std::nullopt;
    };
    env.showFlash = [&](const QString& m, const QString&, bool, PingEffect, std::optional<double>) { flashes << m; };
    IncomingMessageListener listener(env);
    AuthViewModel vm(auth.get(), store.get(), std::make_shared<AppSignInHooks>(&listener));

    LogCapture log;
    const User user = signInGoogle(ann);
    await(vm.finishSignIn(user, "Google"));
    EXPECT_TRUE(listener.isListening());
    EXPECT_TRUE(log.contains("IncomingMessageListener: Started listening for user " + user.uid));

    const CloudCollectionRef pings = CloudStore::collection("users").document(user.uid).collection("incoming_pings");
    ASSERT_TRUE(seeder->addDocument(pings, {{"message", "welcome"}, {"read", false}}).ok());
    ASSERT_TRUE(testutil::waitUntil([&] { return flashes == QStringList{"welcome"}; }));

    EXPECT_FALSE(vm.signOut());
    EXPECT_FALSE(listener.isListening());
    ASSERT_TRUE(seeder->addDocument(pings, {{"message", "after sign-out"}, {"read", false}}).ok());
    testutil::spin(300);
    EXPECT_EQ(flashes, QStringList{"welcome"});
}

} // namespace
