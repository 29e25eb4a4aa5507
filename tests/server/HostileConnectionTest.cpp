// brelvo-cloud against hostile connections: abandoned handshakes, crowds of idle or
// half-sent connections, huge announced frames, descriptors running out. After each, an
// ordinary client still connects and signs in.
#include "HostileSupport.h"

#include "platform/remote/CloudConnection.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace servertest;

namespace {

bool needsDatabase()
{
    return qEnvironmentVariableIsEmpty("BRELVO_PG_DSN");
}

// An ordinary client gets through: it connects, signs in, writes and reads back, and the
// service endpoints answer.
void ordinaryClientGetsThrough(const ServerProcess& server)
{
    RawClient c(server);
    ASSERT_TRUE(c.connectNow(10000)) << "the server no longer accepts connections: " << server.log().toStdString();
    ASSERT_TRUE(c.signInAs("alice"));
    ASSERT_EQ(code(c.call("set", {{"path", "users/alice"}, {"data", QJsonObject{{"name", text("Alice")}}}, {"merge", true}})), "");
    EXPECT_EQ(code(c.call("get", {{"path", "users/alice"}})), "");
    EXPECT_EQ(rawHttp(server, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    EXPECT_EQ(rawHttp(server, "GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

} // namespace

TEST(HostileConnections, AbandonedHandshakesNeverStopAccepting)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server(QJsonObject{{"limits", QJsonObject{{"max_connections_per_address", 0}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    // Closed before the handshake, and in the middle of it (a ClientHello's record begun).
    ASSERT_TRUE(abandonConnections(server.port(), 2100, QByteArray()));
    ASSERT_TRUE(abandonConnections(server.port(), 2000, QByteArray::fromHex("160301020001000200fc0303")));
    ordinaryClientGetsThrough(server);
}

TEST(HostileConnections, PerAddressCapAndRoomAgainOnceOneCloses)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server(QJsonObject{{"limits", QJsonObject{{"max_connections_per_address", 4}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawClient>(server));
        ASSERT_TRUE(held.back()->connectNow());
        ASSERT_TRUE(held.back()->admin());
    }
    RawClient fifth(server);
    EXPECT_FALSE(fifth.connectNow(3000)) << "a fifth connection from one address got in";
    held.front()->close();
    held.erase(held.begin());
    EXPECT_TRUE(testutil::waitUntil([&] { return RawClient(server).connectNow(2000); }, 8000)) << server.log().toStdString();
}

TEST(HostileConnections, OutOfDescriptorsPausesAcceptingWithoutSpinning)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server(QJsonObject{{"limits", QJsonObject{{"max_connections_per_address", 0}}}});
    server.setCommandPrefix({"prlimit", "--nofile=128:128"});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    QList<int> idle = openIdle(server.port(), 150); // more than the descriptors leave room for
    ASSERT_EQ(idle.size(), 150);
    testutil::spin(500);
    const double before = cpuSeconds(server.pid());
    testutil::spin(1500);
    EXPECT_LT(cpuSeconds(server.pid()) - before, 0.3) << "the server spins while it cannot accept";
    EXPECT_TRUE(server.log().contains("accepting again once one closes")) << server.log().toStdString();
    closeAll(idle);
    ordinaryClientGetsThrough(server);
}

TEST(HostileConnections, BeforeSignInFramesAreSmallAndTimeIsShort)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server(QJsonObject{{"limits", QJsonObject{{"max_connections_per_address", 0}, {"sign_in_seconds", 2}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    const qint64 before = rssKib(server.pid());
    // Each announces an 8 MiB frame and sends the first 256 KiB of it.
    std::vector<std::unique_ptr<RawWire>> big;
    for (int i = 0; i < 60; ++i) {
        big.push_back(std::make_unique<RawWire>(server));
        ASSERT_TRUE(big.back()->open());
        big.back()->writeFrame(0x1, QByteArray(256 * 1024, 'x'), 8 << 20);
    }
    for (auto& w : big)
        EXPECT_TRUE(w->closedWithin(3000)) << "an 8 MiB frame before sign-in was taken";
    EXPECT_LT(rssKib(server.pid()) - before, 40 * 1024) << "memory grew by " << (rssKib(server.pid()) - before) << " KiB";

    // Idle without signing in: closed at the deadline; a signed-in one stays.
    RawWire idle(server), trusted(server);
    ASSERT_TRUE(idle.open());
    ASSERT_TRUE(trusted.open());
    ASSERT_TRUE(trusted.request(QStringLiteral(R"({"id":1,"op":"admin.auth","token":"%1"})").arg(server.adminToken()).toUtf8(),
                                R"("ok":true)"));
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(idle.closedWithin(5000));
    EXPECT_GE(t.elapsed(), 1000);
    EXPECT_FALSE(trusted.closedWithin(1000));
    // Signed in, the full size is allowed.
    EXPECT_TRUE(trusted.request(R"({"id":2,"op":"get","path":"users/x","pad":")" + QByteArray(100 * 1024, 'p') + R"("})",
                                R"("id":2)"));
    ordinaryClientGetsThrough(server);
}

TEST(HostileConnections, AnUnfinishedFrameHasADeadline)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server(QJsonObject{{"limits", QJsonObject{{"frame_seconds", 2}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    RawWire slow(server);
    ASSERT_TRUE(slow.open());
    ASSERT_TRUE(slow.request(QStringLiteral(R"({"id":1,"op":"admin.auth","token":"%1"})").arg(server.adminToken()).toUtf8(),
                             R"("ok":true)"));
    // 100 KiB announced, 10 KiB sent, then a byte now and then: never finished.
    slow.writeFrame(0x1, QByteArray(10 * 1024, ' '), 100 * 1024);
    QElapsedTimer t;
    t.start();
    bool closed = false;
    while (!closed && t.elapsed() < 8000) {
        slow.writeBytes(" ");
        closed = slow.closedWithin(300);
    }
    EXPECT_TRUE(closed) << "a frame trickling in kept the connection";
    EXPECT_LT(t.elapsed(), 5000);
    ordinaryClientGetsThrough(server);
}

// The application's own connection: closed for idling before sign-in, it stays away (no
// reconnecting every half minute) until it has something to send.
TEST(HostileConnections, ASignedOutClientClosedForIdlingComesBackForItsNextRequest)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server(QJsonObject{{"limits", QJsonObject{{"sign_in_seconds", 1}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    CloudConnection c(CloudServerSettings{QUrl(server.url()), server.caFile()});
    int connects = 0;
    QObject::connect(&c, &CloudConnection::ready, [&] { ++connects; });
    c.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return c.isReady(); }, 10000));
    ASSERT_TRUE(testutil::waitUntil([&] { return c.state() == CloudConnection::State::Idle; }, 5000));
    testutil::spin(2500);
    EXPECT_EQ(c.state(), CloudConnection::State::Idle);
    EXPECT_EQ(connects, 1);
    CloudReply reply;
    bool done = false;
    [](CloudConnection& c, CloudReply& out, bool& done) -> QCoro::Task<> {
        auto asking = c.request(QStringLiteral("auth.emulated_token"), {{"provider", "google"}, {"email", "ida@example.com"}});
        out = co_await std::move(asking);
        done = true;
    }(c, reply, done);
    ASSERT_TRUE(testutil::waitUntil([&] { return done; }, 10000));
    EXPECT_TRUE(reply.ok) << reply.error.toString().toStdString();
    EXPECT_EQ(connects, 2);
}
