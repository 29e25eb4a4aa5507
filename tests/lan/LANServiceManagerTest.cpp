/*
 * Exercises LANServiceManager against a scripted DNS-SD backend: tests report states on its
 * registration and browser objects and feed it browse changes, then check what the manager
 * advertises, which peers it publishes, what it logs and when it retries. The manager reports
 * advertising or browsing only after the backend says ready, and some reactions land on later
 * event loop turns, so tests poll with waitUntil or spin the loop before asserting. Every log line
 * is captured into the fixture's list, which is how tests observe retries, cancellations and
 * shortened names. SetUp shortens the retry and refresh delays so timers fire well inside the
 * polling limits.
 */
#include "FakeDnsSd.h"
#include "lan/LANServiceManager.h"
#include "model/AppVersion.h"
#include "platform/log/Log.h"
#include "support/TestUtil.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using testutil::spin;
using testutil::waitUntil;

namespace {

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Captures every log line. The lambda holds this, so TearDown must remove the sink before
        // the fixture goes away.
        setLogSink([this](const QString& l) { log << l; });
        // Tests that need other values change options before make(), since options are handed to
        // the constructor.
        options.listenAddress = QHostAddress::LocalHost;
        options.retryDelayMs = 50;
        options.refreshDelayMs = 30;
    }
    void TearDown() override
    {
        // The explicit reset matters: members are destroyed in reverse order, so log would be
        // destroyed before manager, and anything the manager logs while shutting down would reach
        // a destroyed list.
        manager.reset();
        spin(1);
        setLogSink({});
    }

    LANServiceManager& make()
    {
        manager = std::make_unique<LANServiceManager>(&backend, options);
        return *manager;
    }

    // Starts and brings both sides to ready.
    LANServiceManager& started(const QString& id = "u1")
    {
        LANServiceManager& m = make();
        m.start(id, "Ann");
        backend.lastRegistration()->report(dnssd::State::ready);
        backend.lastBrowser()->report(dnssd::State::ready);
        EXPECT_TRUE(waitUntil([&] { return m.isAdvertising() && m.isBrowsing(); }));
        // Clearing the log means later assertions see only lines written after both sides became
        // ready.
        log.clear();
        return m;
    }

    bool logged(const QString& line) const { return log.contains(line); }
    bool waitLogged(const QString& line)
    {
        // Allows up to 2000 ms, well above the 50 ms retry and 30 ms refresh delays.
        return waitUntil([&] { return logged(line); }, 2000);
    }

    FakeDnsSd backend;
    LANServiceManager::Options options;
    std::unique_ptr<LANServiceManager> manager;
    QStringList log;
};

TEST_F(ServiceManagerTest, StartAdvertisesTheServiceAndBrowses)
{
    LANServiceManager& m = make();
    m.start("u1", "Ann");
    FakeRegistration* reg = backend.lastRegistration();
    ASSERT_TRUE(reg);
    EXPECT_TRUE(reg->started);
    // The advertised name is "talvek-" followed by the user id.
    EXPECT_EQ(reg->info.name, "talvek-u1");
    EXPECT_EQ(reg->info.type, "_talvek._tcp");
    EXPECT_TRUE(reg->info.domain.isEmpty());
    // The listener is opened before registration, so the registration already carries its real
    // port.
    EXPECT_NE(reg->info.port, 0);
    // The version is the build's.
    EXPECT_EQ(reg->info.txt,
              (dnssd::TxtRecord{{"userId", "u1"}, {"userName", "Ann"}, {"version", applicationVersion().toUtf8()}}));
    EXPECT_FALSE(applicationVersion().isEmpty());
    ASSERT_TRUE(backend.lastBrowser());
    EXPECT_EQ(backend.lastBrowser()->type, "_talvek._tcp");
    EXPECT_EQ(m.currentUserId(), "u1");
    EXPECT_EQ(m.currentUserName(), "Ann");
    // Nothing is visible before the reports.
    EXPECT_FALSE(m.isAdvertising());
    // listenerPort stays empty until the registration reports ready, although the port is already
    // chosen.
    EXPECT_FALSE(m.listenerPort());

    reg->report(dnssd::State::ready);
    backend.lastBrowser()->report(dnssd::State::ready);
    ASSERT_TRUE(waitUntil([&] { return m.isAdvertising() && m.isBrowsing(); }));
    EXPECT_EQ(m.listenerPort(), reg->info.port);
    EXPECT_TRUE(logged("LANServiceManager: Listening on port " + QString::number(reg->info.port)));
    EXPECT_TRUE(logged("LANServiceManager: Browser ready"));

    // Once advertising, a second start changes nothing.
    m.start("u2", "Bob");
    EXPECT_TRUE(logged("LANServiceManager: Already started"));
    EXPECT_EQ(m.currentUserId(), "u1");
    // The second start creates no second registration or browser.
    EXPECT_EQ(backend.registrations.size(), 1);
    EXPECT_EQ(backend.browsers.size(), 1);
}

