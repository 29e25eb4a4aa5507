// A client with several servers: each address is tried in turn (a name with several addresses
// once per address, its certificate checked against the name), and a client whose server dies
// or stops answering moves to another one, resumes its listeners without a missed or doubled
// change, sends its reads again and reports a write it cannot vouch for as failed.
#include "platform/log/Log.h"
#include "platform/remote/CloudEndpoints.h"
#include "RemoteTestSupport.h"

#include <QElapsedTimer>
#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace {

using namespace remotetest;

// Answers look-ups from a table, later, as a resolver must.
CloudEndpoints::Resolver tableResolver(QHash<QString, QStringList> table)
{
    return [table](const QString& host, QObject* context, std::function<void(QList<QHostAddress>)> done) {
        QList<QHostAddress> found;
        for (const QString& a : table.value(host))
            found.append(QHostAddress(a));
        QTimer::singleShot(0, context, [done, found] { done(found); });
    };
}

QStringList described(const QList<CloudEndpoint>& round)
{
    QStringList out;
    for (const CloudEndpoint& e : round)
        out << e.describe();
    return out;
}

// Every line logged while it lives.
struct LogRecord {
    LogRecord() { setLogSink([this](const QString& line) { lines << line; }); }
    ~LogRecord() { setLogSink({}); }
    bool has(const QString& text) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(text); });
    }
    QStringList lines;
};

// The wrapper's last server: it stays up while the test's own ones die.
CloudServerSettings lastServer()
{
    CloudServerSettings s = server();
    const QStringList urls = qEnvironmentVariable("BRELVO_CLOUD_URLS").split(' ', Qt::SkipEmptyParts);
    if (!urls.isEmpty())
        s.url = QUrl(urls.last());
    return s;
}

QString urlOf(const CloudConnection& c)
{
    return c.endpoint() ? c.endpoint()->url.toString() : QString();
}

} // namespace

