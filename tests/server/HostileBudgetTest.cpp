// brelvo-cloud's budgets against hostile clients: TLS suites, the metrics' access, the
// per-address cap through a trusted proxy and by IPv6 /64, handshakes taken by turn across
// client addresses, the byte rate kept by not reading, the buffer budget of unfinished frames and
// messages, and their deadlines counted from each one's first byte.
#include "HostileSupport.h"

#include "support/TestUtil.h"

#include <QJsonArray>
#include <QSslCipher>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace servertest;

namespace {

bool needsDatabase()
{
    return qEnvironmentVariableIsEmpty("BRELVO_PG_DSN");
}

QByteArray getRequest(int id, qsizetype pad = 0)
{
    QByteArray r = R"({"id":)" + QByteArray::number(id) + R"(,"op":"get","path":"users/x")";
    if (pad > 0)
        r += R"(,"pad":")" + QByteArray(pad, 'p') + '"';
    return r + '}';
}

// Whether the connection has bytes from the server waiting (a handshake's first answer).
bool hasBytes(int fd)
{
    char c = 0;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && c == 0x16;
}

} // namespace

// In TLS 1.2 only suites with an ECDHE key exchange and an AEAD cipher, with an EC and with an
// RSA certificate; TLS 1.3 as before.
TEST(HostileBudgets, Tls12SuitesWithoutEcdheOrAeadAreRefused)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    struct Certificate {
        const char* name;
        bool rsa;
        QString auth;
    };
    for (const Certificate& cert : {Certificate{"EC", false, "ECDSA"}, Certificate{"RSA", true, "RSA"}}) {
        SCOPED_TRACE(cert.name);
        ServerProcess server;
        if (cert.rsa)
            server.useRsaCertificate();
        ASSERT_TRUE(server.start()) << server.log().toStdString();
        int refused = 0;
        int served = 0;
        for (const QSslCipher& cipher : QSslConfiguration::supportedCiphers()) {
            const QString name = cipher.name();
            if (name.startsWith(QLatin1String("TLS_")))
                continue; // TLS 1.3's
            const QString enc = cipher.encryptionMethod();
            const bool aead = enc.contains(QLatin1String("GCM")) || enc.contains(QLatin1String("POLY1305")) ||
                              enc.contains(QLatin1String("CCM"));
            const bool ecdhe = name.startsWith(QLatin1String("ECDHE-"));
            // The suites every client offers: these must be served.
            const bool common = ecdhe && cipher.authenticationMethod() == cert.auth &&
                                (name.contains(QLatin1String("-AES128-GCM-")) || name.contains(QLatin1String("-AES256-GCM-")) ||
                                 name.endsWith(QLatin1String("CHACHA20-POLY1305")));
            if (ecdhe && aead && !common)
                continue; // allowed or not, either is fine
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.setProtocol(QSsl::TlsV1_2);
            tls.setCiphers({cipher});
            const bool got = tlsConnect(server, From{}, tls, 3000) != nullptr;
            EXPECT_EQ(got, common) << name.toStdString();
            (common ? served : refused) += 1;
        }
        EXPECT_GE(served, 3);
        EXPECT_GE(refused, 10);
        QSslConfiguration tls13 = QSslConfiguration::defaultConfiguration();
        tls13.setProtocol(QSsl::TlsV1_3);
        EXPECT_TRUE(tlsConnect(server, From{}, tls13) != nullptr);
    }
}

