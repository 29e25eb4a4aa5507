// Who may read whom on a shared server: a users document only by its owner, their friends, the
// receiver of a pending request from its owner and the holder of an invitation from its owner;
// users found only by one exact address, a contact address only once confirmed (and only that
// address shown); invitations read by address only.
#include "CloudTestSupport.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace cloudtest;

namespace {

// alice and bob are friends; carol asked alice (pending), gina asked alice (rejected); dave
// invited erin's address; frank knows nobody. Only bob has confirmed his contact address.
class ReadRules : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        if (!fx.available())
            GTEST_SKIP() << "no cloud server here";
        CloudTrusted& s = fx.seeder();
        for (const char* u : {"alice", "bob", "carol", "dave", "erin", "frank", "gina"})
            s.setData(doc(QString("users/") + u), {{"email", QString(u) + "@example.com"},
                                                   {"contact_email", QString(u) + ".home@example.com"},
                                                   {"name", QString(u)},
                                                   {"local_key", "secret-" + QString(u)}});
        s.setData(doc("users/bob"), {{"verified_contact_email", "bob.home@example.com"}}, true);
        fx.befriend("alice", "bob");
        s.setData(doc("friend_requests/r1"), request("carol", "alice", "pending"));
        s.setData(doc("friend_requests/r2"), request("gina", "alice", "rejected"));
        s.setData(doc("pending_invites/erin@example.com"),
                  {{"invites", CloudArray{CloudValue(CloudMap{{"from_user_id", "dave"}, {"from_user_name", "dave"}})}}});
    }

    static CloudMap request(const QString& from, const QString& to, const QString& status)
    {
        return {{"from_user_id", from}, {"from_user_name", from}, {"from_user_email", from + "@example.com"},
                {"to_user_id", to},     {"to_email", to + "@example.com"}, {"status", status},
                {"created_at", CloudValue::serverTimestamp()}};
    }

    CloudResult<CloudDocumentSnapshot> read(const CloudUser& reader, const QString& path)
    {
        auto store = fx.storeFor(reader);
        return await(store->getDocument(doc(path)));
    }

    CloudFixture fx{GetParam()};
};

TEST_P(ReadRules, UsersDocumentsByRelation)
{
    const CloudUser unverifiedErin{"erin", QString(), "erin"};
    struct Case {
        CloudUser reader;
        const char* path;
        bool allowed;
    } cases[] = {
        {user("alice"), "users/alice", true},  // owner
        {user("alice"), "users/bob", true},    // friend
        {user("bob"), "users/alice", true},    // friend, the other way
        {user("alice"), "users/carol", true},  // the receiver reads the sender of a pending request
        {user("carol"), "users/alice", false}, // the sender sees nothing of the receiver's till accepted
        {user("erin"), "users/dave", true},    // holds dave's invitation
        {user("dave"), "users/erin", false},   // an invitation shows the inviter only
        {unverifiedErin, "users/dave", false}, // without a verified address no invitation is held
        {user("alice"), "users/gina", false},  // a rejected request is no relation
        {user("gina"), "users/alice", false},
        {user("frank"), "users/alice", false},
        {user("frank"), "users/nobody", false}, // nor does a missing document tell anything
        {user("bob"), "users/carol", false},   // a friend's relations are not one's own
        {CloudUser{}, "users/alice", false},
    };
    for (const Case& c : cases) {
        const CloudResult<CloudDocumentSnapshot> r = read(c.reader, c.path);
        EXPECT_EQ(r.ok(), c.allowed) << c.reader.uid.toStdString() << " reads " << c.path;
        if (!c.allowed && !r.ok()) {
            EXPECT_EQ(r.error().code(), CloudError::Code::PermissionDenied) << c.path;
        }
        if (c.allowed && r.ok()) {
            EXPECT_EQ(r->field<QString>("local_key", ""), "secret-" + QString(c.path).section('/', 1)) << c.path;
        }
    }
}

