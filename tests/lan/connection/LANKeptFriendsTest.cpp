// What the cloud showed of the friends is kept in the profile: a restart during a cloud
// outage still links, and whatever the cloud answers later takes effect at once.
#include "LanNetSupport.h"

#include <QElapsedTimer>
#include <QFileInfo>

using namespace lantest;

namespace {

class KeptFriendsTest : public LanFixture {
protected:
    void SetUp() override
    {
        LanFixture::SetUp();
        alice = makeUser("alice");
        bob = makeUser("bob");
        carol = makeUser("carol");
        befriend("alice", "bob");
        befriend("alice", "carol");
    }
    QString profile(const QString& who) const { return dir.filePath("profile-" + who); }
    // With the friend list read, as the running program has it (`reachable`), or with the
    // cloud away from the start.
    Instance& start(const TestUser& u, bool reachable = true, int keyRecheckMs = 15000)
    {
        Instance& i = instance(u, 5000, true, QHostAddress::LocalHost, keyRecheckMs, profile(u.id));
        i.store->unreachable = !reachable;
        if (reachable)
            QCoro::waitFor(i.validator->refreshFriendList());
        return i;
    }
    LANConnectionManager::HandshakeResult connect(Instance& from, const QString& to, quint16 port)
    {
        std::optional<LANConnectionManager::HandshakeResult> result;
        from.manager->connectToPeer(to, new TcpConnection(QHostAddress::LocalHost, port, from.identity->tlsConfiguration()),
                                    [&](const LANConnectionManager::HandshakeResult& r) { result = r; });
        EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, 8000));
        return result.value_or(LANConnectionManager::HandshakeResult{});
    }
    TestUser alice, bob, carol;
};

TEST_F(KeptFriendsTest, ARestartDuringACloudOutageRelinksAndThePingGoesOverTheLink)
{
    Instance& a = start(alice);
    {
        Instance& b = start(bob);
        ASSERT_TRUE(connect(a, "bob", b.server->serverPort()).accepted) << log.join('\n').toStdString();
        ASSERT_TRUE(waitUntil([&] { return b.manager->isConnected("alice"); }));
        b.manager->disconnectAll();
        ASSERT_TRUE(waitUntil([&] { return !a.manager->isConnected("bob"); }));
    }
    // Kept where only the user can read it.
    const QFileInfo file(LANKeptFriends::pathFor(profile("alice"), "alice"));
    ASSERT_TRUE(file.exists());
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
        | QFile::WriteOther | QFile::ExeOther;
    EXPECT_FALSE(file.permissions() & others);

    // The cloud goes away (every read waits 20 s, then fails); bob's program starts again.
    a.store->unreachable = true;
    Instance& again = start(bob, false);
    QElapsedTimer took;
    took.start();
    const auto relinked = connect(a, "bob", again.server->serverPort());
    EXPECT_TRUE(relinked.accepted) << log.join('\n').toStdString();
    EXPECT_LT(took.elapsed(), 5000) << "within one handshake deadline";
    ASSERT_TRUE(waitUntil([&] { return again.manager->isConnected("alice"); }));
    EXPECT_TRUE(QCoro::waitFor(a.manager->send(ping("alice", "during the outage"), "bob")).ok());
    ASSERT_TRUE(waitUntil([&] { return again.received.size() == 1; }));
    EXPECT_EQ(again.received[0].first.payload.asPingContent()->message, "during the outage");
    EXPECT_TRUE(QCoro::waitFor(again.manager->send(ping("bob", "and back"), "alice")).ok());
    ASSERT_TRUE(waitUntil([&] { return a.received.size() == 1; }));

    // Carol is a friend, but no key of hers was ever proven here: nothing decides for her.
    Instance& c = start(carol, false);
    EXPECT_FALSE(connect(a, "carol", c.server->serverPort()).accepted);
}

// A link made on kept data is checked again once the cloud answers: a key withdrawn meanwhile
// ends it, and is no longer kept for the next outage. A friend the cloud no longer lists is
// forgotten as soon as it shows the list.
TEST_F(KeptFriendsTest, WhatTheCloudAnswersLaterTakesEffectAtOnce)
{
    Instance& a = start(alice, true, 500);
    Instance& b = start(bob);
    ASSERT_TRUE(connect(a, "bob", b.server->serverPort()).accepted);
    b.manager->disconnectAll();
    ASSERT_TRUE(waitUntil([&] { return !a.manager->isConnected("bob"); }));

    a.store->unreachable = true;
    b.store->unreachable = true;
    ASSERT_TRUE(connect(a, "bob", b.server->serverPort()).accepted);
    spin(1500); // rechecks while the cloud is away keep the link
    EXPECT_TRUE(a.manager->isConnected("bob"));

    ASSERT_TRUE(seeder->setData(CloudStore::document("users/bob"), {{"name", "bob"}}).ok()); // keys withdrawn
    a.store->unreachable = false;
    ASSERT_TRUE(waitUntil([&] { return !a.manager->isConnected("bob"); }, 5000));
    ASSERT_TRUE(waitUntil([&] { return !b.manager->isConnected("alice"); }, 5000));
    a.store->unreachable = true;
    EXPECT_FALSE(connect(a, "bob", b.server->serverPort()).accepted) << "the withdrawn key is not kept";

    // Bob's list no longer names alice: once it is read (his list is a minute old), she is no
    // friend, kept or not.
    publishKey(bob);
    a.store->unreachable = false;
    ASSERT_TRUE(seeder->deleteDocument(CloudStore::document("users/bob/friends/alice")).ok());
    b.store->unreachable = false;
    clockOffsetSecs = 120;
    EXPECT_FALSE(connect(a, "bob", b.server->serverPort()).accepted);
    LANKeptFriends keptOfBob(profile("bob"));
    keptOfBob.setOwner("bob");
    EXPECT_FALSE(keptOfBob.isFriend("alice"));
}

} // namespace
