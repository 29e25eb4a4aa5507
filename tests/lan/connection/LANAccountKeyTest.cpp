// One key per account on a profile: in the profile folder under the account's id, published
// only in that account's document, withdrawn at sign-out; a link whose key leaves its
// user's document ends.
#include "LanNetSupport.h"

#include <QFile>
#include <sys/stat.h>

using namespace lantest;

namespace {

class AccountKeyTest : public LanFixture {
protected:
    void SetUp() override
    {
        LanFixture::SetUp();
        alice = makeUser("alice");
        bob = makeUser("bob");
        carol = makeUser("carol");
        befriend("alice", "bob");
        befriend("carol", "bob");
        profileDir = dir.filePath("profile/brelvo");
        store = std::make_unique<ProbeStore>(dbPath);
    }
    void TearDown() override
    {
        profile.reset();
        store.reset();
        LanFixture::TearDown();
    }
    // The profile's identity, as the application makes it: a key file per account.
    void openProfile()
    {
        const QString folder = profileDir;
        profile = std::make_unique<LANIdentity>(
            store.get(), [folder](const QString& u) { return LANIdentity::loadOrCreate(LANIdentity::keyPathFor(folder, u)); },
            "slot_profile", LANIdentity::Options{});
    }
    void signIn(const QString& user)
    {
        store->setSignedInUser(CloudUser{user, user + "@example.com"});
        profile->startPublishing(user);
        ASSERT_TRUE(waitUntil([&] { return profile->isPublishedFor(user); })) << log.join('\n').toStdString();
    }
    CloudMap keysOf(const QString& user)
    {
        const auto doc = seeder->getDocument(CloudStore::document("users/" + user));
        return doc.ok() ? doc->optionalField<CloudMap>(LANIdentity::keysField).value_or(CloudMap{}) : CloudMap{};
    }
    // Bob's answer to a handshake in user's name under the given key.
    bool bobAccepts(Instance& b, const QString& user, const LANIdentity::Material& key)
    {
        ScriptedClient c(b.server->serverPort(), key);
        c.sendJson(handshakeJson(user));
        if (!c.waitFrames(1))
            return false;
        return c.frames()[0].value("payload").toObject().value("accepted").toBool();
    }

    TestUser alice, bob, carol;
    QString profileDir;
    std::unique_ptr<ProbeStore> store;
    std::unique_ptr<LANIdentity> profile;
};

// Alice signs out of a profile and Carol signs in on it: Carol's key is her own, Alice's
// left Alice's document, and neither speaks for Alice any more.
TEST_F(AccountKeyTest, EachAccountHasItsOwnKeyAndAliceIsWithdrawnAtSignOut)
{
    Instance& b = instance(bob);
    openProfile();
    signIn("alice");
    const QByteArray aliceKey = profile->keyHash();
    const QString alicePath = LANIdentity::keyPathFor(profileDir, "alice");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(alicePath).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto aliceMaterial = LANIdentity::loadOrCreate(alicePath);
    ASSERT_TRUE(aliceMaterial);
    EXPECT_TRUE(bobAccepts(b, "alice", *aliceMaterial));
    const CloudMap seeded = keysOf("alice");
    EXPECT_EQ(seeded.value("slot_profile").toText(), LANIdentity::hashText(aliceKey));

    // Sign-out: one write while still signed in, then the user goes.
    auto withdrawing = profile->withdraw("alice");
    profile->stopPublishing();
    store->setSignedInUser(CloudUser{});
    EXPECT_TRUE(QCoro::waitFor(std::move(withdrawing)));
    EXPECT_FALSE(keysOf("alice").contains("slot_profile"));
    EXPECT_EQ(keysOf("alice").value("seeded"), seeded.value("seeded")); // other profiles' entries stay
    EXPECT_FALSE(bobAccepts(b, "alice", *aliceMaterial));

    signIn("carol");
    EXPECT_NE(profile->keyHash(), aliceKey);
    const auto carolMaterial = LANIdentity::loadOrCreate(LANIdentity::keyPathFor(profileDir, "carol"));
    ASSERT_TRUE(carolMaterial);
    EXPECT_EQ(keyHashOf(*carolMaterial), profile->keyHash());
    EXPECT_FALSE(keysOf("alice").contains("slot_profile"));
    EXPECT_EQ(keysOf("carol").value("slot_profile").toText(), LANIdentity::hashText(profile->keyHash()));
    // Carol's copy of a key is accepted as Carol's, never as Alice's.
    EXPECT_FALSE(bobAccepts(b, "alice", *carolMaterial));
    EXPECT_TRUE(bobAccepts(b, "carol", *carolMaterial));
}

TEST_F(AccountKeyTest, KeyFileNamesStayInsideTheProfileFolder)
{
    for (const QString& id : {QString("../../etc/x"), QString("a/b"), QString(""), QString(200, 'a')}) {
        const QString path = LANIdentity::keyPathFor(profileDir, id);
        EXPECT_TRUE(path.startsWith(profileDir + "/lan_keys/")) << path.toStdString();
        EXPECT_FALSE(path.mid(profileDir.size() + 10).contains('/')) << path.toStdString();
    }
    EXPECT_EQ(LANIdentity::keyPathFor(profileDir, "alice"), profileDir + "/lan_keys/alice.pem");
}

// A link whose key is withdrawn or replaced in its user's document ends at the next check.
TEST_F(AccountKeyTest, LinkEndsWhenItsKeyIsWithdrawnOrReplaced)
{
    Instance& b = instance(bob, 5000, true, QHostAddress::LocalHost, 200);
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "withdrawn");
        publishKey(alice);
        ScriptedClient a(b.server->serverPort(), alice.tls());
        a.sendJson(handshakeJson("alice"));
        ASSERT_TRUE(waitUntil([&] { return b.manager->isConnected("alice"); }));
        spin(500);
        EXPECT_TRUE(b.manager->isConnected("alice")); // still published: the link stays
        const CloudMap keys = replace ? CloudMap{{"seeded", QString(64, 'c')}} : CloudMap{};
        ASSERT_TRUE(seeder->updateData(CloudStore::document("users/alice"), {{LANIdentity::keysField, keys}}).ok());
        ASSERT_TRUE(waitUntil([&] { return !b.manager->isConnected("alice"); }, 2000));
        EXPECT_TRUE(logged("LANConnectionManager: Key no longer published by alice"));
        EXPECT_TRUE(a.waitClosed());
    }
}

} // namespace
