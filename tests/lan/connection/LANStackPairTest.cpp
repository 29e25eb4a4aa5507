// Instances of profiles, friends in one embedded cloud, inside a private Avahi: two find
// each other, connect by themselves, ping both ways, and one sees the other go; and a
// hostile host that took a friend's service name first relays, injects and replays.
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/CloudStore.h"
#include "support/TestUtil.h"

#include <QDir>
#include <QRegularExpression>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>

using testutil::waitUntil;

namespace {

class Process {
public:
    Process(const QString& program, const QStringList& args, const QString& configHome)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", configHome);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            buffer += process.readAllStandardOutput();
            qsizetype nl;
            while ((nl = buffer.indexOf('\n')) >= 0) {
                lines << QString::fromUtf8(buffer.left(nl));
                buffer.remove(0, nl + 1);
            }
        });
        process.start(program, args);
    }
    ~Process()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    void command(const QString& c) { process.write((c + "\n").toUtf8()); }
    bool waitLine(const QString& l, int ms = 20000)
    {
        return waitUntil([&] { return lines.contains(l); }, ms);
    }
    // The rest of the first line that starts with prefix, once there is one.
    QString waitPrefix(const QString& prefix, int ms = 20000)
    {
        QString found;
        waitUntil([&] {
            for (const QString& l : lines) {
                if (l.startsWith(prefix)) {
                    found = l.mid(prefix.size());
                    return true;
                }
            }
            return false;
        }, ms);
        return found;
    }
    std::string all() const { return lines.join('\n').toStdString(); }

    QProcess process;
    QByteArray buffer;
    QStringList lines;
};

class Instance : public Process {
public:
    // yieldMs: how long this profile waits for a friend whose id sorts first to connect;
    // oneAtATime: the services claiming a friend are tried one after another, not side by side.
    Instance(const QString& id, const QString& configHome, const QString& db, int yieldMs = -1, bool oneAtATime = false)
        : Process(LAN_STACK_INSTANCE,
                  oneAtATime ? QStringList{id, id + " name", db, QString::number(yieldMs < 0 ? 1500 : yieldMs), "one-at-a-time"}
                  : yieldMs < 0 ? QStringList{id, id + " name", db}
                                : QStringList{id, id + " name", db, QString::number(yieldMs)},
                  configHome)
    {
    }
};

void seedFriends(const QString& db)
{
    CloudSeeder seeder(db);
    for (const QString& u : {QStringLiteral("alice"), QStringLiteral("bob")})
        ASSERT_TRUE(seeder.setData(CloudStore::document("users/" + u), {{"name", u}}).ok());
    ASSERT_TRUE(seeder.setData(CloudStore::document("users/alice/friends/bob"),
                               {{"friend_user_id", "bob"}, {"added_at", CloudValue::serverTimestamp()}}).ok());
    ASSERT_TRUE(seeder.setData(CloudStore::document("users/bob/friends/alice"),
                               {{"friend_user_id", "alice"}, {"added_at", CloudValue::serverTimestamp()}}).ok());
}

TEST(LANStackPair, FriendsConnectPingBothWaysAndSeeEachOtherGo)
{
    QTemporaryDir dir;
    const QString db = dir.filePath("data/cloud.sqlite");
    seedFriends(db);
    QDir().mkpath(dir.filePath("alice-config"));
    QDir().mkpath(dir.filePath("bob-config"));
    Instance alice("alice", dir.filePath("alice-config"), db);
    Instance bob("bob", dir.filePath("bob-config"), db);

    ASSERT_TRUE(alice.waitLine("CONNECTED bob")) << alice.lines.join('\n').toStdString();
    ASSERT_TRUE(bob.waitLine("CONNECTED alice")) << bob.lines.join('\n').toStdString();

    alice.command("ping bob Turn around!");
    ASSERT_TRUE(alice.waitLine("SENT bob ok", 5000)) << alice.lines.join('\n').toStdString();
    ASSERT_TRUE(bob.waitLine("PING alice Turn around!", 5000)) << bob.lines.join('\n').toStdString();
    bob.command("ping alice Let's grab coffee");
    ASSERT_TRUE(bob.waitLine("SENT alice ok", 5000)) << bob.lines.join('\n').toStdString();
    ASSERT_TRUE(alice.waitLine("PING bob Let's grab coffee", 5000)) << alice.lines.join('\n').toStdString();

    bob.command("quit");
    ASSERT_TRUE(bob.process.waitForFinished(10000));
    EXPECT_EQ(bob.process.exitCode(), 0);
    ASSERT_TRUE(alice.waitLine("DISCONNECTED bob", 5000)) << alice.lines.join('\n').toStdString();
    alice.command("ping bob anyone?");
    ASSERT_TRUE(alice.waitLine("SENT bob Not connected to peer", 5000)) << alice.lines.join('\n').toStdString();
    alice.command("quit");
    EXPECT_TRUE(alice.process.waitForFinished(10000));
}