TEST_P(ReadRules, UsersAreFoundByOneExactAddressOnly)
{
    auto store = fx.store("frank");
    const CloudCollectionRef users("users");
    struct Case {
        const char* what;
        CloudQuery query;
        bool allowed;
    } cases[] = {
        {"login address", users.whereEqualTo("email", "alice@example.com"), true},
        {"a confirmed contact address", users.whereEqualTo("verified_contact_email", "bob.home@example.com"), true},
        {"an unconfirmed contact address", users.whereEqualTo("verified_contact_email", "alice.home@example.com"), true},
        {"a self-declared contact address", users.whereEqualTo("contact_email", "alice.home@example.com"), false},
        {"no match", users.whereEqualTo("email", "nobody@example.com"), true},
        {"the whole collection", CloudQuery(users), false},
        {"another field", users.whereEqualTo("name", "alice"), false},
        {"an empty address", users.whereEqualTo("email", ""), false},
        {"a non-text address", users.whereEqualTo("email", true), false},
        {"two filters", users.whereEqualTo("email", "alice@example.com").whereEqualTo("name", "alice"), false},
        {"an order", users.whereEqualTo("email", "alice@example.com").orderByDescending("name"), false},
        {"invitations listed", CloudQuery(CloudCollectionRef("pending_invites")), false},
        {"invitations by field", CloudCollectionRef("pending_invites").whereEqualTo("from_user_id", "dave"), false},
    };
    for (const Case& c : cases) {
        const CloudResult<CloudQuerySnapshot> r = await(store->getDocuments(c.query));
        EXPECT_EQ(r.ok(), c.allowed) << c.what;
        if (!c.allowed && !r.ok()) {
            EXPECT_EQ(r.error().code(), CloudError::Code::PermissionDenied) << c.what;
        }
    }

    // A contact address finds its owner only once confirmed.
    const auto foundBy = [&](const char* address) {
        const CloudResult<CloudQuerySnapshot> r = await(store->getDocuments(users.whereEqualTo("verified_contact_email", address)));
        EXPECT_TRUE(r.ok()) << address;
        return r.ok() ? r->documents() : QList<CloudDocumentSnapshot>{};
    };
    const QList<CloudDocumentSnapshot> bob = foundBy("bob.home@example.com");
    ASSERT_EQ(bob.size(), 1);
    EXPECT_EQ(bob[0].documentId(), "bob");
    EXPECT_EQ(bob[0].data(), (CloudMap{{"verified_contact_email", "bob.home@example.com"}}));
    EXPECT_TRUE(foundBy("alice.home@example.com").isEmpty());

    // A lookup shows whose address it is and nothing else, to one-shot reads and listeners alike.
    const CloudQuery byAddress = users.whereEqualTo("email", "alice@example.com");
    const CloudResult<CloudQuerySnapshot> found = await(store->getDocuments(byAddress));
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->count(), 1);
    EXPECT_EQ(found->documents()[0].documentId(), "alice");
    EXPECT_EQ(found->documents()[0].data(), (CloudMap{{"email", "alice@example.com"}}));

    Deliveries seen;
    auto reg = store->addSnapshotListener(byAddress, seen.callback());
    ASSERT_TRUE(testutil::waitUntil([&] { return !seen.all.isEmpty(); }));
    ASSERT_TRUE(seen.all[0].ok());
    ASSERT_EQ(seen.last().count(), 1);
    EXPECT_EQ(seen.last().documents()[0].data(), (CloudMap{{"email", "alice@example.com"}}));
    reg.remove();

    auto open = fx.store(QString());
    EXPECT_FALSE(await(open->getDocuments(byAddress)).ok()); // nobody signed in
}

TEST_P(ReadRules, InvitationsAreReadByAddress)
{
    // The invited person and any inviter about to append read it by its id.
    for (const char* reader : {"erin", "frank"}) {
        const CloudResult<CloudDocumentSnapshot> r = read(user(reader), "pending_invites/erin@example.com");
        ASSERT_TRUE(r.ok()) << reader;
        EXPECT_TRUE(r->exists());
    }
    EXPECT_FALSE(read(CloudUser{}, "pending_invites/erin@example.com").ok());
}

} // namespace
INSTANTIATE_TEST_SUITE_P(Backends, ReadRules, ::testing::Values(Backend::Embedded, Backend::Remote), backendParamName);