// Without its token "/metrics" answers this machine only; with one, only those who give it.
TEST(HostileBudgets, MetricsWithoutTheirTokenAreRefused)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess open(QJsonObject{{"trusted_proxies", QJsonArray{"127.0.0.1"}}});
    ServerProcess tokened(QJsonObject{{"metrics_token", "metrics-token-0123456789"}});
    ASSERT_TRUE(open.start()) << open.log().toStdString();
    ASSERT_TRUE(tokened.start()) << tokened.log().toStdString();
    const QByteArray get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* name;
        const ServerProcess& server;
        From from;
        QByteArray head;
        int status;
    };
    const QList<Case> cases = {
        {"no token, from this machine", open, From{"127.0.0.2"}, get, 200},
        {"no token, through a proxy from this machine", open, From{"127.0.0.1", "127.0.0.1"}, get, 200},
        {"no token, through a proxy from elsewhere", open, From{"127.0.0.1", "192.0.2.7"}, get, 403},
        {"no token, through a proxy from an IPv6 address", open, From{"127.0.0.1", "2001:db8::7"}, get, 403},
        {"no token, forwarded for elsewhere", open, From{"127.0.0.1"},
         "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 127.0.0.1, 192.0.2.7\r\n\r\n", 403},
        {"no token, a forwarded header from anyone else", open, From{"127.0.0.2"},
         "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n", 200},
        {"a token set, asked without it", tokened, From{}, get, 401},
        {"a token set, given", tokened, From{},
         "GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer metrics-token-0123456789\r\n\r\n", 200},
    };
    for (const Case& c : cases)
        EXPECT_EQ(httpFrom(c.server, c.from, c.head).status, c.status) << c.name;
}

