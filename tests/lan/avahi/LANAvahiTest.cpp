// Advertising and browsing through a real avahi-daemon. Runs only inside
// tests/support/with-avahi (or with-avahi-pair), which give it a private network.
#include "lan/LANServiceManager.h"
#include "platform/dnssd/AvahiBackend.h"
#include "platform/log/Log.h"
#include "support/TestUtil.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/types.h>

using testutil::spin;
using testutil::waitUntil;

namespace {

// Default limit in milliseconds for every wait on the daemon or the peer process. The waits that
// include a resolve timeout or a daemon restart pass 30000 instead.
constexpr int kWait = 15000;

// A second instance in its own process, on this host or, with a prefix, on the other.
class PeerProcess {
public:
    // The first entry of the command becomes the program and the rest its arguments. With no
    // prefix, the peer binary runs directly. With a prefix, prefix[0] runs and gets the peer
    // binary, id, name and version after its own arguments. The constructor returns only once the
    // peer prints HELLO or kWait runs out. A missing HELLO fails the test without stopping it.
    PeerProcess(const QString& id, const QString& name, const QString& version, const QStringList& prefix = {})
    {
        QStringList cmd = prefix;
        cmd << QStringLiteral(LAN_AVAHI_PEER) << id << name << version;
        // Only complete lines are taken. A partial line stays in the process buffer until a later
        // readyRead completes it, and chopped(1) drops its newline.
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_process.canReadLine())
                m_lines << QString::fromUtf8(m_process.readLine()).chopped(1);
        });
        // The peer's stderr goes straight to the test's stderr, so only stdout is parsed into
        // m_lines.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(cmd.takeFirst(), cmd);
        EXPECT_TRUE(waitFor("HELLO"));
    }
    // Asks the peer to quit through its command channel first. It is killed only if it has not
    // exited after 3 s.
    ~PeerProcess()
    {
        send("quit");
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    void send(const QByteArray& cmd) { m_process.write(cmd + '\n'); }
    // Matches a whole line exactly; a line that only begins with the text does not count.
    bool waitFor(const QString& line, int ms = kWait)
    {
        return waitUntil([&] { return m_lines.contains(line); }, ms);
    }
    // The last line starting with prefix, without it.
    QString last(const QString& prefix) const
    {
        // Walks backwards, so the newest matching line wins. With no match the result is a null
        // QString, which waitForPrefix tells apart from a line equal to the prefix alone. For
        // example, "ADVERTISING 5353" gives "5353" for the prefix "ADVERTISING ".
        for (auto it = m_lines.crbegin(); it != m_lines.crend(); ++it) {
            if (it->startsWith(prefix))
                return it->mid(prefix.size());
        }
        return {};
    }
    bool waitForPrefix(const QString& prefix, int ms = kWait)
    {
        return waitUntil([&] { return !last(prefix).isNull(); }, ms);
    }
    QStringList lines() const { return m_lines; }
    void clear() { m_lines.clear(); }

private:
    QProcess m_process;
    QStringList m_lines;
};

// Every sighting of services of our type, as the raw browser reports them.
struct RawBrowse {
    explicit RawBrowse(AvahiBackend* backend) : browser(backend->createBrowser(LANServiceManager::serviceType))
    {
        QObject::connect(browser.get(), &dnssd::Browser::resultsChanged, [this](const QList<dnssd::BrowseChange>& c) {
            for (const auto& change : c) {
                // Each change first drops any earlier entry for the same sighting, so an update
                // replaces its entry rather than adding a duplicate. A removal only drops it.
                seen.removeIf([&](const dnssd::ServiceResult& r) { return r.sameSighting(change.result); });
                if (change.kind != dnssd::BrowseChange::Kind::removed)
                    seen.append(change.result);
            }
        });
        browser->start();
    }
    const dnssd::ServiceResult* find(const QString& name) const
    {
        for (const auto& r : seen) {
            // Requires a TXT record, so a name that has been browsed but not yet resolved is not
            // returned.
            if (r.name == name && r.txt)
                return &r;
        }
        return nullptr;
    }
    std::unique_ptr<dnssd::Browser> browser;
    QList<dnssd::ServiceResult> seen;
};

class AvahiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The daemon PID variable is set by the wrapper scripts. Without it there is no private
        // daemon, so the test stops here.
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("WITH_AVAHI_DAEMON_PID")) << "run inside tests/support/with-avahi";
        // Every log line is kept in log for waitLogged and the exact counts below, and is also
        // echoed to stderr.
        setLogSink([this](const QString& l) {
            log << l;
            std::fprintf(stderr, "%s\n", qPrintable(l));
        });
        QCoreApplication::setApplicationVersion("4.2");
    }
    void TearDown() override
    {
        // Runs the event loop for 10 ms so queued callbacks still log into this fixture before the
        // sink is removed.
        spin(10);
        setLogSink({});
    }
    bool waitLogged(const QString& line, int ms = kWait)
    {
        return waitUntil([&] { return log.contains(line); }, ms);
    }
    QStringList log;
};

