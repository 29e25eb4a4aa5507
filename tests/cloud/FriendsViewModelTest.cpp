/*
 * Tests FriendsViewModel against a probe store seeded by SocialFixture. SetUp seeds two users
 * documents and five entries in annUser's friends collection: one entry has no users document, one
 * has a numeric friend_user_id and one has no friend_user_id. Each test builds a view model over
 * the probe and auth, then either starts listening or calls fetchFriendDetails directly. It waits
 * with testutil::waitUntil and checks friends(), isLoading(), errorMessage() and the probe's
 * commits. The probe's fail and hold hooks inject errors or stall reads, chosen by operation and
 * path.
 */
#include "cloud/FriendsViewModel.h"
#include "cloud/SocialFixture.h"

namespace {

class FriendsViewModelTest : public SocialFixture {
protected:
    void SetUp() override
    {
        SocialFixture::SetUp();
        // Kept as a member so the Zed test can check that this exact UTC instant comes back
        // through CloudTimestamp unchanged.
        lastPing = QDateTime(QDate(2026, 4, 2), QTime(9, 30), Qt::UTC);
        seedUser("u-zed", {{"name", "Zed"}, {"avatar_url", "https://example.com/z.png"}, {"status", "away"},
                           {"last_ping", CloudTimestamp::fromDateTime(lastPing)}, {"is_dnd", true}});
        // Every field here has the wrong type and there is no name, so the reader's defaults
        // apply: name "Unknown", empty optionals and isDND false.
        seedUser("u-amy", {{"is_dnd", "yes"}, {"status", 3}, {"avatar_url", false}});
        // Entries, added out of id order; the snapshot lists them by id.
        entry("u-zed", {{"friend_user_id", "u-zed"}});
        // Expected to be dropped from the list without any log line.
        entry("u-ghost", {{"friend_user_id", "u-ghost"}}); // no users document
        entry("u-amy", {{"friend_user_id", "u-amy"}});
        // Neither this entry nor u-none appears in the list, so only u-amy and u-zed are expected.
        entry("u-bad", {{"friend_user_id", 12}});
        entry("u-none", {{"added_at", CloudTimestamp::now()}});
    }
    void entry(const QString& id, const CloudMap& data)
    {
        // An ASSERT in a helper only returns from the helper, but the failure still fails the
        // test.
        ASSERT_TRUE(seeder->setData(friendsOf(annUser.uid).document(id), data).ok());
    }
    // The friends' userIds in the view model's order, used to compare ordering.
    QStringList names(const FriendsViewModel& vm)
    {
        QStringList out;
        for (const Friend& f : vm.friends())
            out << f.userId;
        return out;
    }