TEST_F(ServiceManagerTest, ASecondStartBeforeReadyReplacesAndCancelsTheFirst)
{
    LANServiceManager& m = make();
    m.start("u1", "Ann");
    // A second start before either side is ready replaces both objects and cancels the first pair;
    // the new registration carries the new user name.
    m.start("u1", "Ann B");
    ASSERT_EQ(backend.registrations.size(), 2);
    ASSERT_EQ(backend.browsers.size(), 2);
    EXPECT_TRUE(backend.registrations[0]->cancelled);
    EXPECT_TRUE(backend.browsers[0]->cancelled);
    EXPECT_EQ(backend.registrations[1]->info.txt[1].second, "Ann B");
    // The cancellation of the first listener is logged, possibly on a later loop turn, so the test
    // waits for it.
    ASSERT_TRUE(waitLogged("LANServiceManager: Listener cancelled"));
    backend.registrations[1]->report(dnssd::State::ready);
    ASSERT_TRUE(waitUntil([&] { return m.isAdvertising(); }));
}

TEST_F(ServiceManagerTest, ListenerStatesAndRetry)
{
    LANServiceManager& m = started();
    FakeRegistration* first = backend.lastRegistration();
    // Waiting is logged with its message and code, but it does not end advertising that was
    // already ready.
    first->report(dnssd::State::waiting, {-1, "Daemon not running"});
    ASSERT_TRUE(waitLogged("LANServiceManager: Listener waiting - Daemon not running (-1)"));
    EXPECT_TRUE(m.isAdvertising());

    // Failure clears advertising and the port, then a new registration with the same name appears
    // after retryDelayMs.
    first->report(dnssd::State::failed, {-15, "Local name collision"});
    ASSERT_TRUE(waitLogged("LANServiceManager: Listener failed - Local name collision (-15)"));
    EXPECT_FALSE(m.isAdvertising());
    EXPECT_FALSE(m.listenerPort());
    // A new listener takes the failed one's place after the delay.
    ASSERT_TRUE(waitUntil([&] { return backend.registrations.size() == 2; }));
    EXPECT_EQ(backend.lastRegistration()->info.name, "talvek-u1");
    backend.lastRegistration()->report(dnssd::State::ready);
    ASSERT_TRUE(waitUntil([&] { return m.isAdvertising(); }));

    // Failing again retries again.
    backend.lastRegistration()->report(dnssd::State::failed, {-1, "x"});
    ASSERT_TRUE(waitUntil([&] { return backend.registrations.size() == 3; }));
}

// Without a discovery daemon both sides wait for it: that is the reason given, logged once.
TEST_F(ServiceManagerTest, AMissingDiscoveryServiceIsTheReasonLoggedOnce)
{
    LANServiceManager& m = make();
    QList<bool> changes;
    QObject::connect(&m, &LANServiceManager::discoveryServiceDownChanged, [&](bool down) { changes << down; });
    m.start("u1", "Ann");
    // The third field marks the error as the discovery service being down. The later error without
    // it clears the flag.
    const dnssd::Error down{-26, "Daemon not running", true};
    backend.lastRegistration()->report(dnssd::State::waiting, down);
    backend.lastBrowser()->report(dnssd::State::waiting, down);
    // Two listener reports and one browser report with the same error: each listener report is
    // logged, but the outage message and discoveryServiceDownChanged come only once.
    backend.lastRegistration()->report(dnssd::State::waiting, down);
    ASSERT_TRUE(waitUntil([&] { return log.count("LANServiceManager: Listener waiting - Daemon not running (-26)") == 2; }));
    spin(20);
    EXPECT_TRUE(m.isDiscoveryServiceDown());
    EXPECT_FALSE(m.isAdvertising());
    EXPECT_EQ(log.count("LANServiceManager: The local discovery service is not running"), 1);
    EXPECT_EQ(changes, QList<bool>{true});

    // Another reason to wait is not this one; the daemon back, it is gone.
    backend.lastRegistration()->report(dnssd::State::waiting, {-4, "Bad state"});
    ASSERT_TRUE(waitUntil([&] { return !m.isDiscoveryServiceDown(); }));
    backend.lastRegistration()->report(dnssd::State::waiting, down);
    ASSERT_TRUE(waitUntil([&] { return m.isDiscoveryServiceDown(); }));
    backend.lastRegistration()->report(dnssd::State::ready);
    ASSERT_TRUE(waitUntil([&] { return m.isAdvertising(); }));
    EXPECT_FALSE(m.isDiscoveryServiceDown());
    EXPECT_EQ(log.count("LANServiceManager: The local discovery service is not running"), 2) << "once per outage";

    // Stopped, there is nothing to explain.
    backend.lastBrowser()->report(dnssd::State::waiting, down);
    ASSERT_TRUE(waitUntil([&] { return m.isDiscoveryServiceDown(); }));
    m.stop();
    // stop clears the flag at once; it is checked without waiting.
    EXPECT_FALSE(m.isDiscoveryServiceDown());
}