TEST_F(AvahiTest, TwoProcessesAdvertiseAndDiscoverEachOther)
{
    AvahiBackend backend;
    LANServiceManager alice(&backend);
    alice.start("alice", "Alice");
    ASSERT_TRUE(waitUntil([&] { return alice.isAdvertising() && alice.isBrowsing(); }, kWait));
    // The logged port must match the one the manager reports, which the raw browse check compares
    // later.
    ASSERT_TRUE(waitLogged("LANServiceManager: Listening on port " + QString::number(*alice.listenerPort())));

    PeerProcess bob("bob", "Bob Builder", "7.1");
    bob.send("start");
    ASSERT_TRUE(bob.waitForPrefix("ADVERTISING "));
    // The peer reports its listener port on the ADVERTISING line. That port is compared with the
    // resolved record below.
    const quint16 bobPort = bob.last("ADVERTISING ").toUShort();
    ASSERT_TRUE(waitUntil([&] { return alice.discoveredPeers().contains("bob"); }, kWait));
    const LANPeer p = alice.discoveredPeers()["bob"];
    EXPECT_EQ(p.serviceName, "talvek-bob");
    EXPECT_EQ(p.appVersion, "7.1");
    EXPECT_TRUE(p.endpoint.isService());
    // Alice's own advertisement is browsed too, but it must not appear among her peers.
    EXPECT_FALSE(alice.discoveredPeers().contains("alice"));
    ASSERT_TRUE(bob.waitFor("PEERS alice"));

    // The advertised record as any DNS-SD browser sees it.
    RawBrowse raw(&backend);
    // The raw browser reports every instance of the type, including Alice's own, and waits until
    // both are resolved.
    ASSERT_TRUE(waitUntil([&] { return raw.find("talvek-bob") && raw.find("talvek-alice"); }, kWait));
    const dnssd::ServiceResult* r = raw.find("talvek-bob");
    EXPECT_EQ(r->port, bobPort);
    ASSERT_TRUE(r->txt);
    QList<QByteArray> keys;
    for (const auto& kv : *r->txt)
        keys << kv.first;
    // The TXT record carries exactly these three keys, compared as a set so their order does not
    // matter.
    EXPECT_EQ(QSet<QByteArray>(keys.begin(), keys.end()), (QSet<QByteArray>{"userId", "userName", "version"}));
    EXPECT_EQ(r->txtValue("userId"), "bob");
    EXPECT_EQ(r->txtValue("userName"), "Bob Builder");
    EXPECT_EQ(r->txtValue("version"), "7.1");
    EXPECT_EQ(raw.find("talvek-alice")->port, *alice.listenerPort());
    EXPECT_TRUE(raw.find("talvek-alice")->isOwn);

    // The listener accepts connections on the advertised port.
    QTcpSocket client;
    // Connecting to the resolved address and port must reach Bob's listener, which announces each
    // accept on an ACCEPTED line.
    client.connectToHost(r->address, r->port);
    ASSERT_TRUE(bob.waitForPrefix("ACCEPTED "));

    // A removal is seen.
    bob.send("stop");
    ASSERT_TRUE(waitLogged("LANServiceManager: Peer removed bob"));
    EXPECT_FALSE(alice.discoveredPeers().contains("bob"));

    // Back again, then a refresh forgets and rediscovers it.
    bob.send("start");
    ASSERT_TRUE(waitUntil([&] { return alice.discoveredPeers().contains("bob"); }, kWait));
    // Right after refresh, discovered peers are empty and browsing is off. Browsing then restarts
    // on its own and finds Bob again, while advertising stays on throughout.
    alice.refresh();
    EXPECT_TRUE(alice.discoveredPeers().isEmpty());
    EXPECT_FALSE(alice.isBrowsing());
    ASSERT_TRUE(waitUntil([&] { return alice.isBrowsing() && alice.discoveredPeers().contains("bob"); }, kWait));
    EXPECT_TRUE(alice.isAdvertising());
}

TEST_F(AvahiTest, TheOwnServiceStaysOwnAfterTheNetworkRenamesIt)
{
    AvahiBackend backend;
    LANServiceManager first(&backend);
    first.start("carol", "Carol");
    ASSERT_TRUE(waitUntil([&] { return first.isAdvertising(); }, kWait));

    // The same account a second time on this host: its service becomes "talvek-carol #2".
    PeerProcess second("carol", "Carol", "1.0");
    second.send("start");
    ASSERT_TRUE(second.waitForPrefix("ADVERTISING "));
    ASSERT_TRUE(waitUntil([&] { return first.discoveredPeers().contains("carol #2"); }, kWait));
    // The first instance derives the peer id from the renamed service name, so the conflict suffix
    // "#2" stays part of the id.
    EXPECT_EQ(first.discoveredPeers()["carol #2"].serviceName, "talvek-carol #2");
    // Gives the second process a second to browse both services before it is asked for its peer
    // list.
    spin(1000);
    second.send("peers");
    ASSERT_TRUE(second.waitForPrefix("PEERS "));
    EXPECT_FALSE(second.last("PEERS ").contains("carol"));
    // Checks every PEERS line, not just the last, so no earlier report ever named a carol service.
    for (const QString& l : second.lines())
        EXPECT_FALSE(l.startsWith("PEERS ") && l.contains("carol")) << l.toStdString();
    EXPECT_FALSE(first.discoveredPeers().contains("carol"));
}

