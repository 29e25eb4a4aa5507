// The friend list: live listener, the 60-second cache on an injected clock, and the
// checks of a handshake.
#include "LanNetSupport.h"

#include "platform/cloud/SqliteCloudStore.h"

using namespace lantest;

namespace {

class ValidatorTest : public LanFixture {
protected:
    void SetUp() override
    {
        LanFixture::SetUp();
        store = std::make_unique<ProbeStore>(dbPath);
        store->setSignedInUser(CloudUser{"me", "me@example.com"});
        validator = std::make_unique<LANTrustValidator>(store.get(), nullptr, nullptr, [this] { return now(); });
    }
    void TearDown() override
    {
        validator.reset();
        store.reset();
        LanFixture::TearDown();
    }
    void addFriendDoc(const QString& docId, const CloudMap& data)
    {
        seeder->setData(CloudStore::document("users/me/friends/" + docId), data);
    }
    bool isFriend(const QString& id) { return QCoro::waitFor(validator->isFriend(id)); }
    bool validate(const LANMessage& m) { return QCoro::waitFor(validator->validateHandshake(m)); }

    std::unique_ptr<ProbeStore> store;
    std::unique_ptr<LANTrustValidator> validator;
};

TEST_F(ValidatorTest, ListenerKeepsTheSetAndLogsItsSize)
{
    addFriendDoc("ann", {{"friend_user_id", "ann"}});
    addFriendDoc("bob", {{"friend_user_id", "bob"}});
    addFriendDoc("dup", {{"friend_user_id", "bob"}});
    addFriendDoc("bad", {{"friend_user_id", 42}});
    addFriendDoc("none", {{"added_at", CloudValue::serverTimestamp()}});
    validator->startListening();
    ASSERT_TRUE(waitLogged("LANTrustValidator: Updated friends list (2 friends)"));
    EXPECT_EQ(validator->friendUserIds(), (QSet<QString>{"ann", "bob"}));

    log.clear();
    addFriendDoc("carol", {{"friend_user_id", "carol"}});
    ASSERT_TRUE(waitLogged("LANTrustValidator: Updated friends list (3 friends)"));

    // A second start replaces the listener: one line per change, not two.
    validator->startListening();
    ASSERT_TRUE(waitUntil([&] { return log.count("LANTrustValidator: Updated friends list (3 friends)") == 2; }));
    log.clear();
    seeder->deleteDocument(CloudStore::document("users/me/friends/carol"));
    ASSERT_TRUE(waitLogged("LANTrustValidator: Updated friends list (2 friends)"));
    spin(300);
    EXPECT_EQ(log.count("LANTrustValidator: Updated friends list (2 friends)"), 1);

    // While it listens the set is current: no handshake costs a read, however old the list.
    const int reads = store->reads;
    clockOffsetSecs = 600;
    EXPECT_TRUE(isFriend("ann"));
    EXPECT_FALSE(isFriend("zed"));
    EXPECT_EQ(store->reads, reads);

    // Stopped: the set and its time are forgotten, so the next check reads the list of
    // whoever is signed in then.
    QSet<QString> announced{"x"};
    QObject::connect(validator.get(), &LANTrustValidator::friendUserIdsChanged,
                     [&](const QSet<QString>& ids) { announced = ids; });
    validator->stopListening();
    EXPECT_TRUE(validator->friendUserIds().isEmpty());
    EXPECT_FALSE(validator->lastRefresh());
    EXPECT_TRUE(announced.isEmpty());
    seeder->setData(CloudStore::document("users/other/friends/zed"), {{"friend_user_id", "zed"}});
    store->setSignedInUser(CloudUser{"other", "other@example.com"});
    EXPECT_TRUE(isFriend("zed"));
    EXPECT_FALSE(isFriend("ann"));
}

TEST_F(ValidatorTest, CachedListServesForSixtySecondsThenIsReadAgain)
{
    addFriendDoc("ann", {{"friend_user_id", "ann"}});
    // Nothing received yet: the list is read first.
    EXPECT_TRUE(isFriend("ann"));
    ASSERT_TRUE(validator->lastRefresh());

    seeder->deleteDocument(CloudStore::document("users/me/friends/ann"));
    clockOffsetSecs = 30;
    EXPECT_TRUE(isFriend("ann")) << "judged from the cached set";
    clockOffsetSecs = 60;
    EXPECT_TRUE(isFriend("ann")) << "60 seconds still count as fresh";
    clockOffsetSecs = 61;
    EXPECT_FALSE(isFriend("ann")) << "an older list is read again first";
}

TEST_F(ValidatorTest, NobodySignedInKeepsTheSet)
{
    addFriendDoc("ann", {{"friend_user_id", "ann"}});
    EXPECT_TRUE(isFriend("ann"));
    store->clearSignedInUser();
    clockOffsetSecs = 120;
    log.clear();
    EXPECT_TRUE(isFriend("ann"));
    EXPECT_TRUE(logged("LANTrustValidator: Not logged in"));
    validator->startListening();
    EXPECT_FALSE(validator->isListening());
}

TEST_F(ValidatorTest, HandshakeChecks)
{
    addFriendDoc("ann", {{"friend_user_id", "ann"}});
    struct Case {
        const char* name;
        LANMessage message;
        bool accepted;
        QString logLine;
    };
    const QDateTime t = QDateTime::currentDateTimeUtc();
    const QList<Case> cases = {
        {"friend", handshake("ann", "ann"), true, {}},
        {"ack payload", LANMessage(LANMessage::MessageType::handshake, "ann", "Ann", t,
                                   LANMessage::MessagePayload::handshakeAckContent(true)),
         false, "LANTrustValidator: Invalid handshake payload"},
        {"letter case", handshake("ann", "Ann"), false, "LANTrustValidator: Sender ID mismatch in handshake"},
        {"stranger", handshake("zed", "zed"), false, "LANTrustValidator: Rejected handshake from non-friend zed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(validate(c.message), c.accepted);
        if (c.logLine.isEmpty())
            EXPECT_TRUE(log.isEmpty()) << log.join('\n').toStdString();
        else
            EXPECT_EQ(log, QStringList{c.logLine});
    }
}

// A friend's handshake passes only when the TLS peer's key is one the friend published.
TEST_F(ValidatorTest, FriendsHandshakeNeedsTheirPublishedKey)
{
    const TestUser ann = makeUser("ann");
    addFriendDoc("ann", {{"friend_user_id", "ann"}});
    LANIdentity identity(store.get(), LANIdentity::generate(), "slot_me");
    LANTrustValidator checking(store.get(), nullptr, &identity, [this] { return now(); });
    EXPECT_TRUE(QCoro::waitFor(checking.validateHandshake(handshake("ann", "ann"), keyHashOf(ann.identity))));
    log.clear();
    const QByteArray otherKey = keyHashOf(*LANIdentity::generate());
    EXPECT_FALSE(QCoro::waitFor(checking.validateHandshake(handshake("ann", "ann"), otherKey)));
    EXPECT_FALSE(QCoro::waitFor(checking.validateHandshake(handshake("ann", "ann"), QByteArray())));
    EXPECT_EQ(log.count("LANTrustValidator: Unverified handshake from ann"), 2);
    // A stranger is turned away before any key is looked up.
    const int reads = store->reads;
    EXPECT_FALSE(QCoro::waitFor(checking.validateHandshake(handshake("zed", "zed"), otherKey)));
    EXPECT_EQ(store->reads, reads);
}

// A lost listener is attached again with growing pauses, and logs its error once; a friend
// added meanwhile is on the list once it is back, and their handshake links.
TEST_F(LanFixture, LostFriendListenerComesBackAndAFriendAddedMeanwhileLinks)
{
    const TestUser me = makeUser("me");
    const TestUser cy = makeUser("cy");
    befriend("me", "ann");
    Instance& i = instance(me);
    i.validator->restartDelayMs = 150;
    i.validator->maxRestartDelayMs = 400;
    i.validator->startListening();
    ASSERT_TRUE(waitLogged("LANTrustValidator: Updated friends list (1 friends)"));
    ASSERT_TRUE(i.validator->isListening());

    // The listener is lost, and the next two attempts fail as well.
    log.clear();
    i.store->failListens = 2;
    i.store->breakListeners();
    ASSERT_TRUE(waitUntil([&] { return !i.validator->isListening(); }));
    befriend("me", "cy");
    ASSERT_TRUE(waitLogged("LANTrustValidator: Updated friends list (2 friends)", 10000)) << log.join('\n').toStdString();
    EXPECT_TRUE(i.validator->isListening());
    EXPECT_EQ(log.count("LANTrustValidator: Error listening for friends - " + ProbeStore::listenerError().toString()), 1)
        << log.join('\n').toStdString();
    // One start and three restarts, after 150, 300 and 400 ms (timers may run a little early).
    ASSERT_EQ(i.store->listens.size(), 4);
    const QList<qint64>& at = i.store->listens;
    EXPECT_GE(at[1] - at[0], 135);
    EXPECT_GE(at[2] - at[1], 270);
    EXPECT_GE(at[3] - at[2], 360);

    // Cy, added while the listener was down, is let in on the local link.
    ScriptedClient c(i.server->serverPort(), cy.tls());
    c.sendJson(handshakeJson("cy"));
    ASSERT_TRUE(c.waitFrames(1));
    EXPECT_TRUE(c.frames().first()["payload"].toObject()["accepted"].toBool());
    EXPECT_TRUE(waitUntil([&] { return i.manager->isConnected("cy"); }));

    // A later outage is logged again; stopping ends the restarts.
    log.clear();
    i.store->failListens = 100;
    i.store->breakListeners();
    ASSERT_TRUE(waitLogged("LANTrustValidator: Error listening for friends - " + ProbeStore::listenerError().toString()));
    i.validator->stopListening();
    const qsizetype attempts = i.store->listens.size();
    spin(900);
    EXPECT_EQ(i.store->listens.size(), attempts);
    EXPECT_FALSE(i.validator->isListening());
}

} // namespace
