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
        store = std::make_unique<SqliteCloudStore>(dbPath);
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

    std::unique_ptr<SqliteCloudStore> store;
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

    // Stopped: the set stays as it was.
    validator->stopListening();
    addFriendDoc("dan", {{"friend_user_id", "dan"}});
    spin(300);
    EXPECT_FALSE(validator->friendUserIds().contains("dan"));
    EXPECT_TRUE(isFriend("ann"));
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

// The handshake key is stored by the signed-in user in their own document, merged.
TEST_F(ValidatorTest, KeysOfSeveralMachinesAreKeptSideBySide)
{
    HandshakeAuthenticator first(store.get());
    HandshakeAuthenticator second(store.get());
    ASSERT_TRUE(QCoro::waitFor(first.publishKey("me")));
    ASSERT_TRUE(QCoro::waitFor(second.publishKey("me")));
    const auto doc = seeder->getDocument(CloudStore::document("users/me"));
    ASSERT_TRUE(doc.ok());
    const CloudMap keys = *doc->optionalField<CloudMap>(HandshakeAuthenticator::keysField);
    EXPECT_EQ(keys.value(first.keyId()).toText(), first.publicKeyText());
    EXPECT_EQ(keys.value(second.keyId()).toText(), second.publicKeyText());
    // Nobody writes keys into another user's document.
    EXPECT_FALSE(QCoro::waitFor(first.publishKey("ann")));
}

} // namespace
