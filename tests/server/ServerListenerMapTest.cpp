// Changes reach the listeners of the collection they changed, and no others: listeners that
// were replaced by one on another collection, ended, dropped with their connection or with the
// account their connection was signed in as hear nothing more, while the rest go on.
#include "ServerTestSupport.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace servertest;

namespace {

QJsonObject pingData()
{
    return {{"message", text("Ping!")}, {"sender_id", text("bob")}, {"sender_name", text("bob")},
            {"timestamp", serverTime()}, {"read", boolean(false)}};
}

QJsonObject collection(const QString& path)
{
    return {{"collection", path}};
}

QJsonObject requestsTo(const QString& uid)
{
    return {{"collection", "friend_requests"},
            {"filters", QJsonArray{QJsonObject{{"field", "to_user_id"}, {"op", "=="}, {"value", text(uid)}},
                                   QJsonObject{{"field", "status"}, {"op", "=="}, {"value", text("pending")}}}}};
}

QStringList ids(const QList<QJsonObject>& snapshots)
{
    QStringList out;
    for (const QJsonObject& s : snapshots)
        for (const QJsonValue& c : s.value("changes").toArray())
            out << c.toObject().value("id").toString();
    return out;
}

class ServerListeners : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("BRELVO_PG_DSN"))
            GTEST_SKIP() << "needs tests/support/with-postgres";
        ASSERT_TRUE(server.start()) << server.log().toStdString();
        admin = std::make_unique<RawClient>(server);
        ASSERT_TRUE(admin->connectNow() && admin->admin());
    }
    void write(const QString& path, const QJsonObject& data)
    {
        ASSERT_EQ(code(admin->call("set", {{"path", path}, {"data", data}})), "");
    }

    ServerProcess server;
    std::unique_ptr<RawClient> admin;
};

TEST_F(ServerListeners, AChangeReachesOnlyTheListenersOfItsCollection)
{
    // Many connections, each on its own pings.
    std::vector<std::unique_ptr<RawClient>> users;
    for (int i = 0; i < 12; ++i) {
        users.push_back(std::make_unique<RawClient>(server));
        RawClient& u = *users.back();
        ASSERT_TRUE(u.connectNow() && u.signInAs(QString("user%1").arg(i)));
        ASSERT_EQ(code(u.call("listen", {{"listener", 1}, {"query", collection(QString("users/user%1/incoming_pings").arg(i))}})), "");
        ASSERT_TRUE(testutil::waitUntil([&] { return u.snapshotsOf(1).size() == 1; }));
    }
    write("users/user7/incoming_pings/p1", pingData());
    write("users/user3/incoming_pings/p2", pingData());
    ASSERT_TRUE(testutil::waitUntil([&] { return users[7]->snapshotsOf(1).size() == 2 && users[3]->snapshotsOf(1).size() == 2; }));
    testutil::spin(300);
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const QStringList expected = i == 7 ? QStringList{"p1"} : i == 3 ? QStringList{"p2"} : QStringList{};
        EXPECT_EQ(ids(users[size_t(i)]->snapshotsOf(1)), expected);
    }
}

TEST_F(ServerListeners, ReplacedEndedAndDroppedListenersHearNothingMore)
{
    RawClient alice(server), other(server), gone(server);
    ASSERT_TRUE(alice.connectNow() && alice.signInAs("alice"));
    ASSERT_TRUE(other.connectNow() && other.signInAs("alice"));
    ASSERT_TRUE(gone.connectNow() && gone.signInAs("alice"));
    ASSERT_EQ(code(alice.call("listen", {{"listener", 1}, {"query", collection("users/alice/incoming_pings")}})), "");
    ASSERT_EQ(code(alice.call("listen", {{"listener", 2}, {"query", collection("users/alice/friends")}})), "");
    ASSERT_EQ(code(other.call("listen", {{"listener", 1}, {"query", collection("users/alice/incoming_pings")}})), "");
    ASSERT_EQ(code(gone.call("listen", {{"listener", 1}, {"query", collection("users/alice/incoming_pings")}})), "");
    ASSERT_TRUE(testutil::waitUntil([&] {
        return alice.snapshotsOf(1).size() == 1 && alice.snapshotsOf(2).size() == 1 && other.snapshotsOf(1).size() == 1 &&
               gone.snapshotsOf(1).size() == 1;
    }));

    // Listener 1 now watches requests, listener 2 ends, one connection closes.
    ASSERT_EQ(code(alice.call("listen", {{"listener", 1}, {"query", requestsTo("alice")}})), "");
    ASSERT_TRUE(testutil::waitUntil([&] { return alice.snapshotsOf(1).size() == 2; }));
    ASSERT_EQ(code(alice.call("unlisten", {{"listener", 2}})), "");
    gone.close();
    testutil::spin(200);

    write("users/alice/incoming_pings/p1", pingData());
    write("users/alice/friends/bob", {{"friend_user_id", text("bob")}, {"added_at", serverTime()}});
    write("friend_requests/r1", {{"from_user_id", text("bob")}, {"to_user_id", text("alice")}, {"status", text("pending")}});
    // The listener that watches the pings still hears them; the replaced one hears the request only.
    ASSERT_TRUE(testutil::waitUntil([&] { return other.snapshotsOf(1).size() == 2 && alice.snapshotsOf(1).size() == 3; }));
    testutil::spin(300);
    EXPECT_EQ(ids(other.snapshotsOf(1)), QStringList{"p1"});
    EXPECT_EQ(ids(alice.snapshotsOf(1)), QStringList{"r1"});
    EXPECT_EQ(alice.snapshotsOf(2).size(), 1);

    // Signed in as another account on the same connection: alice's listeners are gone with her.
    ASSERT_TRUE(other.signInAs("carol"));
    write("users/alice/incoming_pings/p2", pingData());
    write("friend_requests/r2", {{"from_user_id", text("bob")}, {"to_user_id", text("alice")}, {"status", text("pending")}});
    ASSERT_TRUE(testutil::waitUntil([&] { return alice.snapshotsOf(1).size() == 4; }));
    testutil::spin(300);
    EXPECT_EQ(ids(other.snapshotsOf(1)), QStringList{"p1"});
    EXPECT_EQ(ids(alice.snapshotsOf(1)), (QStringList{"r1", "r2"}));
}

} // namespace