TEST_F(ServiceManagerTest, StopInsideTheRetryDelayKeepsTheListenerDownButNotTheBrowser)
{
    // A longer retry delay so that stop falls inside it.
    options.retryDelayMs = 100;
    LANServiceManager& m = started();
    backend.lastRegistration()->report(dnssd::State::failed, {-1, "x"});
    backend.lastBrowser()->report(dnssd::State::failed, {-2, "y"});
    ASSERT_TRUE(waitLogged("LANServiceManager: Browser failed - y (-2)"));
    EXPECT_FALSE(m.isBrowsing());
    m.stop();
    spin(300);
    // No listener retry was made after stop, yet a second browser was created and started once the
    // browser's delay ran out.
    EXPECT_EQ(backend.registrations.size(), 1);
    EXPECT_EQ(backend.browsers.size(), 2);
    EXPECT_TRUE(backend.lastBrowser()->started);
}

TEST_F(ServiceManagerTest, StopClearsEverythingAtOnce)
{
    LANServiceManager& m = started();
    // The "talvek-" prefix is stripped, so this sighting becomes peer "u2".
    backend.lastBrowser()->changes({added(sighting("talvek-u2"))});
    ASSERT_TRUE(waitUntil([&] { return m.discoveredPeers().size() == 1; }));
    FakeRegistration* reg = backend.lastRegistration();
    FakeBrowser* browser = backend.lastBrowser();
    m.stop();
    // stop clears all state synchronously, before the cancellation logs arrive.
    EXPECT_FALSE(m.isAdvertising());
    EXPECT_FALSE(m.isBrowsing());
    EXPECT_FALSE(m.listenerPort());
    EXPECT_TRUE(m.discoveredPeers().isEmpty());
    EXPECT_FALSE(m.currentUserId());
    EXPECT_FALSE(m.currentUserName());
    EXPECT_TRUE(reg->cancelled);
    EXPECT_TRUE(browser->cancelled);
    ASSERT_TRUE(waitLogged("LANServiceManager: Listener cancelled"));
    ASSERT_TRUE(waitLogged("LANServiceManager: Browser cancelled"));
    EXPECT_FALSE(m.isAdvertising());
    // refresh after stop does nothing at all.
    log.clear();
    m.refresh();
    spin(100);
    // refresh after stop creates no browser and writes no log line.
    EXPECT_EQ(backend.browsers.size(), 1);
    EXPECT_TRUE(log.isEmpty());
}

TEST_F(ServiceManagerTest, RefreshForgetsPeersAndBrowsesAgainLater)
{
    // Before any start, refresh also creates no browser.
    make().refresh();
    spin(100);
    EXPECT_TRUE(backend.browsers.isEmpty());

    LANServiceManager& m = started();
    FakeBrowser* old = backend.lastBrowser();
    old->changes({added(sighting("talvek-u2"))});
    ASSERT_TRUE(waitUntil([&] { return m.discoveredPeers().size() == 1; }));
    // The registration count is kept so the test can show that refresh leaves advertising
    // untouched.
    const auto regs = backend.registrations.size();
    // refresh clears peers and cancels the browser at once; the new browser only comes after
    // refreshDelayMs.
    m.refresh();
    EXPECT_TRUE(m.discoveredPeers().isEmpty());
    EXPECT_FALSE(m.isBrowsing());
    EXPECT_TRUE(old->cancelled);
    // A report the old browser had already queued is not taken.
    old->changes({added(sighting("talvek-u3"))});
    ASSERT_TRUE(waitUntil([&] { return backend.browsers.size() == 2; }));
    EXPECT_TRUE(m.discoveredPeers().isEmpty());
    backend.lastBrowser()->report(dnssd::State::ready);
    backend.lastBrowser()->changes({added(sighting("talvek-u2"))});
    ASSERT_TRUE(waitUntil([&] { return m.discoveredPeers().contains("u2"); }));
    EXPECT_TRUE(m.isBrowsing());
    EXPECT_EQ(backend.registrations.size(), regs);
    EXPECT_TRUE(m.isAdvertising());
}

