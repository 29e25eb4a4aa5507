// A statement that waits in the database holds up only its own request: while one client's
// write waits for a row another database session has locked, other clients' reads, queries and
// listeners are answered, and the write goes through once the lock is gone.
#include "ServerTestSupport.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>

using namespace servertest;

namespace {

TEST(ServerPool, AWaitingStatementHoldsUpOnlyItsOwnRequest)
{
    if (qEnvironmentVariableIsEmpty("BRELVO_PG_DSN"))
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    RawClient admin(server), writer(server), reader(server);
    ASSERT_TRUE(admin.connectNow() && admin.admin());
    ASSERT_TRUE(writer.connectNow() && writer.admin());
    ASSERT_TRUE(reader.connectNow() && reader.signInAs("bob"));
    const QJsonObject ping{{"message", text("Ping!")}, {"sender_id", text("alice")}, {"read", boolean(false)}};
    ASSERT_EQ(code(admin.call("set", {{"path", "users/alice/incoming_pings/p1"}, {"data", ping}})), "");
    ASSERT_EQ(code(admin.call("set", {{"path", "users/bob/incoming_pings/p2"}, {"data", ping}})), "");

    // Another session of the database holds the row of p1.
    PGconn* locker = PQconnectdb(server.dsn().toUtf8().constData());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
    auto sql = [&](const char* statement) {
        PGresult* r = PQexec(locker, statement);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
        return ok;
    };
    ASSERT_TRUE(sql("BEGIN"));
    ASSERT_TRUE(sql("SELECT 1 FROM docs WHERE parent = 'users/alice/incoming_pings' AND id = 'p1' FOR UPDATE"));
    const qint64 blocked = writer.sendRequest("update", {{"path", "users/alice/incoming_pings/p1"}, {"data", QJsonObject{{"read", boolean(true)}}}});

    // Meanwhile everything else goes on, on the same server.
    EXPECT_TRUE(reader.call("get", {{"path", "users/bob/incoming_pings/p2"}}).value("exists").toBool());
    EXPECT_EQ(reader.call("query", {{"query", QJsonObject{{"collection", "users/bob/incoming_pings"}}}}).value("documents").toArray().size(), 1);
    ASSERT_EQ(code(reader.call("listen", {{"listener", 1}, {"query", QJsonObject{{"collection", "users/bob/incoming_pings"}}}})), "");
    ASSERT_EQ(code(admin.call("set", {{"path", "users/bob/incoming_pings/p3"}, {"data", ping}})), "");
    EXPECT_TRUE(testutil::waitUntil([&] { return reader.snapshotsOf(1).size() == 2; }));
    EXPECT_FALSE(writer.replyTo(blocked).has_value()) << "the write did not wait for the lock";

    ASSERT_TRUE(sql("COMMIT"));
    PQfinish(locker);
    EXPECT_EQ(code(writer.waitReply(blocked)), "");
    EXPECT_TRUE(admin.call("get", {{"path", "users/alice/incoming_pings/p1"}}).value("data").toObject().value("read").toObject().value("bool").toBool());
}

} // namespace