// The per-address cap counts the client a trusted proxy names, in a PROXY header or in
// X-Forwarded-For (an IPv6 /64 as one address), never the proxy; a PROXY header from anyone else
// is not believed (the connection is not TLS, so it is closed).
TEST(HostileBudgets, PerAddressCapCountsTheClientBehindATrustedProxy)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server(QJsonObject{{"trusted_proxies", QJsonArray{"127.0.0.1"}},
                                     {"limits", QJsonObject{{"max_connections_per_address", 2}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    struct Case {
        const char* name;
        From from;
        bool admitted;
    };
    const QList<Case> cases = {
        {"192.0.2.1, first", From{"127.0.0.1", "192.0.2.1"}, true},
        {"192.0.2.1, second", From{"127.0.0.1", "192.0.2.1"}, true},
        {"192.0.2.1, third", From{"127.0.0.1", "192.0.2.1"}, false},
        {"192.0.2.2 through the same proxy", From{"127.0.0.1", "192.0.2.2"}, true},
        {"192.0.2.2 mapped into IPv6", From{"127.0.0.1", "::ffff:192.0.2.2"}, true},
        {"192.0.2.2, third, mapped", From{"127.0.0.1", "::ffff:192.0.2.2"}, false},
        {"2001:db8:1:2::1", From{"127.0.0.1", "2001:db8:1:2::1"}, true},
        {"2001:db8:1:2::ffff, the same /64", From{"127.0.0.1", "2001:db8:1:2::ffff"}, true},
        {"2001:db8:1:2:abcd::1, the same /64, third", From{"127.0.0.1", "2001:db8:1:2:abcd::1"}, false},
        {"2001:db8:1:3::1, the next /64", From{"127.0.0.1", "2001:db8:1:3::1"}, true},
        {"127.0.0.2 directly", From{"127.0.0.2"}, true},
        {"127.0.0.2 directly, second", From{"127.0.0.2"}, true},
        {"127.0.0.2 directly, third", From{"127.0.0.2"}, false},
        {"a PROXY header from an address not trusted", From{"127.0.0.3", "192.0.2.9"}, false},
    };
    std::vector<std::unique_ptr<QSslSocket>> held;
    for (const Case& c : cases) {
        std::unique_ptr<QSslSocket> s = tlsConnect(server, c.from, QSslConfiguration::defaultConfiguration(), 3000);
        EXPECT_EQ(s != nullptr, c.admitted) << c.name;
        if (s)
            held.push_back(std::move(s));
    }
    // A proxy that ends TLS itself names the client in the upgrade's head.
    struct Forwarded {
        const char* name;
        From from;
        QByteArray forwardedFor;
        int status;
    };
    const QList<Forwarded> forwarded = {
        {"192.0.2.60, first", From{"127.0.0.1"}, "198.51.100.1, 192.0.2.60", 101},
        {"192.0.2.60, second", From{"127.0.0.1"}, "192.0.2.60", 101},
        {"192.0.2.60, third", From{"127.0.0.1"}, "192.0.2.60", 503},
        {"192.0.2.61", From{"127.0.0.1"}, "192.0.2.61", 101},
        {"named by 127.0.0.4, not trusted: counts as 127.0.0.4", From{"127.0.0.4"}, "192.0.2.60", 101},
    };
    for (const Forwarded& f : forwarded) {
        std::unique_ptr<QSslSocket> s = tlsConnect(server, f.from);
        ASSERT_TRUE(s) << f.name;
        s->write("GET /v1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nX-Forwarded-For: " +
                 f.forwardedFor + "\r\n\r\n");
        QByteArray in;
        testutil::waitUntil([&] {
            in += s->readAll();
            return in.contains("\r\n");
        }, 5000);
        EXPECT_EQ(in.left(in.indexOf("\r\n")).split(' ').value(1).toInt(), f.status) << f.name;
        held.push_back(std::move(s));
    }
}

// A real HAProxy in front (TCP, PROXY protocol v2): the cap applies to each client behind it.
TEST(HostileBudgets, BehindHaproxyTheCapCountsEachClient)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    const QString haproxy = QStandardPaths::findExecutable(QStringLiteral("haproxy"), {"/usr/sbin", "/usr/bin"});
    if (haproxy.isEmpty())
        GTEST_SKIP() << "needs haproxy";
    ServerProcess server(QJsonObject{{"trusted_proxies", QJsonArray{"127.0.0.1"}},
                                     {"limits", QJsonObject{{"max_connections_per_address", 2}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    QTemporaryDir dir;
    QFile config(dir.filePath("haproxy.cfg"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
                                "frontend front\n  bind 127.0.0.1:%1\n  default_backend cloud\n"
                                "backend cloud\n  server one 127.0.0.1:%2 send-proxy-v2\n")
                     .arg(port)
                     .arg(server.port())
                     .toUtf8());
    config.close();
    QProcess proxy;
    proxy.setProcessChannelMode(QProcess::MergedChannels);
    proxy.start(haproxy, {"-db", "-f", config.fileName()});
    ASSERT_TRUE(proxy.waitForStarted());
    // The proxy's port is the server's for the clients.
    auto through = [&](const QString& source) {
        QSslSocket* s = new QSslSocket;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(server.caFile()));
        s->setSslConfiguration(tls);
        s->bind(QHostAddress(source));
        s->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port, QStringLiteral("localhost"));
        const bool ok = s->waitForEncrypted(3000);
        return std::make_pair(std::unique_ptr<QSslSocket>(s), ok);
    };
    ASSERT_TRUE(testutil::waitUntil([&] { return through("127.0.0.9").second; }, 5000)) << proxy.readAll().toStdString();
    testutil::spin(300); // that probe's place is free again
    std::vector<std::unique_ptr<QSslSocket>> held;
    struct Case {
        QString source;
        bool admitted;
    };
    for (const Case& c : {Case{"127.0.0.2", true}, Case{"127.0.0.2", true}, Case{"127.0.0.2", false},
                          Case{"127.0.0.3", true}, Case{"127.0.0.3", true}, Case{"127.0.0.4", true}}) {
        auto [socket, ok] = through(c.source);
        EXPECT_EQ(ok, c.admitted) << c.source.toStdString() << socket->errorString().toStdString();
        held.push_back(std::move(socket));
    }
    proxy.kill();
    proxy.waitForFinished();
}

// A flood of handshakes queued from 40 addresses: one from a 41st address starts within the
// next 41 started, not behind the whole crowd.
TEST(HostileBudgets, HandshakesTakeTheClientAddressesInTurn)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server(QJsonObject{{"limits", QJsonObject{{"handshakes_per_second", 20}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    const QByteArray hello = clientHello();
    ASSERT_GT(hello.size(), 5);
    QList<int> flood;
    for (int a = 0; a < 40; ++a) {
        QList<int> fds = openIdle(server.port(), 10, QStringLiteral("127.0.0.%1").arg(10 + a));
        ASSERT_EQ(fds.size(), 10);
        flood += fds;
    }
    for (int fd : std::as_const(flood))
        ASSERT_EQ(::send(fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL), hello.size());
    testutil::spin(500); // all queued
    auto started = [&] {
        int n = 0;
        for (int fd : std::as_const(flood))
            n += hasBytes(fd) ? 1 : 0;
        return n;
    };
    const int before = started();
    QList<int> newcomer = openIdle(server.port(), 1, QStringLiteral("127.0.0.60"));
    ASSERT_EQ(newcomer.size(), 1);
    ASSERT_EQ(::send(newcomer[0], hello.constData(), size_t(hello.size()), MSG_NOSIGNAL), hello.size());
    bool in = false;
    int after = 0;
    QElapsedTimer t;
    t.start();
    while (!in && t.elapsed() < 9000) {
        pollfd p{newcomer[0], POLLIN, 0};
        ::poll(&p, 1, 5);
        in = hasBytes(newcomer[0]);
        after = started() - before;
    }
    EXPECT_TRUE(in) << "the newcomer's handshake did not start";
    EXPECT_LE(after, 41) << "handshakes started from the crowd before the newcomer's";
    EXPECT_LT(before + after, 400);
    closeAll(flood);
    closeAll(newcomer);
}

// A connection that ignores its byte rate is not read past it (TCP slows the sender), while
// another connection is served meanwhile.
TEST(HostileBudgets, AConnectionOverItsByteRateIsNotRead)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    constexpr qint64 kRate = 64 * 1024;
    ServerProcess server(QJsonObject{{"limits", QJsonObject{{"bytes_per_second", double(kRate)},
                                                            {"max_message_bytes", double(kRate)},
                                                            {"requests_per_second", 100000},
                                                            {"burst", 100000}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    RawWire greedy(server), other(server);
    ASSERT_TRUE(greedy.open());
    ASSERT_TRUE(other.open());
    ASSERT_TRUE(greedy.trust());
    ASSERT_TRUE(other.trust());
    // 300 requests of 8 KiB, 2.4 MiB, written at once.
    constexpr int kFirst = 100;
    constexpr int kCount = 300;
    QByteArray all;
    for (int id = kFirst; id < kFirst + kCount; ++id)
        all += clientFrame(0x1, getRequest(id, 8000));
    const qint64 frameBytes = all.size() / kCount;
    QElapsedTimer t;
    t.start();
    greedy.writeBytes(all);
    auto greedyAnswered = [&] {
        greedy.closedWithin(0);
        int n = 0;
        for (int id = kFirst; id < kFirst + kCount; ++id)
            n += greedy.answered(id) ? 1 : 0;
        return n;
    };
    QList<int> whileReading; // the greedy one's answers when each of the other's came
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(other.request(getRequest(2000 + i), "\"id\":" + QByteArray::number(2000 + i))) << i;
        whileReading << greedyAnswered();
        testutil::spin(250);
    }
    const int answered = greedyAnswered();
    const double seconds = double(t.elapsed()) / 1000;
    EXPECT_LE(double(answered * frameBytes), double(kRate) * seconds + double(kRate) + double(frameBytes))
        << answered << " requests of " << frameBytes << " bytes in " << seconds << " s";
    EXPECT_GT(answered, 0);
    EXPECT_LT(whileReading.last(), kCount) << "the other connection waited for all of it";
    EXPECT_FALSE(greedy.closed());
}

// Bytes held in unfinished frames and messages: a client over its share is refused (1009); over
// the server's total the greediest holder is, not the newest small one.
TEST(HostileBudgets, UnfinishedFramesPastTheBufferBudgetAreRefused)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    constexpr qint64 KiB = 1024;
    ServerProcess server(QJsonObject{{"limits", QJsonObject{{"max_buffered_bytes_per_client", double(1024 * KiB)},
                                                            {"max_buffered_bytes", double(3 * 1024 * KiB)},
                                                            {"bytes_per_second", 1e9}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    auto unfinished = [](qint64 sent, qint64 announced) {
        return clientFrame(0x1, QByteArray(sent, ' '), announced);
    };
    const QByteArray lastFrame = clientFrame(0x1, getRequest(8, 400 * KiB));
    QByteArray fragments = clientFrame(0x1, QByteArray(256 * KiB, ' '), -1, true, false);
    for (int i = 0; i < 4; ++i)
        fragments += clientFrame(0x0, QByteArray(256 * KiB, ' '), -1, true, false);
    struct Step {
        const char* name;
        QString source;
        QByteArray bytes;
        bool refused;
    };
    const QList<Step> steps = {
        {"300 KiB of a 600 KiB frame", "127.0.0.2", unfinished(300 * KiB, 600 * KiB), false},
        {"800 KiB more of the same address", "127.0.0.2", unfinished(800 * KiB, 4096 * KiB), true},
        {"a message of 1.25 MiB never finished", "127.0.0.3", fragments, true},
        {"700 KiB", "127.0.0.4", unfinished(700 * KiB, 1000 * KiB), false},
        {"800 KiB", "127.0.0.5", unfinished(800 * KiB, 1000 * KiB), false},
        {"900 KiB, the greediest", "127.0.0.6", unfinished(900 * KiB, 1000 * KiB), true},
        {"200 KiB", "127.0.0.7", unfinished(200 * KiB, 400 * KiB), false},
        {"200 KiB, past the total", "127.0.0.8", lastFrame.left(200 * KiB), false},
    };
    std::vector<std::unique_ptr<RawWire>> wires;
    for (const Step& s : steps) {
        wires.push_back(std::make_unique<RawWire>(server, From{s.source}));
        ASSERT_TRUE(wires.back()->open()) << s.name;
        ASSERT_TRUE(wires.back()->trust()) << s.name;
        wires.back()->writeBytes(s.bytes);
        testutil::spin(400);
    }
    for (qsizetype i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        EXPECT_EQ(wires[size_t(i)]->closedWithin(steps[i].refused ? 3000 : 0), steps[i].refused);
        EXPECT_EQ(wires[size_t(i)]->closeCode(), steps[i].refused ? 1009 : 0);
    }
    EXPECT_EQ(server.log().count("over the buffer budget"), 3) << server.log().toStdString();
    // The newest small one finishes its frame and is served.
    RawWire& last = *wires.back();
    last.writeBytes(lastFrame.mid(200 * KiB));
    EXPECT_TRUE(testutil::waitUntil([&] { last.closedWithin(0); return last.answered(8); }, 10000))
        << server.log().toStdString() << [&] {
               std::string out;
               for (const ServerFrame& f : last.frames())
                   out += std::to_string(f.opcode) + ": " + f.payload.left(200).toStdString() + "\n";
               return out;
           }();
}

// A frame and a fragmented message have `frame_seconds` from their first byte: a stream whose
// writes end mid-frame is served for 4 × frame_seconds; a frame trickling in, a message never
// finished (however many fragments or pings come) are closed (1008).
TEST(HostileBudgets, DeadlinesRunFromEachFramesFirstByte)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server(QJsonObject{{"limits", QJsonObject{{"frame_seconds", 2}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    constexpr int kTickMs = 100;
    constexpr int kTicks = 80; // 8 s
    QList<QByteArray> requests;
    for (int tick = 0; tick < kTicks; ++tick)
        requests << clientFrame(0x1, getRequest(100 + tick, 2000));
    auto request = [&](int tick) { return requests[tick]; };
    struct Stream {
        const char* name;
        std::function<QByteArray(int tick)> bytes;
        bool cut;
    };
    const QList<Stream> streams = {
        {"frames whose writes end mid-frame", [&](int tick) {
             const QByteArray now = request(tick);
             return (tick > 0 ? request(tick - 1).mid(request(tick - 1).size() / 2) : QByteArray()) + now.left(now.size() / 2);
         }, false},
        {"a frame trickling in", [](int tick) {
             return tick == 0 ? clientFrame(0x1, QByteArray(1024, ' '), 100 * 1024) : QByteArray(" ");
         }, true},
        {"a message of fragments never finished", [](int tick) {
             return clientFrame(tick == 0 ? 0x1 : 0x0, QByteArray(100, ' '), -1, true, false);
         }, true},
        {"an unfinished message kept up with pings", [](int tick) {
             return tick == 0 ? clientFrame(0x1, QByteArray(100, ' '), -1, true, false) : clientFrame(0x9, "p");
         }, true},
    };
    std::vector<std::unique_ptr<RawWire>> wires;
    QList<int> closedAt;
    for (qsizetype i = 0; i < streams.size(); ++i) {
        wires.push_back(std::make_unique<RawWire>(server));
        ASSERT_TRUE(wires.back()->open());
        ASSERT_TRUE(wires.back()->trust());
        closedAt << -1;
    }
    for (int tick = 0; tick < kTicks; ++tick) {
        for (qsizetype i = 0; i < streams.size(); ++i)
            if (closedAt[i] < 0)
                wires[size_t(i)]->writeBytes(streams[i].bytes(tick));
        testutil::spin(kTickMs);
        for (qsizetype i = 0; i < streams.size(); ++i)
            if (closedAt[i] < 0 && wires[size_t(i)]->closedWithin(0))
                closedAt[i] = tick;
    }
    for (qsizetype i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE(streams[i].name);
        RawWire& w = *wires[size_t(i)];
        if (streams[i].cut) {
            EXPECT_GE(closedAt[i], 0);
            EXPECT_LE(closedAt[i], 40) << "closed only after " << closedAt[i] << " ticks";
            EXPECT_EQ(w.closeCode(), 1008);
        } else {
            EXPECT_EQ(closedAt[i], -1);
            EXPECT_TRUE(testutil::waitUntil([&] { w.closedWithin(0); return w.answered(100 + kTicks - 2); }, 5000));
            int answered = 0;
            for (int tick = 0; tick < kTicks - 1; ++tick)
                answered += w.answered(100 + tick) ? 1 : 0;
            EXPECT_EQ(answered, kTicks - 1);
        }
    }
}

// Handshakes waiting their turn have a share for each client address (past it, its newest
// connections are dropped at once) and a budget for all (past it, the newest of the address with
// the most waiting are, so every address keeps a place).
TEST(HostileBudgets, WaitingHandshakesHaveAShareAndABudget)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    struct Case {
        const char* name;
        int perAddress;
        int total;
        int addresses; // 10 connections from each
        int waiting;   // at most this many are kept waiting
    };
    const QList<Case> cases = {
        {"past one address's share", 10, 4096, 3, 30},
        {"past the budget of all", 64, 16, 4, 16},
    };
    const QByteArray hello = clientHello();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server(QJsonObject{{"limits", QJsonObject{{"handshakes_per_second", 1},
                                                                {"max_handshakes_waiting_per_address", c.perAddress},
                                                                {"max_handshakes_waiting", c.total}}}});
        ASSERT_TRUE(server.start()) << server.log().toStdString();
        QList<int> crowd;
        for (int a = 0; a < c.addresses; ++a)
            crowd += openIdle(server.port(), 10 + (c.perAddress < 64 ? 10 : 0), QStringLiteral("127.0.0.%1").arg(70 + a));
        for (int fd : std::as_const(crowd))
            ASSERT_EQ(::send(fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL), hello.size());
        testutil::spin(1000);
        int dropped = 0;
        for (int fd : std::as_const(crowd)) {
            char b = 0;
            dropped += ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ? 1 : 0;
        }
        // Started: the burst of one and a second's worth, at most 2.
        EXPECT_GE(dropped, crowd.size() - c.waiting - 2) << dropped << " of " << crowd.size();
        EXPECT_LE(dropped, crowd.size() - c.waiting + 2) << dropped << " of " << crowd.size();
        const int each = int(crowd.size()) / c.addresses;
        for (int a = 0; a < c.addresses; ++a) {
            int kept = 0;
            for (int fd : crowd.mid(a * each, each)) {
                char b = 0;
                kept += ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ? 0 : 1;
            }
            EXPECT_GE(kept, c.waiting / c.addresses - 2) << "address " << a;
        }
        closeAll(crowd);
    }
}