TEST_F(ServiceManagerTest, FoundServicesBecomePeers)
{
    LANServiceManager& m = started();
    QList<LANPeerMap> published;
    QObject::connect(&m, &LANServiceManager::discoveredPeersChanged, [&](const LANPeerMap& p) { published << p; });
    FakeBrowser* b = backend.lastBrowser();
    // Five sightings give four peers. u2 has version 3.1; talvek-u1 is the own service and is
    // skipped; talvek-u1x is a peer because only the exact own name matches; plain-name lacks the
    // prefix and keeps its full name as id; u4 has an empty version value.
    b->changes({added(sighting("talvek-u2", QByteArray("3.1"))), added(sighting("talvek-u1")),
                added(sighting("talvek-u1x")), added(sighting("plain-name", std::nullopt)),
                added(sighting("talvek-u4", QByteArray()))});
    ASSERT_TRUE(waitUntil([&] { return m.discoveredPeers().size() == 4; }));
    const LANPeerMap& p = m.discoveredPeers();
    EXPECT_FALSE(p.contains("u1"));
    ASSERT_TRUE(p.contains("u2"));
    EXPECT_EQ(p["u2"].id, "u2");
    EXPECT_EQ(p["u2"].serviceName, "talvek-u2");
    EXPECT_EQ(p["u2"].appVersion, "3.1");
    EXPECT_FALSE(p["u2"].isConnected);
    // The endpoint is the service itself, not an address: name, type and domain, then % and the
    // interface.
    EXPECT_EQ(p["u2"].endpoint.description(), "talvek-u2._talvek._tcp.local.%eth1");
    EXPECT_TRUE(p.contains("u1x"));
    ASSERT_TRUE(p.contains("plain-name"));
    EXPECT_EQ(p["plain-name"].serviceName, "plain-name");
    EXPECT_EQ(p["plain-name"].appVersion, "1.0"); // no TXT record at all
    // A TXT record with userId but no version key also falls back to "1.0", unlike u4, whose empty
    // value is kept as is.
    auto noVersion = sighting("talvek-u5");
    noVersion.txt = dnssd::TxtRecord{{"userId", "u5"}};
    b->changes({added(noVersion)});
    ASSERT_TRUE(waitUntil([&] { return m.discoveredPeers().contains("u5"); }));
    EXPECT_EQ(m.discoveredPeers()["u5"].appVersion, "1.0");
    EXPECT_EQ(m.discoveredPeers()["u4"].appVersion, ""); // present but empty
    EXPECT_TRUE(logged("LANServiceManager: Discovered peer u2"));
    EXPECT_FALSE(logged("LANServiceManager: Discovered peer u1"));
    // The last published map equals the current one, so listeners end in the same state.
    EXPECT_EQ(published.last(), m.discoveredPeers());

    // A changed result replaces the record and logs again.
    log.clear();
    const QDateTime before = m.discoveredPeers()["u2"].lastSeen;
    // Spinning a little first makes the replaced record's lastSeen strictly later.
    spin(5);
    b->changes({changed(sighting("talvek-u2", QByteArray("3.2")))});
    ASSERT_TRUE(waitLogged("LANServiceManager: Discovered peer u2"));
    EXPECT_EQ(m.discoveredPeers()["u2"].appVersion, "3.2");
    EXPECT_GT(m.discoveredPeers()["u2"].lastSeen, before);

    // Removals log also for the own service and for services never stored.
    b->changes({removed(sighting("talvek-u2")), removed(sighting("talvek-u1")), removed(sighting("talvek-zz"))});
    ASSERT_TRUE(waitLogged("LANServiceManager: Peer removed zz"));
    EXPECT_TRUE(logged("LANServiceManager: Peer removed u2"));
    EXPECT_TRUE(logged("LANServiceManager: Peer removed u1"));
    EXPECT_FALSE(m.discoveredPeers().contains("u2"));
    // Removing u2 from the five peers u2, u1x, plain-name, u4 and u5 leaves four; the removals of
    // u1 and zz only log.
    EXPECT_EQ(m.discoveredPeers().size(), 4);
}