// A host advertises bob's service name before bob starts (bob's own is renamed), and alice
// sees it first, so she connects to it; it forwards every byte to the real bob. It sees only TLS records, what it
// injects is not delivered, and what it recorded, replayed to bob and to a second instance
// of bob's account, gets no answer in the clear and delivers nothing.
TEST(LANStackPair, RelayUnderAFriendsNameReadsAndInjectsNothingAndItsReplaysFail)
{
    QTemporaryDir dir;
    const QString db = dir.filePath("data/cloud.sqlite");
    seedFriends(db);
    for (const char* p : {"alice-config", "bob-config", "bob2-config", "relay-config"})
        QDir().mkpath(dir.filePath(p));

    Process relay(LAN_RELAY, {"bob"}, dir.filePath("relay-config"));
    ASSERT_TRUE(relay.waitLine("ADVERTISED talvek-bob")) << relay.all();
    // Alice sees the relay before bob's renamed service, so she tries it first (one service
    // at a time here: side by side she would reach bob directly too, and keep that link).
    Instance alice("alice", dir.filePath("alice-config"), db, -1, true);
    ASSERT_TRUE(alice.waitLine("LANServiceManager: Discovered peer bob")) << alice.all();
    // Bob leaves the first move to alice for longer than her way through the relay can take
    // on a busy machine, so her connection is the one both keep.
    Instance bob("bob", dir.filePath("bob-config"), db, 60000);
    const QString bobPort = bob.waitPrefix("PORT ");
    ASSERT_FALSE(bobPort.isEmpty()) << bob.all();
    ASSERT_TRUE(bob.waitLine("PUBLISHED")) << bob.all();
    relay.command("target " + bobPort);
    ASSERT_TRUE(relay.waitLine("TARGET SET"));

    ASSERT_TRUE(alice.waitLine("CONNECTED bob", 30000)) << alice.all();
    ASSERT_TRUE(bob.waitLine("CONNECTED alice")) << bob.all();
    relay.command("report");
    const QString legs = relay.waitPrefix("LEGS ");
    ASSERT_FALSE(legs.isEmpty()) << relay.all();
    ASSERT_NE(legs.left(2), "0 ") << "alice went to the relay: " << legs.toStdString();

    alice.command("ping bob Turn around!");
    ASSERT_TRUE(alice.waitLine("SENT bob ok", 5000)) << alice.all();
    ASSERT_TRUE(bob.waitLine("PING alice Turn around!", 5000)) << bob.all();
    bob.command("ping alice Coming");
    ASSERT_TRUE(alice.waitLine("PING bob Coming", 5000)) << alice.all();

    // What went through the relay was opaque both ways.
    relay.lines.clear();
    relay.command("report");
    const QString seen = relay.waitPrefix("LEGS ");
    EXPECT_TRUE(seen.contains(QRegularExpression("CLIENT [1-9][0-9]* opaque TARGET [1-9][0-9]* opaque")))
        << seen.toStdString();

    // A ping of its own, in alice's name, is not delivered: bob's TLS refuses the bytes.
    relay.command("inject alice Injected!");
    ASSERT_TRUE(relay.waitLine("INJECTED yes")) << relay.all();
    ASSERT_TRUE(bob.waitLine("DISCONNECTED alice", 5000)) << bob.all();

    // The recorded session, played to bob and to bob's account on another machine.
    Instance bob2("bob", dir.filePath("bob2-config"), db);
    const QString bob2Port = bob2.waitPrefix("PORT ");
    ASSERT_FALSE(bob2Port.isEmpty()) << bob2.all();
    for (const QString& port : {bobPort, bob2Port}) {
        relay.lines.clear();
        relay.command("replay " + port);
        const QString reply = relay.waitPrefix("REPLAY-CLOSED ", 10000);
        EXPECT_TRUE(reply.endsWith("opaque")) << port.toStdString() << ": " << relay.all();
    }
    testutil::spin(500);
    for (Instance* b : {&bob, &bob2}) {
        EXPECT_FALSE(b->lines.contains("PING alice Injected!")) << b->all();
        EXPECT_EQ(b->lines.count("PING alice Turn around!"), b == &bob ? 1 : 0) << b->all();
    }
    for (Process* p : {static_cast<Process*>(&alice), static_cast<Process*>(&bob), static_cast<Process*>(&bob2),
                       &relay}) {
        p->command("quit");
        EXPECT_TRUE(p->process.waitForFinished(10000));
    }
}

