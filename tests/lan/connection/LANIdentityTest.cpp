// The profile's TLS identity: kept in a private file across runs, and its key hash
// published in the user's own document under the profile's slot, retried until stored.
#include "LanNetSupport.h"

#include <QFile>
#include <sys/stat.h>

using namespace lantest;

namespace {

// Each test starts with a users/me document holding only a name, and a ProbeStore on the fixture's
// database signed in as "me", so every publication here targets that user's own document.
class IdentityTest : public LanFixture {
protected:
    void SetUp() override
    {
        LanFixture::SetUp();
        seeder->setData(CloudStore::document("users/me"), {{"name", "me"}});
        store = std::make_unique<ProbeStore>(dbPath);
        store->setSignedInUser(CloudUser{"me", "me@example.com"});
    }
    void TearDown() override
    {
        // The store is released before the base teardown, while what it was built on still exists.
        store.reset();
        LanFixture::TearDown();
    }
    CloudMap keys()
    {
        // Reads through the seeder rather than the store under test; a missing document and a
        // missing keys field both yield an empty map.
        const auto doc = seeder->getDocument(CloudStore::document("users/me"));
        return doc.ok() ? doc->optionalField<CloudMap>(LANIdentity::keysField).value_or(CloudMap{}) : CloudMap{};
    }
    std::unique_ptr<ProbeStore> store;
};

TEST_F(IdentityTest, KeptInAPrivateFileAndReusedAcrossRuns)
{
    const QString path = dir.filePath("config/brelvo/lan_identity.pem");
    const auto first = LANIdentity::loadOrCreate(path);
    ASSERT_TRUE(first);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // Only the permission bits are compared: 0600 is read and write for the owner, nothing for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto again = LANIdentity::loadOrCreate(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->certificatePem, first->certificatePem);
    EXPECT_EQ(again->privateKeyPem, first->privateKeyPem);

    // A damaged or mismatched file is replaced by a new identity, never used.
    const auto other = LANIdentity::generate();
    // Two bad files: bytes that do not parse, and a valid private key followed by a certificate
    // belonging to a different identity.
    for (const QByteArray& bad : {QByteArray("garbage"), first->privateKeyPem + other->certificatePem}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bad);
        f.close();
        const auto made = LANIdentity::loadOrCreate(path);
        ASSERT_TRUE(made);
        // The replacement is a fresh identity: neither the earlier certificate nor the mismatched
        // one survives.
        EXPECT_NE(made->certificatePem, first->certificatePem);
        EXPECT_NE(made->certificatePem, other->certificatePem);
        EXPECT_TRUE(LANIdentity(nullptr, made, "s").isValid());
    }
    // slotFor gives the same slot for the same directory and a different one for another
    // directory.
    EXPECT_EQ(LANIdentity::slotFor(dir.filePath("config/brelvo")), LANIdentity::slotFor(dir.filePath("config/brelvo")));
    EXPECT_NE(LANIdentity::slotFor(dir.filePath("config/brelvo")), LANIdentity::slotFor(dir.filePath("other/brelvo")));
}

// Each profile has one entry; publishing again replaces it, other profiles' entries stay,
// entries no peer could check are dropped.
TEST_F(IdentityTest, PublicationReplacesTheProfilesEntryAndKeepsOthers)
{
    // Sixty-four characters, the length the test later expects of hashText output.
    const QString otherHash = QString(64, 'a');
    // Three prior entries: another profile's slot, an entry under "k0123" whose value is not a
    // 64-character hash, and a stale slot_me. After publishing, the map keeps slot_laptop and the
    // new slot_me, so its size is 2.
    seeder->setData(CloudStore::document("users/me"),
                    {{LANIdentity::keysField, CloudMap{{"slot_laptop", otherHash},
                                                       {"k0123", "c3RhbGUgcHJvb2Yga2V5"},
                                                       {"slot_me", QString(64, 'b')}}}},
                    true);
    LANIdentity identity(store.get(), LANIdentity::generate(), "slot_me");
    identity.startPublishing("me");
    // On timeout the captured log is printed to show why publishing never finished.
    ASSERT_TRUE(waitUntil([&] { return identity.isPublishedFor("me"); })) << log.join("\n").toStdString();
    EXPECT_TRUE(logged("LANIdentity: Published key for me"));
    const CloudMap k = keys();
    EXPECT_EQ(k.size(), 2);
    EXPECT_EQ(k.value("slot_laptop").toText(), otherHash);
    EXPECT_EQ(k.value("slot_me").toText(), LANIdentity::hashText(identity.keyHash()));
    EXPECT_EQ(k.value("slot_me").toText().size(), 64);

    // A later run with a new identity replaces the entry rather than adding one.
    LANIdentity renewed(store.get(), LANIdentity::generate(), "slot_me");
    renewed.startPublishing("me");
    ASSERT_TRUE(waitUntil([&] { return renewed.isPublishedFor("me"); }));
    EXPECT_EQ(keys().size(), 2);
    EXPECT_EQ(keys().value("slot_me").toText(), LANIdentity::hashText(renewed.keyHash()));
    // isPublishedKey reads back the stored entry, so only the renewed hash matches and the first
    // identity's hash is gone.
    EXPECT_TRUE(QCoro::waitFor(renewed.isPublishedKey("me", renewed.keyHash())));
    EXPECT_FALSE(QCoro::waitFor(renewed.isPublishedKey("me", identity.keyHash())));
}