TEST_F(ServiceManagerTest, OwnServiceIsNeverAPeerAlsoWhenRenamed)
{
    LANServiceManager& m = make();
    m.start("u1", "Ann");
    // The registration becomes ready under another name; from then on the manager must also treat
    // that name as its own.
    backend.lastRegistration()->becomeReadyAs("talvek-u1 #2");
    backend.lastBrowser()->report(dnssd::State::ready);
    ASSERT_TRUE(waitUntil([&] { return m.isAdvertising(); }));
    auto own = sighting("talvek-u9");
    own.isOwn = true;
    backend.lastBrowser()->changes({added(sighting("talvek-u1 #2")), added(own), added(sighting("talvek-u1 #3"))});
    ASSERT_TRUE(waitUntil([&] { return !m.discoveredPeers().isEmpty(); }));
    spin(20);
    // Only u1 #3 remains: the renamed own service and the sighting flagged isOwn are both skipped,
    // while a different suffix is a different service.
    EXPECT_EQ(m.discoveredPeers().keys(), QStringList{"u1 #3"});
}

TEST_F(ServiceManagerTest, OneServiceSeenSeveralTimesIsOnePeerUntilItsLastSightingGoes)
{
    LANServiceManager& m = started();
    FakeBrowser* b = backend.lastBrowser();
    // Three sightings of one service name that differ in the third argument or in protocol;
    // together they form one peer, and discovery is logged once.
    const auto v4 = sighting("talvek-u2", QByteArray("2.0"), 1, dnssd::Protocol::ipv4);
    const auto v6 = sighting("talvek-u2", QByteArray("2.0"), 1, dnssd::Protocol::ipv6);
    const auto wifi = sighting("talvek-u2", QByteArray("2.0"), 2, dnssd::Protocol::ipv4);
    b->changes({added(v4), added(v6), added(wifi)});
    ASSERT_TRUE(waitUntil([&] { return m.discoveredPeers().contains("u2"); }));
    spin(20);
    EXPECT_EQ(log.count("LANServiceManager: Discovered peer u2"), 1);
    // Removing two of the three sightings keeps the peer; only the last removal drops it and logs
    // once.
    b->changes({removed(v4), removed(wifi)});
    spin(50);
    EXPECT_TRUE(m.discoveredPeers().contains("u2"));
    EXPECT_FALSE(logged("LANServiceManager: Peer removed u2"));
    b->changes({removed(v6)});
    ASSERT_TRUE(waitLogged("LANServiceManager: Peer removed u2"));
    EXPECT_FALSE(m.discoveredPeers().contains("u2"));
}

TEST_F(ServiceManagerTest, BrowserStates)
{
    LANServiceManager& m = started();
    backend.lastBrowser()->report(dnssd::State::waiting, {-1, "Daemon not running"});
    ASSERT_TRUE(waitLogged("LANServiceManager: Browser waiting - Daemon not running (-1)"));
    backend.lastBrowser()->report(dnssd::State::failed, {-3, "Bad state"});
    ASSERT_TRUE(waitLogged("LANServiceManager: Browser failed - Bad state (-3)"));
    EXPECT_FALSE(m.isBrowsing());
    // A failed browser is replaced after the retry delay by a new browser that is started.
    ASSERT_TRUE(waitUntil([&] { return backend.browsers.size() == 2 && backend.lastBrowser()->started; }));
    backend.lastBrowser()->report(dnssd::State::ready);
    ASSERT_TRUE(waitUntil([&] { return m.isBrowsing(); }));
}

