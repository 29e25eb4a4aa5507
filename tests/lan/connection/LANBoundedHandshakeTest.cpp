// The accepting side's handshake is bounded: its deadline runs on while a key read is
// under way, and an established link spends no read on a further handshake.
#include "LanNetSupport.h"

#include <QElapsedTimer>

using namespace lantest;

namespace {

class BoundedHandshakeTest : public LanFixture {
protected:
    void SetUp() override
    {
        LanFixture::SetUp();
        alice = makeUser("alice");
        bob = makeUser("bob");
        befriend("alice", "bob");
    }
    TestUser alice, bob;
};

// Strangers claiming a friend's id under keys of their own, while every key read takes
// far longer than the deadline: each is closed at the deadline, not when the read ends.
TEST_F(BoundedHandshakeTest, DeadlineHoldsWhileTheKeyReadIsPending)
{
    Instance& b = instance(bob, 400);
    b.store->readDelayMs = 5000;
    std::vector<std::unique_ptr<ScriptedClient>> strangers;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 10; ++i) {
        strangers.push_back(std::make_unique<ScriptedClient>(b.server->serverPort(), *LANIdentity::generate()));
        strangers.back()->sendJson(handshakeJson("alice"));
    }
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(strangers.begin(), strangers.end(), [](const auto& s) { return s->closed; });
    }, 3000)) << log.join('\n').toStdString();
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_TRUE(b.manager->activeConnectionIds().isEmpty());
    EXPECT_FALSE(b.manager->isConnected("alice"));
    for (const auto& s : strangers) {
        for (const QJsonObject& f : s->frames())
            EXPECT_NE(f.value("payload").toObject().value("accepted").toBool(), true);
    }
}

TEST_F(BoundedHandshakeTest, HandshakeOnAnEstablishedLinkIsRefusedWithoutARead)
{
    Instance& b = instance(bob);
    ScriptedClient a(b.server->serverPort(), alice.tls());
    a.sendJson(handshakeJson("alice"));
    ASSERT_TRUE(a.waitFrames(1));
    ASSERT_TRUE(a.frames()[0].value("payload").toObject().value("accepted").toBool());
    ASSERT_TRUE(waitUntil([&] { return b.manager->isConnected("alice"); }));
    const int reads = b.store->reads;
    for (int i = 0; i < 5; ++i)
        a.sendJson(handshakeJson("alice"));
    a.sendJson(jsonOf(ping("alice", "still here")));
    ASSERT_TRUE(waitUntil([&] { return b.received.size() == 1; }));
    spin(100);
    EXPECT_EQ(b.store->reads, reads);
    EXPECT_EQ(a.frames().size(), 1);
    EXPECT_TRUE(b.manager->isConnected("alice"));
}

} // namespace