TEST_F(IdentityTest, FailedPublicationIsRetriedWithGrowingDelaysUntilItIsStored)
{
    // Three writes fail, which the test expects to give three logged errors before the fourth
    // attempt stores the key.
    store->failWrites = 3;
    LANIdentity::Options o;
    // Delays start at 20 ms, double, and are capped at 50 ms: 20, then 40, then 80 capped to 50,
    // matching the three retry lines below.
    o.firstRetryMs = 20;
    o.maxRetryMs = 50;
    LANIdentity identity(store.get(), LANIdentity::generate(), "slot_me", o);
    int published = 0;
    QObject::connect(&identity, &LANIdentity::keyPublished, [&] { ++published; });
    identity.startPublishing("me");
    ASSERT_TRUE(waitUntil([&] { return identity.isPublishedFor("me"); }));
    // keyPublished is expected once, for the stored write only, not once per attempt.
    EXPECT_EQ(published, 1);
    EXPECT_EQ(log.count("LANIdentity: Error publishing key - " + CloudError(CloudError::Code::Unavailable,
                                                                            "The store is unreachable").toString()),
              3);
    EXPECT_TRUE(logged("LANIdentity: Retrying key publication in 20 ms"));
    EXPECT_TRUE(logged("LANIdentity: Retrying key publication in 40 ms"));
    EXPECT_TRUE(logged("LANIdentity: Retrying key publication in 50 ms"));
    EXPECT_EQ(keys().value("slot_me").toText(), LANIdentity::hashText(identity.keyHash()));

    // Stopped while failing: no more attempts.
    store->failWrites = 1000;
    LANIdentity stopped(store.get(), LANIdentity::generate(), "slot_2", o);
    stopped.startPublishing("me");
    ASSERT_TRUE(waitLogged("LANIdentity: Retrying key publication in 20 ms"));
    stopped.stopPublishing();
    // failWrites falls with each attempt, so a value unchanged after 300 ms shows that no write
    // was tried after stopPublishing.
    const int left = store->failWrites;
    spin(300);
    EXPECT_EQ(store->failWrites, left);
    EXPECT_FALSE(stopped.isPublishedFor("me"));
}

// Nobody writes keys into another user's document.
TEST_F(IdentityTest, AnotherUsersDocumentIsNeverWritten)
{
    // Ann's document exists, so a missing keys field afterwards means the write did not land, not
    // that there was nothing to write to.
    seeder->setData(CloudStore::document("users/ann"), {{"name", "ann"}});
    LANIdentity::Options o;
    o.firstRetryMs = 20;
    LANIdentity identity(store.get(), LANIdentity::generate(), "slot_me", o);
    identity.startPublishing("ann");
    // A retry line appears only after the first attempt on ann's document has failed.
    ASSERT_TRUE(waitLogged("LANIdentity: Retrying key publication in 20 ms"));
    identity.stopPublishing();
    const auto doc = seeder->getDocument(CloudStore::document("users/ann"));
    ASSERT_TRUE(doc.ok());
    EXPECT_FALSE(doc->optionalField<CloudMap>(LANIdentity::keysField));
}

} // namespace