TEST(CloudEndpoints, RoundsTryEveryAddressOnceAndStartAfterTheOneLastUp)
{
    const struct {
        const char* name;
        QStringList urls;
        QHash<QString, QStringList> dns;
        QStringList round;
        int up;       // the endpoint of `round` that then binds
        quint32 pick; // the random start among the others
        QStringList next;
    } cases[] = {
        {"addresses as given; after one was up, the others from the first",
         {"wss://127.0.0.1:4001/v1", "wss://127.0.0.2:4002/v1", "wss://127.0.0.3:4003/v1"}, {},
         {"wss://127.0.0.1:4001/v1", "wss://127.0.0.2:4002/v1", "wss://127.0.0.3:4003/v1"}, 1, 0,
         {"wss://127.0.0.3:4003/v1", "wss://127.0.0.1:4001/v1", "wss://127.0.0.2:4002/v1"}},
        {"the others from a random one on, the one up last",
         {"wss://127.0.0.1:4001/v1", "wss://127.0.0.2:4002/v1", "wss://127.0.0.3:4003/v1"}, {},
         {"wss://127.0.0.1:4001/v1", "wss://127.0.0.2:4002/v1", "wss://127.0.0.3:4003/v1"}, 1, 1,
         {"wss://127.0.0.1:4001/v1", "wss://127.0.0.3:4003/v1", "wss://127.0.0.2:4002/v1"}},
        {"a name with several addresses, each once",
         {"wss://cloud.test:4001/v1"}, {{"cloud.test", {"127.0.0.3", "127.0.0.4", "127.0.0.3"}}},
         {"wss://cloud.test:4001/v1 at 127.0.0.3", "wss://cloud.test:4001/v1 at 127.0.0.4"}, 0, 0,
         {"wss://cloud.test:4001/v1 at 127.0.0.4", "wss://cloud.test:4001/v1 at 127.0.0.3"}},
        {"a name with one address is reached by the name",
         {"wss://one.test:4001/v1", "wss://127.0.0.1:4002/v1"}, {{"one.test", {"127.0.0.5"}}},
         {"wss://one.test:4001/v1", "wss://127.0.0.1:4002/v1"}, 1, 0,
         {"wss://one.test:4001/v1", "wss://127.0.0.1:4002/v1"}},
        {"a name that does not resolve is left out",
         {"wss://gone.test:4001/v1", "wss://127.0.0.1:4002/v1"}, {},
         {"wss://127.0.0.1:4002/v1"}, 0, 0,
         {"wss://127.0.0.1:4002/v1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QList<QUrl> urls;
        for (const QString& u : c.urls)
            urls.append(QUrl(u));
        CloudEndpoints endpoints(urls);
        endpoints.setResolver(tableResolver(c.dns));
        QList<quint32> bounds;
        endpoints.setRandom([&](quint32 bound) {
            bounds << bound;
            return c.pick;
        });
        QObject context;
        int rounds = 0;
        endpoints.beginRound(&context, [&] { ++rounds; });
        ASSERT_TRUE(testutil::waitUntil([&] { return rounds == 1; }, 2000));
        EXPECT_EQ(described(endpoints.round()), c.round);
        QStringList tried;
        while (auto e = endpoints.next())
            tried << e->describe();
        EXPECT_EQ(tried, c.round) << "every endpoint once, then none";
        endpoints.markUp(endpoints.round().value(c.up));
        endpoints.beginRound(&context, [&] { ++rounds; });
        ASSERT_TRUE(testutil::waitUntil([&] { return rounds == 2; }, 2000));
        EXPECT_EQ(described(endpoints.round()), c.next);
        // A choice among the others only where there are two or more.
        EXPECT_EQ(bounds, c.round.size() > 2 ? QList<quint32>{quint32(c.round.size() - 1)} : QList<quint32>{});
    }
    // One address of a name: the socket goes to the address, the URL keeps the name.
    const CloudEndpoint direct{QUrl("wss://cloud.test:4001/v1"), QHostAddress("127.0.0.4")};
    EXPECT_EQ(direct.target(), QUrl("wss://127.0.0.4:4001/v1"));
    EXPECT_EQ(direct.url.host(), "cloud.test");
}

// When every address fails, the round ends and the backoff applies to the next round, not to
// each address: A and B at once, then a pause, A and B again, then a longer pause.
TEST(FailoverRounds, EveryAddressAtOnceThenTheBackoff)
{
    QElapsedTimer clock;
    clock.start();
    QList<QPair<char, qint64>> accepted; // which server, when
    QTcpServer a;
    QTcpServer b;
    for (auto [server, name] : {std::pair{&a, 'A'}, std::pair{&b, 'B'}}) {
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost));
        // Accepts and hangs up at once: no TLS, so the attempt fails.
        QObject::connect(server, &QTcpServer::newConnection, server, [&, server, name] {
            while (QTcpSocket* s = server->nextPendingConnection()) {
                accepted.append({name, clock.elapsed()});
                s->abort();
                s->deleteLater();
            }
        });
    }
    CloudConnection connection(CloudServerSettings{QUrl(QString("wss://127.0.0.1:%1/v1").arg(a.serverPort())), QString(),
                                                   {QUrl(QString("wss://127.0.0.1:%1/v1").arg(b.serverPort()))}});
    connection.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return accepted.size() >= 6; }, 10000)) << accepted.size();
    QString order;
    for (const auto& [name, at] : accepted)
        order += name;
    EXPECT_TRUE(order.startsWith("ABABAB")) << order.toStdString();
    const auto gap = [&](int i) { return accepted[i + 1].second - accepted[i].second; };
    // Within a round the next address comes before the first backoff step (187 ms at least).
    EXPECT_LT(gap(0), gap(1));
    EXPECT_GE(gap(1), 187);
    EXPECT_LT(gap(2), gap(3));
    EXPECT_GE(gap(3), 375) << "the pause grows from round to round";
    EXPECT_FALSE(connection.isReady());
}

// A first server that refuses, or accepts and never answers, is passed over for the next.
TEST(RemoteFailover, ADeadFirstAddressIsPassedOverForALiveOne)
{
    NEED_SERVER();
    Admin admin;
    QTcpServer silent; // accepts connections (the kernel does) and never says a word
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const struct {
        const char* name;
        QString dead;
        QString logged;
    } cases[] = {
        {"refused", "wss://127.0.0.1:9/v1", "CloudConnection: Cannot reach wss://127.0.0.1:9/v1; trying the next address"},
        {"silent", QString("wss://127.0.0.1:%1/v1").arg(silent.serverPort()),
         QString("CloudConnection: No answer from wss://127.0.0.1:%1/v1 in time").arg(silent.serverPort())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecord log;
        Account alice("alice", CloudServerSettings{QUrl(c.dead), server().caFile, {server().url}},
                      [](CloudConnection& connection) { connection.setConnectTimeout(500); });
        ASSERT_TRUE(alice.ready()) << log.lines.join("\n").toStdString();
        EXPECT_EQ(urlOf(*alice.connection), server().url.toString());
        EXPECT_TRUE(log.has(c.logged)) << log.lines.join("\n").toStdString();
        EXPECT_TRUE(log.has("CloudConnection: Connected to " + server().url.toString()));
        const CloudDocumentRef me = CloudDocumentRef::fromPath("users/alice");
        ASSERT_TRUE(await(alice.store->setData(me, {{"name", c.name}}, true)).ok());
        auto got = await(alice.store->getDocument(me));
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->field<QString>("name", ""), c.name);
    }
}