// Two hosts on a cable with no DHCP: IPv6 link-local addresses only (with-avahi-pair with
// WITH_AVAHI_PAIR_LINK_LOCAL=1). Each profile signs in to the one embedded cloud, and the two
// find each other, link over their fe80:: addresses and ping both ways.
TEST(LANStackPair, ALinkLocalOnlyPairLinksAndPings)
{
    const QStringList prefix = qEnvironmentVariable("WITH_AVAHI_PEER").split(' ', Qt::SkipEmptyParts);
    if (prefix.isEmpty() || qgetenv("WITH_AVAHI_PAIR_LINK_LOCAL") != "1")
        GTEST_SKIP() << "runs inside tests/support/with-avahi-pair with WITH_AVAHI_PAIR_LINK_LOCAL=1";
    QTemporaryDir dir;
    const QString db = dir.filePath("data/cloud.sqlite");
    seedFriends(db);
    QDir().mkpath(dir.filePath("alice-config"));
    QDir().mkpath(dir.filePath("bob-config"));
    Instance alice("alice", dir.filePath("alice-config"), db);
    // Bob on the other host.
    Process bob(prefix.first(), prefix.mid(1) + QStringList{LAN_STACK_INSTANCE, "bob", "bob name", db}, dir.filePath("bob-config"));

    ASSERT_TRUE(alice.waitLine("CONNECTED bob", 60000)) << alice.all() << "\n--\n" << bob.all();
    ASSERT_TRUE(bob.waitLine("CONNECTED alice")) << bob.all();
    // The link runs over fe80:: addresses (there are no others).
    static const QRegularExpression overLinkLocal("(Connecting to \\w+ at|New connection from) \\[fe80:",
                                                  QRegularExpression::CaseInsensitiveOption);
    const QStringList both = alice.lines + bob.lines;
    const bool linkLocal = std::any_of(both.begin(), both.end(), [](const QString& l) { return overLinkLocal.match(l).hasMatch(); });
    EXPECT_TRUE(linkLocal) << alice.all() << "\n--\n" << bob.all();

    alice.command("ping bob over the cable");
    ASSERT_TRUE(alice.waitLine("SENT bob ok", 5000)) << alice.all();
    ASSERT_TRUE(bob.waitLine("PING alice over the cable", 5000)) << bob.all();
    bob.command("ping alice and back");
    ASSERT_TRUE(bob.waitLine("SENT alice ok", 5000)) << bob.all();
    ASSERT_TRUE(alice.waitLine("PING bob and back", 5000)) << alice.all();
    bob.command("quit");
    alice.command("quit");
    EXPECT_TRUE(bob.process.waitForFinished(10000));
    EXPECT_TRUE(alice.process.waitForFinished(10000));
}

} // namespace
