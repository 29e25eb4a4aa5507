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
    ASSERT_TRUE(trusted.trust());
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
    ASSERT_TRUE(slow.trust());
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
    EXPECT_EQ(slow.closeCode(), 1008);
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

namespace {

QByteArray getRequest(int id, qsizetype pad = 0)
{
    QByteArray r = R"({"id":)" + QByteArray::number(id) + R"(,"op":"get","path":"users/x")";
    if (pad > 0)
        r += R"(,"pad":")" + QByteArray(pad, 'p') + '"';
    return r + '}';
}


} // namespace

// A client must mask its frames: an unmasked one closes the connection (1002) and nothing of
// it is run, wherever it comes.
TEST(HostileConnections, AnUnmaskedFrameClosesTheConnection)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    struct Case {
        const char* name;
        bool signIn;
        QList<QByteArray> writes;
        bool withHead = false; // the first write goes out with the upgrade's head
    };
    const QByteArray unmasked = clientFrame(0x1, getRequest(7), -1, false);
    QList<QByteArray> byteByByte;
    for (char c : unmasked)
        byteByByte << QByteArray(1, c);
    const QList<Case> cases = {
        {"alone, before sign-in", false, {unmasked}},
        {"a byte at a time", true, byteByByte},
        {"in one write behind a masked frame of 100 KiB", true, {clientFrame(0x1, getRequest(6, 100 * 1024)) + unmasked}},
        {"an unmasked ping inside a masked message", true,
         {clientFrame(0x1, getRequest(7).left(10), -1, true, false) + clientFrame(0x9, "p", -1, false) +
          clientFrame(0x0, getRequest(7).mid(10))}},
        {"an unmasked continuation", true,
         {clientFrame(0x1, getRequest(7).left(10), -1, true, false), clientFrame(0x0, getRequest(7).mid(10), -1, false)}},
        {"with the upgrade's head", false, {clientFrame(0x9, "p") + unmasked}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawWire w(server);
        ASSERT_TRUE(w.open(5000, c.withHead ? c.writes.first() : QByteArray()));
        if (c.signIn) {
            ASSERT_TRUE(w.trust());
        }
        for (const QByteArray& bytes : c.writes.mid(c.withHead ? 1 : 0))
            w.writeBytes(bytes);
        EXPECT_TRUE(w.closedWithin(5000));
        EXPECT_EQ(w.closeCode(), 1002);
        EXPECT_FALSE(w.answered(7)) << "the unmasked request was run";
    }
    EXPECT_EQ(server.log().count("unmasked frame"), cases.size()) << server.log().toStdString();
    ordinaryClientGetsThrough(server);
}

// Masked frames are served however the bytes are cut: a byte at a time, many in one write,
// lengths in all three forms, pings between the pieces of a message.
TEST(HostileConnections, MaskedFramesAreServedHoweverTheyAreCut)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    RawWire w(server);
    ASSERT_TRUE(w.open());
    ASSERT_TRUE(w.trust());
    // Requests `base`.. `base + 5`: a small one, one of 300 bytes (16-bit length), one of
    // 100 KiB (64-bit length), one in three pieces with pings between, one answered at once
    // (an unknown operation) and a last small one.
    auto stream = [](int base) {
        const QByteArray pieces = getRequest(base + 3, 70 * 1024);
        const QByteArray unknown = R"({"id":)" + QByteArray::number(base + 5) + R"(,"op":"nothing"})";
        return clientFrame(0x1, getRequest(base)) + clientFrame(0x9, "a") + clientFrame(0x1, unknown) +
               clientFrame(0x1, getRequest(base + 1, 300)) +
               clientFrame(0x1, getRequest(base + 2, 100 * 1024)) + clientFrame(0x1, pieces.left(5), -1, true, false) +
               clientFrame(0x9, QByteArray(125, 'b')) + clientFrame(0x0, pieces.mid(5, 66000), -1, true, false) +
               clientFrame(0xA, "c") + clientFrame(0x0, pieces.mid(66005)) + clientFrame(0x1, getRequest(base + 4));
    };
    struct Cut {
        const char* name;
        QList<qsizetype> sizes; // repeated to the end
    };
    const QList<Cut> cuts = {
        {"in one write", {1 << 30}},
        {"a byte at a time, then large pieces", QList<qsizetype>(400, 1) << 32768},
        {"odd pieces", {1, 2, 3, 7, 13, 4093}},
        {"pieces of 5000", {5000}},
    };
    int base = 10;
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = stream(base);
        for (qsizetype at = 0, i = 0; at < bytes.size(); ++i) {
            const qsizetype n = c.sizes[i % c.sizes.size()];
            w.writeBytes(bytes.mid(at, n));
            at += n;
        }
        EXPECT_TRUE(testutil::waitUntil([&] {
            w.closedWithin(0);
            for (int id = base; id < base + 6; ++id)
                if (!w.answered(id))
                    return false;
            return true;
        }, 10000)) << server.log().toStdString();
        base += 10;
    }
    EXPECT_FALSE(w.closedWithin(500));
    EXPECT_EQ(w.closeCode(), 0);
    EXPECT_FALSE(server.log().contains("unmasked")) << server.log().toStdString();
    EXPECT_FALSE(server.log().contains("could not be followed")) << server.log().toStdString();
}
