// Discovery between two hosts: two private network namespaces joined by a veth pair
// (tests/support/with-avahi-pair), each with its own avahi-daemon.
#include "lan/LANServiceManager.h"
#include "platform/dnssd/AvahiBackend.h"
#include "platform/log/Log.h"
#include "support/TestUtil.h"

#include <QProcess>
#include <QTcpSocket>
#include <gtest/gtest.h>

using testutil::spin;
using testutil::waitUntil;

namespace {

// Upper bound in ms for every wait on the real daemons in this test.
constexpr int kWait = 20000;

TEST(AvahiPair, APeerOnAnotherHostIsOnePeerAcrossItsSightings)
{
    // The command prefix that runs a program inside the other namespace comes from
    // WITH_AVAHI_PEER, split on spaces.
    const QStringList prefix = qEnvironmentVariable("WITH_AVAHI_PEER").split(' ', Qt::SkipEmptyParts);
    ASSERT_FALSE(prefix.isEmpty()) << "run inside tests/support/with-avahi-pair";
    QStringList log;
    setLogSink([&](const QString& l) { log << l; });

    AvahiBackend backend;
    LANServiceManager here(&backend);
    here.start("here", "Here");
    bool lostEarly = false;
    bool stopSent = false;
    // Flags a loss of the peer after it was discovered but before the test told the other side to
    // stop; the peer must survive across all its sightings.
    QObject::connect(&here, &LANServiceManager::discoveredPeersChanged, [&](const LANPeerMap& p) {
        if (!stopSent && log.contains("LANServiceManager: Discovered peer there") && !p.contains("there"))
            lostEarly = true;
    });

    QProcess there;
    QStringList lines;
    // Collects the other instance's stdout line by line, dropping each trailing newline.
    QObject::connect(&there, &QProcess::readyReadStandardOutput, [&] {
        while (there.canReadLine())
            lines << QString::fromUtf8(there.readLine()).chopped(1);
    });
    QStringList cmd = prefix;
    // The peer program is started with id "there", name "There" and version "3.0", which is later
    // checked on this side.
    cmd << QStringLiteral(LAN_AVAHI_PEER) << "there" << "There" << "3.0";
    there.start(cmd.takeFirst(), cmd);
    ASSERT_TRUE(waitUntil([&] { return lines.contains("HELLO"); }, kWait));
    there.write("start\n");

    // Both address families are seen on the link; it stays one peer.
    dnssd::ServiceResult v4, v6;
    // A separate raw browser records one IPv4 and one IPv6 result for talvek-there, giving
    // addresses and ports to connect to directly.
    auto raw = backend.createBrowser(LANServiceManager::serviceType);
    QObject::connect(raw.get(), &dnssd::Browser::resultsChanged, [&](const QList<dnssd::BrowseChange>& c) {
        for (const auto& ch : c) {
            if (ch.result.name != "talvek-there" || ch.kind == dnssd::BrowseChange::Kind::removed)
                continue;
            (ch.result.protocol == dnssd::Protocol::ipv6 ? v6 : v4) = ch.result;
        }
    });
    raw->start();
    ASSERT_TRUE(waitUntil([&] { return v4.port && v6.port; }, kWait));
    ASSERT_TRUE(waitUntil([&] { return here.discoveredPeers().contains("there"); }, kWait));
    EXPECT_EQ(here.discoveredPeers()["there"].appVersion, "3.0");
    EXPECT_EQ(here.discoveredPeers().size(), 1);
    // Waits until the other side also lists this host as its only peer.
    ASSERT_TRUE(waitUntil([&] { return lines.contains("PEERS here"); }, kWait));

    // The other host's listener takes connections over both IP versions.
    for (const dnssd::ServiceResult* r : {&v4, &v6}) {
        // The ACCEPTED count is taken before each connection, so each address family must add one
        // line of its own.
        const int before = int(lines.filter("ACCEPTED ").size());
        QTcpSocket client;
        client.connectToHost(r->address, r->port);
        EXPECT_TRUE(waitUntil([&] { return lines.filter("ACCEPTED ").size() > before; }, kWait))
            << r->address.toString().toStdString();
    }

    spin(500);
    // The flag is set before stop is sent, so the loss that stop causes is not counted as early.
    stopSent = true;
    there.write("stop\n");
    ASSERT_TRUE(waitUntil([&] { return !here.discoveredPeers().contains("there"); }, kWait));
    spin(500);
    EXPECT_FALSE(lostEarly);
    // Across all sightings, the removal is logged exactly once.
    EXPECT_EQ(log.count("LANServiceManager: Peer removed there"), 1);

    there.write("quit\n");
    if (!there.waitForFinished(3000))
        there.kill();
    setLogSink({});
}

} // namespace