TEST_F(ServiceManagerTest, AcceptedConnectionsGoToTheHandlerWithAPlaceholderPeer)
{
    LANServiceManager& m = started();
    QTcpSocket* taken = nullptr;
    LANPeer placeholder;
    // The handler gets the accepted socket with no parent, so the test takes ownership through
    // unique_ptr.
    m.onConnectionAccepted = [&](QTcpSocket* s, const LANPeer& p) {
        taken = s;
        placeholder = p;
    };
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, *m.listenerPort());
    ASSERT_TRUE(waitUntil([&] { return taken != nullptr; }));
    std::unique_ptr<QTcpSocket> owned(taken);
    EXPECT_EQ(taken->parent(), nullptr);
    EXPECT_EQ(placeholder.id, "unknown");
    EXPECT_EQ(placeholder.userId, "unknown");
    EXPECT_EQ(placeholder.serviceName, "unknown");
    // The placeholder's ids and service name are "unknown", its version is the manager's own, and
    // its endpoint is the client's address and port.
    EXPECT_EQ(placeholder.appVersion, LANServiceManager::appVersion());
    EXPECT_FALSE(placeholder.isConnected);
    EXPECT_EQ(placeholder.endpoint.host(), QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(placeholder.endpoint.port(), client.localPort());
    EXPECT_TRUE(logged("LANServiceManager: New connection from 127.0.0.1:" + QString::number(client.localPort())));
    // The socket is live: bytes sent arrive.
    client.write("abc");
    ASSERT_TRUE(waitUntil([&] { return taken->bytesAvailable() == 3; }));

    // Without a receiver the connection is closed.
    m.onConnectionAccepted = nullptr;
    QTcpSocket other;
    other.connectToHost(QHostAddress::LocalHost, *m.listenerPort());
    // With no handler set, the accepted socket is closed, so the client falls back to
    // UnconnectedState.
    ASSERT_TRUE(waitUntil([&] { return other.state() == QAbstractSocket::UnconnectedState; }));
}

TEST_F(ServiceManagerTest, AListenerThatCannotOpenIsLoggedAndBrowsingStillStarts)
{
    QTcpServer occupied;
    ASSERT_TRUE(occupied.listen(QHostAddress::LocalHost));
    // Pointing the listener at a port already in use makes listening fail.
    options.listenPort = occupied.serverPort();
    LANServiceManager& m = make();
    m.start("u1", "Ann");
    // The failure is the only log line; no registration is made, but the browser still is.
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].startsWith("LANServiceManager: Failed to create listener - ")) << log[0].toStdString();
    EXPECT_TRUE(backend.registrations.isEmpty());
    ASSERT_EQ(backend.browsers.size(), 1);
    EXPECT_FALSE(m.isAdvertising());
    // Not refused later: the next start tries again.
    occupied.close();
    m.start("u1", "Ann");
    // With the port free again, start tries the listener again and this time registers.
    EXPECT_EQ(backend.registrations.size(), 1);
}

TEST_F(ServiceManagerTest, NamesAndTxtValuesAreShortenedToFitDnsSd)
{
    LANServiceManager& m = make();
    const QString longId = QString(50, 'a') + QString::fromUtf8("ééééé"); // 7 + 50 + 10 bytes
    const QString longName = QString::fromUtf8("ü").repeated(200);
    m.start(longId, longName);
    FakeRegistration* reg = backend.lastRegistration();
    ASSERT_TRUE(reg);
    // Only whole characters are cut: 7 prefix bytes plus 50 a's make 57, and three two-byte é
    // bring it to 63; a fourth é would make 65, past the limit.
    EXPECT_EQ(reg->info.name, "talvek-" + QString(50, 'a') + QString::fromUtf8("ééé"));
    EXPECT_LE(reg->info.name.toUtf8().size(), 63);
    EXPECT_TRUE(logged("LANServiceManager: Service name shortened to fit DNS-SD - " + reg->info.name));
    const QByteArray userName = reg->info.txt[1].second;
    // 200 ü are 400 bytes. "userName=" takes 9, and 123 two-byte ü take 246, for 255 in all, the
    // DNS-SD limit for one TXT entry; a 124th ü would make 257.
    EXPECT_EQ(QString::fromUtf8(userName), QString::fromUtf8("ü").repeated(123)); // 9 + 246 bytes
    EXPECT_TRUE(logged("LANServiceManager: TXT value \"userName\" shortened to fit DNS-SD"));
    // The user id is kept whole: "userId=" plus 60 bytes stays far below 255.
    EXPECT_EQ(reg->info.txt[0].second, longId.toUtf8());

    // Its own shortened service is still recognised as its own.
    reg->report(dnssd::State::ready);
    // The shortened name is the one compared against sightings, so the own service still produces
    // no peer.
    backend.lastBrowser()->changes({added(sighting(reg->info.name))});
    spin(50);
    EXPECT_TRUE(m.discoveredPeers().isEmpty());
}

} // namespace