// A name with several addresses is tried once per address; the certificate must name the
// host (the test server's names "localhost" and 127.0.0.1, not "cloud.invalid").
TEST(RemoteFailover, ANameWithSeveralAddressesIsTriedPerAddressAndVerifiedByName)
{
    NEED_SERVER();
    Admin admin;
    const int port = server().url.port();
    const struct {
        const char* host;
        bool reached;
    } cases[] = {{"localhost", true}, {"cloud.invalid", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        LogRecord log;
        const QUrl url(QString("wss://%1:%2/v1").arg(c.host).arg(port));
        // Nothing listens on 127.0.0.2 (the server is bound to 127.0.0.1): refused first.
        Account alice("alice", CloudServerSettings{url, server().caFile}, [&](CloudConnection& connection) {
            connection.setResolver(tableResolver({{c.host, {"127.0.0.2", "127.0.0.1"}}}));
            connection.setWaitLimit(1500);
        });
        EXPECT_TRUE(testutil::waitUntil([&] { return log.has(QString("Cannot reach %1 at 127.0.0.2").arg(url.toString())); }, 5000))
            << log.lines.join("\n").toStdString();
        if (c.reached) {
            ASSERT_TRUE(alice.ready()) << log.lines.join("\n").toStdString();
            ASSERT_TRUE(alice.connection->endpoint().has_value());
            EXPECT_EQ(alice.connection->endpoint()->address, QHostAddress("127.0.0.1"));
            EXPECT_TRUE(log.has(QString("CloudConnection: Connected to %1 at 127.0.0.1").arg(url.toString())));
            auto written = await(alice.store->setData(CloudDocumentRef::fromPath("users/alice"), {{"name", c.host}}, true));
            EXPECT_TRUE(written.ok()) << written.error().toString().toStdString();
        } else {
            CloudReply r = await(alice.connection->request("get", QJsonObject{{"path", "users/alice"}}));
            ASSERT_FALSE(r.ok);
            EXPECT_EQ(r.error.code(), CloudError::Code::Unavailable);
            EXPECT_FALSE(alice.connection->isReady());
            EXPECT_TRUE(log.has("CloudConnection: The server's certificate is refused")) << log.lines.join("\n").toStdString();
        }
    }
}

// Alice's server is killed while Bob (on another server of the same cloud) keeps pinging her
// and, while she is away, one of her pings is read and one deleted: she moves on, and her
// listener of unread pings ends up with exactly the acknowledged ones left, each added once.
TEST(RemoteFailover, AKilledServersClientMovesOnAndResumesItsListeners)
{
    NEED_SERVER();
    if (!ServerProcess::possible())
        GTEST_SKIP() << "the wrapper cannot start another server";
    Admin admin;
    befriend(admin, "alice", "bob");
    ServerProcess doomed;
    ASSERT_TRUE(doomed.start());
    const CloudServerSettings live = lastServer();
    Account alice("alice", CloudServerSettings{doomed.url(), live.caFile, {live.url}});
    Account bob("bob", live);
    ASSERT_TRUE(alice.ready());
    ASSERT_TRUE(bob.ready());
    EXPECT_EQ(urlOf(*alice.connection), doomed.url().toString());

    QStringList acknowledged;
    const auto pingAlice = [&](int n) {
        auto added = await(bob.store->addDocument(pingsOf("alice"), ping("bob", n)));
        if (added.ok())
            acknowledged << added->id();
        return added.ok();
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pingAlice(i));
    Seen seen;
    auto reg = alice.store->addSnapshotListener(pingsOf("alice").whereEqualTo("read", false), seen.callback());
    ASSERT_TRUE(testutil::waitUntil([&] { return seen.held.size() == 3; }, 10000));
    QSet<QString> expected(acknowledged.begin(), acknowledged.end());

    int lost = 0;
    QObject::connect(alice.connection, &CloudConnection::connectionLost, [&] { ++lost; });
    std::optional<QCoro::Task<CloudResult<void>>> aliceWhileAway;
    int whileAway = 0;
    for (int i = 3; i < 30; ++i) {
        ASSERT_TRUE(pingAlice(i)) << "ping " << i;
        expected.insert(acknowledged.last());
        if (!alice.connection->isReady())
            ++whileAway;
        if (i == 10) {
            ASSERT_TRUE(doomed.crash());
            ASSERT_TRUE(testutil::waitUntil([&] { return lost > 0; }, 5000));
            // Written while away: it goes out once she is bound again.
            aliceWhileAway = alice.store->setData(CloudDocumentRef::fromPath("users/alice"), {{"status", "away"}}, true);
            // Also while she is away: one of her pings is read, one deleted.
            const QString readOne = pingsOf("alice").document(acknowledged[0]).path();
            const QString deleted = pingsOf("alice").document(acknowledged[1]).path();
            ASSERT_TRUE(await(admin.connection.request("update", QJsonObject{{"path", readOne},
                                                                             {"data", cloudwire::encodeMap({{"read", true}})}})).ok);
            ASSERT_TRUE(await(admin.connection.request("delete", QJsonObject{{"path", deleted}})).ok);
            expected.remove(acknowledged[0]);
            expected.remove(acknowledged[1]);
        }
        testutil::spin(20);
    }
    EXPECT_GT(whileAway, 0) << "some pings landed while Alice had no server";
    ASSERT_TRUE(testutil::waitUntil([&] { return seen.held == expected; }, 15000))
        << "held " << seen.held.size() << " of " << expected.size();
    testutil::spin(300);
    EXPECT_EQ(seen.held, expected);
    EXPECT_TRUE(seen.doubled.isEmpty()) << seen.doubled.join(",").toStdString();
    EXPECT_EQ(seen.errors(), 0) << "a server's death is no listener error";
    EXPECT_TRUE(reg.isActive());
    EXPECT_EQ(urlOf(*alice.connection), live.url.toString());
    ASSERT_TRUE(aliceWhileAway.has_value());
    auto written = await(std::move(*aliceWhileAway));
    EXPECT_TRUE(written.ok()) << written.error().toString().toStdString();
    auto me = await(alice.store->getDocument(CloudDocumentRef::fromPath("users/alice")));
    ASSERT_TRUE(me.ok());
    EXPECT_EQ(me->field<QString>("status", ""), "away");
}

// Alice's server stops answering (its process stopped, its sockets open) with a read, a write
// and a new listener of hers on the wire: she leaves it once a ping goes unanswered, the read
// is answered by the next server and the listener starts there, and the write, which no server
// confirmed, is reported as failed.
TEST(RemoteFailover, AServerThatStopsAnsweringIsLeftAndOnlyReadsAreSentAgain)
{
    NEED_SERVER();
    if (!ServerProcess::possible())
        GTEST_SKIP() << "the wrapper cannot start another server";
    Admin admin;
    befriend(admin, "alice", "bob");
    ServerProcess hung;
    ASSERT_TRUE(hung.start());
    const CloudServerSettings live = lastServer();
    LogRecord log;
    Account alice("alice", CloudServerSettings{hung.url(), live.caFile, {live.url}},
                  [](CloudConnection& connection) { connection.setPongDeadline(600); });
    Account bob("bob", live);
    ASSERT_TRUE(alice.ready());
    ASSERT_TRUE(bob.ready());
    Seen seen;
    auto reg = alice.store->addSnapshotListener(pingsOf("alice"), seen.callback());
    ASSERT_TRUE(testutil::waitUntil([&] { return !seen.deliveries.isEmpty(); }, 10000));
    const CloudDocumentRef me = CloudDocumentRef::fromPath("users/alice");
    ASSERT_TRUE(await(alice.store->setData(me, {{"status", "before"}}, true)).ok());

    ASSERT_TRUE(hung.signal(SIGSTOP));
    auto reading = alice.store->getDocument(me);
    auto writing = alice.store->setData(me, {{"status", "unconfirmed"}}, true);
    Seen fresh; // its listen too goes to the stopped server first
    testutil::spin(50);
    auto freshReg = alice.store->addSnapshotListener(pingsOf("alice"), fresh.callback());
    auto added = await(bob.store->addDocument(pingsOf("alice"), ping("bob", 1)));
    ASSERT_TRUE(added.ok());

    auto read = await(std::move(reading));
    ASSERT_TRUE(read.ok()) << read.error().toString().toStdString();
    EXPECT_EQ(read->field<QString>("status", ""), "before");
    auto write = await(std::move(writing));
    ASSERT_FALSE(write.ok()) << "a write no server confirmed is not reported as done";
    EXPECT_EQ(write.error().code(), CloudError::Code::Unavailable);
    EXPECT_EQ(write.error().message(), "The connection to the cloud server was lost.");
    EXPECT_TRUE(log.has("CloudConnection: The server stopped answering; reconnecting")) << log.lines.join("\n").toStdString();
    EXPECT_EQ(urlOf(*alice.connection), live.url.toString());

    // The stopped server dies without ever running the write.
    ASSERT_TRUE(hung.crash());
    auto after = await(alice.store->getDocument(me));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->field<QString>("status", ""), "before");
    for (Seen* listener : {&seen, &fresh}) {
        ASSERT_TRUE(testutil::waitUntil([&] { return listener->held.contains(added->id()); }, 10000));
        EXPECT_EQ(listener->errors(), 0);
        EXPECT_TRUE(listener->doubled.isEmpty());
    }
    EXPECT_TRUE(reg.isActive());
    EXPECT_TRUE(freshReg.isActive());
}
