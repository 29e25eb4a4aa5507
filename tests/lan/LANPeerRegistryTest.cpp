/*
 * Checks how LANPeerRegistry mirrors the peer map from discovery, keeps per-peer connection flags
 * across discovery updates, and filters a friend view by the set of friend user ids. Each fixture
 * builds a DNS-SD backend double, a LANServiceManager over it and a registry over that manager.
 * Most tests drive the registry directly through updatePeers and updateConnectionStatus. The last
 * test goes through the manager, so browse results reach the registries on later event loop turns,
 * which is why it polls with waitUntil instead of checking at once.
 */
#include "FakeDnsSd.h"
#include "lan/LANPeerRegistry.h"
#include "lan/LANServiceManager.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

using testutil::spin;
using testutil::waitUntil;

namespace {

// Builds a discovered peer whose id and userId are both the given id. For example, peer("a") gives
// service "talvek-a" on interface eth0, version "1.0", last seen now.
LANPeer peer(const QString& id, const QString& version = "1.0")
{
    LANPeer p;
    p.id = id;
    p.userId = id;
    p.serviceName = "talvek-" + id;
    p.endpoint = LANEndpoint::service(p.serviceName, "_talvek._tcp", "local", "eth0");
    p.appVersion = version;
    p.lastSeen = QDateTime::currentDateTimeUtc();
    return p;
}

// Keys the map by userId, the key every assertion in this file uses to look peers up.
LANPeerMap peers(std::initializer_list<LANPeer> list)
{
    LANPeerMap m;
    for (const LANPeer& p : list)
        m.insert(p.userId, p);
    return m;
}

// Members are built in declaration order, so backend exists before manager takes its address, and
// manager exists before registry does; reordering them would hand out pointers to objects not yet
// constructed.
class PeerRegistryTest : public ::testing::Test {
protected:
    FakeDnsSd backend;
    LANServiceManager manager{&backend};
    LANPeerRegistry registry{&manager};
};

TEST_F(PeerRegistryTest, MirrorsDiscoveryAndKeepsConnectedPeers)
{
    // The friend list is set before any peer is known, so friendPeers must pick a and c out of the
    // later update even though b is discovered too.
    registry.setFriendUserIds({"a", "c"});
    registry.updatePeers(peers({peer("a"), peer("b"), peer("c")}));
    EXPECT_EQ(registry.allPeers().size(), 3);
    EXPECT_EQ(QSet<QString>(registry.friendPeers().keyBegin(), registry.friendPeers().keyEnd()),
              (QSet<QString>{"a", "c"}));

    registry.updateConnectionStatus("a", true);
    // b is connected although it is not a friend: the flag shows in allPeers, but the friend view
    // still leaves b out.
    registry.updateConnectionStatus("b", true);
    EXPECT_TRUE(registry.allPeers()["a"].isConnected);
    EXPECT_TRUE(registry.friendPeers()["a"].isConnected);
    EXPECT_FALSE(registry.friendPeers().contains("b"));

    // A changed record keeps the connection flag.
    auto moved = peer("a", "2.0");
    // The new record brings a different id, version and endpoint. The registry takes the new
    // version and endpoint, keeps the id as "a" and keeps isConnected as true.
    moved.id = "stale";
    moved.endpoint = LANEndpoint::hostPort(QHostAddress("10.0.0.9"), 1);
    registry.updatePeers(peers({moved, peer("b"), peer("c")}));
    EXPECT_EQ(registry.allPeers()["a"].appVersion, "2.0");
    EXPECT_EQ(registry.allPeers()["a"].id, "a");
    EXPECT_EQ(registry.allPeers()["a"].endpoint, moved.endpoint);
    EXPECT_TRUE(registry.allPeers()["a"].isConnected);

    // Nothing discovered any more: only connected peers stay.
    registry.updatePeers({});
    EXPECT_EQ(QSet<QString>(registry.allPeers().keyBegin(), registry.allPeers().keyEnd()),
              (QSet<QString>{"a", "b"}));
    // The friend view is filtered from the peers that were kept, so it holds only a; b survives in
    // allPeers but is not a friend.
    EXPECT_EQ(registry.friendPeers().keys(), QStringList{"a"});

    // Disconnected but still known until the next discovery update.
    registry.updateConnectionStatus("a", false);
    EXPECT_FALSE(registry.friendPeers()["a"].isConnected);
    EXPECT_TRUE(registry.friendPeers().contains("a"));
    // With a now disconnected, the next empty update drops it; b is still connected and stays.
    registry.updatePeers({});
    EXPECT_FALSE(registry.allPeers().contains("a"));
    EXPECT_FALSE(registry.friendPeers().contains("a"));
    EXPECT_TRUE(registry.allPeers().contains("b"));
}

TEST_F(PeerRegistryTest, IdsNeverDiscoveredChangeNothing)
{
    registry.updatePeers(peers({peer("a")}));
    int changes = 0;
    QObject::connect(&registry, &LANPeerRegistry::allPeersChanged, [&] { ++changes; });
    // An id the registry never saw: marking it connected adds no entry and emits no
    // allPeersChanged.
    registry.updateConnectionStatus("8c1f9a2e-temporary", true);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(registry.allPeers().keys(), QStringList{"a"});
}

TEST_F(PeerRegistryTest, FriendPeersFollowTheFriendList)
{
    registry.updatePeers(peers({peer("a"), peer("b")}));
    registry.updateConnectionStatus("b", true);
    EXPECT_TRUE(registry.friendPeers().isEmpty()); // no friend list yet
    // Setting the list re-filters the peers already known at once, with no new discovery update,
    // and carries b's connection flag into the friend view.
    registry.setFriendUserIds({"b"});
    EXPECT_EQ(registry.friendPeers().keys(), QStringList{"b"});
    EXPECT_TRUE(registry.friendPeers()["b"].isConnected);
    // A friend id that was never discovered, such as zz, adds nothing; only discovered peers can
    // appear in the friend view.
    registry.setFriendUserIds({"a", "zz"});
    EXPECT_EQ(registry.friendPeers().keys(), QStringList{"a"});
    registry.setFriendUserIds({});
    EXPECT_TRUE(registry.friendPeers().isEmpty());
}

TEST_F(PeerRegistryTest, FollowsTheServiceManagerFromItsCurrentValueOn)
{
    // The fixture's registry exists from before start and follows the manager from the beginning;
    // late is created only after a has been found.
    manager.start("me", "Me");
    backend.lastBrowser()->report(dnssd::State::ready);
    backend.lastBrowser()->changes({added(sighting("talvek-a"))});
    ASSERT_TRUE(waitUntil([&] { return manager.discoveredPeers().contains("a"); }));

    // Created after discovery began: starts from what was already found.
    LANPeerRegistry late(&manager);
    late.setFriendUserIds({"a", "b"});
    ASSERT_TRUE(waitUntil([&] { return late.allPeers().contains("a"); }));
    EXPECT_TRUE(late.friendPeers().contains("a"));

    backend.lastBrowser()->changes({added(sighting("talvek-b"))});
    ASSERT_TRUE(waitUntil([&] { return late.friendPeers().contains("b") && registry.allPeers().contains("b"); }));
    late.updateConnectionStatus("b", true);
    // refresh makes the manager forget its peers, so a leaves late, while b stays because it was
    // marked connected on late.
    manager.refresh();
    ASSERT_TRUE(waitUntil([&] { return !late.allPeers().contains("a"); }));
    EXPECT_TRUE(late.friendPeers().contains("b"));
    manager.stop();
    // After stop, the cleared peer map reaches late on a later loop turn; b is the only peer left
    // because it is still connected.
    spin(10);
    EXPECT_EQ(late.allPeers().keys(), QStringList{"b"});
}

} // namespace