TEST_F(AvahiTest, AServiceThatCannotBeResolvedIsStillAPeerWithTheDefaultVersion)
{
    AvahiBackend backend;
    LANServiceManager frank(&backend);
    frank.start("frank", "Frank");
    ASSERT_TRUE(waitUntil([&] { return frank.isBrowsing(); }, kWait));

    // Published for a host that has no address: resolving it times out.
    QProcess ghost;
    ghost.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The service is published for a host name that has no address record. It can be browsed but
    // not resolved, so its TXT value version=9 is never read.
    ghost.start("avahi-publish", {"-s", "-H", "ghost-host.local", "talvek-ghost", "_talvek._tcp", "4242", "version=9"});
    ASSERT_TRUE(ghost.waitForStarted());
    // The 30 s wait covers the resolve timing out before the peer is added without resolved data.
    ASSERT_TRUE(waitUntil([&] { return frank.discoveredPeers().contains("ghost"); }, 30000));
    EXPECT_EQ(frank.discoveredPeers()["ghost"].appVersion, "1.0");
    // Stopping avahi-publish withdraws the service, which must produce a removal for a peer that
    // was never resolved.
    ghost.terminate();
    ghost.waitForFinished(5000);
    ASSERT_TRUE(waitLogged("LANServiceManager: Peer removed ghost"));
    EXPECT_FALSE(frank.discoveredPeers().contains("ghost"));
}

TEST_F(AvahiTest, SurvivesTheDaemonStoppingAndStartingLate)
{
    AvahiBackend backend;
    LANServiceManager dave(&backend);
    dave.start("dave", "Dave");
    ASSERT_TRUE(waitUntil([&] { return dave.isAdvertising(); }, kWait));

    const pid_t daemon = pid_t(qEnvironmentVariableIntValue("WITH_AVAHI_DAEMON_PID"));
    ASSERT_GT(daemon, 0);
    // Stops the private daemon. Both the listener and the browser of the running manager must then
    // log that their daemon connection failed, and the peer list must empty.
    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    ASSERT_TRUE(waitLogged("LANServiceManager: Listener waiting - Daemon connection failed (-23)"));
    ASSERT_TRUE(waitLogged("LANServiceManager: Browser waiting - Daemon connection failed (-23)"));
    ASSERT_TRUE(waitUntil([&] { return dave.discoveredPeers().isEmpty(); }, kWait));

    // A second client created while no daemon runs waits for one.
    AvahiBackend lateBackend;
    LANServiceManager erin(&lateBackend);
    erin.start("erin", "Erin");
    // A client created with no daemon running logs a different reason than one that lost its
    // connection.
    ASSERT_TRUE(waitLogged("LANServiceManager: Listener waiting - Daemon not running (-26)"));
    EXPECT_FALSE(erin.isAdvertising());
    // Both know why: the daemon is missing (said once each).
    EXPECT_TRUE(erin.isDiscoveryServiceDown());
    EXPECT_TRUE(dave.isDiscoveryServiceDown());
    // Exactly two: the down state is announced once per manager, not once per waiting component.
    EXPECT_EQ(log.count("LANServiceManager: The local discovery service is not running"), 2);

    QProcess restarted;
    restarted.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Restarts the daemon with the configuration the wrapper used, taken from the environment.
    restarted.start("avahi-daemon", {"-f", qEnvironmentVariable("WITH_AVAHI_CONFIG"), "--no-rlimits", "--no-chroot",
                                     "--no-proc-title"});
    ASSERT_TRUE(restarted.waitForStarted());
    EXPECT_TRUE(waitUntil([&] { return erin.isAdvertising() && erin.isBrowsing(); }, 30000));
    EXPECT_FALSE(erin.isDiscoveryServiceDown());
    EXPECT_TRUE(waitUntil([&] { return erin.discoveredPeers().contains("dave"); }, 30000));
    EXPECT_TRUE(waitUntil([&] { return dave.discoveredPeers().contains("erin"); }, 30000));
    // At least two lines with the same port: Dave registers again after the daemon returns and
    // keeps his listener port.
    EXPECT_GE(log.count("LANServiceManager: Listening on port " + QString::number(*dave.listenerPort())), 2);
    restarted.terminate();
    restarted.waitForFinished(5000);
}

} // namespace