    QDateTime lastPing;
};

TEST_F(FriendsViewModelTest, ListsFriendsInSnapshotOrderWithTheReadersDefaults)
{
    LogCapture log;
    FriendsViewModel vm(probe.get(), auth.get());
    int published = 0;
    // Counting emissions shows that the first snapshot publishes exactly once.
    QObject::connect(&vm, &FriendsViewModel::friendsChanged, [&] { ++published; });
    vm.startListening();
    // Loading is already true right after startListening, before any snapshot arrives.
    EXPECT_TRUE(vm.isLoading());
    ASSERT_TRUE(testutil::waitUntil([&] { return published == 1; }));
    EXPECT_FALSE(vm.isLoading());
    EXPECT_EQ(names(vm), (QStringList{"u-amy", "u-zed"}));

    const Friend amy = vm.friends()[0];
    EXPECT_EQ(amy.id, std::optional<QString>("u-amy"));
    EXPECT_EQ(amy.name, "Unknown");
    EXPECT_FALSE(amy.avatarURL);
    EXPECT_FALSE(amy.status);
    EXPECT_FALSE(amy.lastPing);
    EXPECT_FALSE(amy.lastSeen);
    EXPECT_FALSE(amy.isDND);
    EXPECT_FALSE(amy.isOnline);

    const Friend zed = vm.friends()[1];
    EXPECT_EQ(zed.name, "Zed");
    EXPECT_EQ(zed.avatarURL, std::optional<QString>("https://example.com/z.png"));
    EXPECT_EQ(zed.status, std::optional<QString>("away"));
    EXPECT_EQ(zed.lastPing, std::optional<QDateTime>(lastPing));
    EXPECT_TRUE(zed.isDND);
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join("\n").toStdString(); // a missing user is skipped silently

    // A new entry re-reads everything.
    seedUser("u-bea", {{"name", "Bea"}});
    entry("u-bea", {{"friend_user_id", "u-bea"}});
    // The users document is seeded before the entry, so the re-read triggered by the entry finds
    // Bea.
    ASSERT_TRUE(testutil::waitUntil([&] { return vm.friends().size() == 3; }));
    EXPECT_EQ(names(vm), (QStringList{"u-amy", "u-bea", "u-zed"}));
}

TEST_F(FriendsViewModelTest, AFailedReadSkipsThatFriendAndIsLogged)
{
    // Only a get of users/u-zed fails; every other operation goes through.
    probe->fail = [](const QString& op, const QString& path) {
        return op == "get" && path == "users/u-zed" ? std::optional(ProbeStore::injected()) : std::nullopt;
    };
    LogCapture log;
    FriendsViewModel vm(probe.get(), auth.get());
    vm.startListening();
    ASSERT_TRUE(testutil::waitUntil([&] { return !vm.friends().isEmpty(); }));
    EXPECT_EQ(names(vm), QStringList{"u-amy"});
    EXPECT_TRUE(log.contains("Error fetching friend details: "));
    // A per-friend read failure is logged but does not set the view model's error.
    EXPECT_FALSE(vm.errorMessage());
}

// A slow pass started earlier must not publish over a newer one.
TEST_F(FriendsViewModelTest, TheNewestPassWins)
{
    FriendsViewModel vm(probe.get(), auth.get());
    bool holding = true;
    // While holding is true, reads of users/u-zed stall, so the older pass waits inside its fetch.
    probe->hold = [&](const QString& path) { return holding && path == "users/u-zed"; };
    // Snapshot taken before Zed's entry is deleted, so it still lists Zed.
    const auto older = all(friendsOf(annUser.uid)); // still holds Zed
    auto slow = vm.fetchFriendDetails(older);
    // Gives the slow pass time to start before the newer pass runs.
    testutil::spin(50);
    ASSERT_TRUE(seeder->deleteDocument(friendsOf(annUser.uid).document("u-zed")).ok());
    await(vm.fetchFriendDetails(all(friendsOf(annUser.uid))));
    EXPECT_EQ(names(vm), QStringList{"u-amy"});
    holding = false;
    // The released older pass finishes, yet the list stays as the newer pass left it.
    await(std::move(slow));
    EXPECT_EQ(names(vm), QStringList{"u-amy"});
}

TEST_F(FriendsViewModelTest, RemovesBothDirectionsInOneBatch)
{
    // Adds Bob, so the list grows to three: amy, zed and bob.
    befriend(annUser.uid, bobUser.uid);
    FriendsViewModel vm(probe.get(), auth.get());
    vm.startListening();
    ASSERT_TRUE(testutil::waitUntil([&] { return vm.friends().size() == 3; }));
    const int at = names(vm).indexOf(bobUser.uid);
    ASSERT_GE(at, 0);
    const Friend bob = vm.friends()[at];
    EXPECT_EQ(bob.name, "Bob Stone");

    await(vm.removeFriend(bob));
    EXPECT_FALSE(vm.errorMessage());
    // One commit of two writes shows both directions go in a single batch.
    ASSERT_EQ(probe->commits.size(), 1);
    ASSERT_EQ(probe->commits[0].writes().size(), 2);
    EXPECT_EQ(probe->commits[0].writes()[0].kind, CloudWriteBatch::Write::Kind::Delete);
    EXPECT_FALSE(doc(friendsOf(annUser.uid).document(bobUser.uid)));
    EXPECT_FALSE(doc(friendsOf(bobUser.uid).document(annUser.uid)));
    ASSERT_TRUE(testutil::waitUntil([&] { return vm.friends().size() == 2; }));

    // The batch is all or nothing.
    befriend(annUser.uid, bobUser.uid);
    // Every commit fails, so neither delete lands and the error carries the "Failed to remove
    // friend: " prefix.
    probe->fail = [](const QString& op, const QString&) {
        return op == "commit" ? std::optional(ProbeStore::injected()) : std::nullopt;
    };
    await(vm.removeFriend(bob));
    EXPECT_EQ(vm.errorMessage(), std::optional<QString>("Failed to remove friend: Injected failure"));
    EXPECT_TRUE(doc(friendsOf(annUser.uid).document(bobUser.uid)));
}

TEST_F(FriendsViewModelTest, SignedOutTouchesNothing)
{
    // Wraps the store to count calls; zero calls proves that the signed-out view model neither
    // listens nor removes.
    ProbeStore counting(store.get());
    FriendsViewModel vm(&counting, signedOut.get());
    vm.startListening();
    EXPECT_EQ(vm.errorMessage(), std::optional<QString>("Not logged in"));
    EXPECT_FALSE(vm.isLoading());
    EXPECT_FALSE(vm.isListening());
    Friend f;
    f.userId = bobUser.uid;
    await(vm.removeFriend(f));
    EXPECT_EQ(vm.errorMessage(), std::optional<QString>("Not logged in"));
    EXPECT_EQ(counting.calls, 0);
}

// A listener error keeps the list; starting again replaces the listener.
TEST_F(FriendsViewModelTest, ListenerErrorAndRestart)
{
    FriendsViewModel vm(probe.get(), auth.get());
    vm.startListening();
    ASSERT_TRUE(testutil::waitUntil([&] { return vm.friends().size() == 2; }));
    int published = 0;
    // Connected after the first load, so it counts only the restart's publishes.
    QObject::connect(&vm, &FriendsViewModel::friendsChanged, [&] { ++published; });
    vm.startListening();
    ASSERT_TRUE(testutil::waitUntil([&] { return published == 1; }));
    // A second entry pointing at u-amy adds a third item, because entries are distinct documents.
    entry("u-bea", {{"friend_user_id", "u-amy"}});
    ASSERT_TRUE(testutil::waitUntil([&] { return published == 2; }));
    testutil::spin(200);
    // After 200 ms there is still only one more publish, so the restart replaced the old listener
    // instead of adding one.
    EXPECT_EQ(published, 2); // one listener delivers

    // Signing out makes the listener fail; the error is set, but the three friends stay and
    // loading ends.
    store->clearSignedInUser();
    ASSERT_TRUE(testutil::waitUntil([&] { return vm.errorMessage().has_value(); }));
    EXPECT_EQ(vm.friends().size(), 3);
    EXPECT_FALSE(vm.isLoading());
}

} // namespace
