// Bad ids, bad field names, wrong-typed and damaged stored data: an error value or the
// reader's default, never a crash or a wrong write.
#include "CloudTestSupport.h"

#include "platform/cloud/CloudCodec.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QCborMap>
#include <QCborStreamWriter>
#include <QCborValue>

#include <cmath>
#include <limits>

using namespace cloudtest;

namespace {

// Reuses the AliceAndBob fixture for its store, seeder and helpers such as doc, user and pingData.
class BadInput : public AliceAndBob {};

} // namespace

TEST_F(BadInput, AnAddressWithASlashIsNoDocumentId)
{
    // A slash inside document() yields an id spanning two path segments, which makes the ref
    // invalid rather than a nested path.
    const CloudDocumentRef invite = CloudCollectionRef("pending_invites").document("ann/x@example.com");
    ASSERT_FALSE(invite.isValid());
    // Set, delete, batched delete and get on the invalid ref must all fail with InvalidArgument
    // and a message; the lambda turns the get's document result into a void result so all four fit
    // one array.
    const CloudResult<void> results[] = {
        await(store->setData(invite, {{"invites", CloudArray{}}}, true)),
        await(store->deleteDocument(invite)),
        await(store->commit(CloudWriteBatch().deleteDocument(invite))),
        [&]() -> CloudResult<void> {
            auto r = await(store->getDocument(invite));
            return r.ok() ? CloudResult<void>() : CloudResult<void>(r.error());
        }(),
    };
    for (const auto& r : results) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), CloudError::Code::InvalidArgument);
        EXPECT_FALSE(r.error().message().isEmpty());
    }
    // A slash in a parent document's id makes the collection under it invalid too.
    auto added = await(store->addDocument(CloudCollectionRef("users").document("a/b").collection("incoming_pings"), pingData("alice")));
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().code(), CloudError::Code::InvalidArgument);
    // Nothing landed anywhere, not even the part before the slash.
    EXPECT_TRUE(fx.seeder().getDocuments(CloudCollectionRef("pending_invites"))->isEmpty());
    EXPECT_FALSE(fx.seeder().getDocument(doc("pending_invites/ann"))->exists());
}

TEST_F(BadInput, BadFieldNamesAreRefusedAndNothingIsWritten)
{
    // Names with quotes, a NUL, nothing, a dot, a slash, a leading digit, a space, backticks or a
    // semicolon; each is refused at the top level, in a nested map and in a map inside an array,
    // and the whole write fails, so even "name" is not stored.
    const QString names[] = {
        "na\"me", "na'me", QString("na") + QChar(0) + "me", "", "a.b", "a/b", "1st", "with space", "`x`", "x;DROP",
    };
    for (const QString& n : names) {
        // The NUL is replaced in the trace text so the output stays printable.
        SCOPED_TRACE(QString(n).replace(QChar(0), "\\0").toStdString());
        auto top = await(store->setData(doc("users/alice"), {{"name", "ok"}, {n, "x"}}, true));
        ASSERT_FALSE(top.ok());
        EXPECT_EQ(top.error().code(), CloudError::Code::InvalidArgument);
        auto nested = await(store->setData(doc("users/alice"), {{"name", "ok"}, {"profile", CloudMap{{n, 1}}}}, true));
        ASSERT_FALSE(nested.ok());
        EXPECT_EQ(nested.error().code(), CloudError::Code::InvalidArgument);
        auto inArray = await(store->setData(doc("users/alice"), {{"list", CloudArray{CloudMap{{n, 1}}}}}, true));
        ASSERT_FALSE(inArray.ok());
        EXPECT_FALSE(fx.seeder().getDocument(doc("users/alice"))->exists());
    }
    // Filter field names go through the same check as written ones.
    auto q = await(store->getDocuments(CloudCollectionRef("users").whereEqualTo("a\"b", "x")));
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().code(), CloudError::Code::InvalidArgument);
    // Text that cannot be stored as UTF-8.
    auto bad = await(store->setData(doc("users/alice"), {{"name", QString(QChar(0xDC00))}}, true));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code(), CloudError::Code::InvalidArgument);
}

TEST_F(BadInput, WrongTypedStoredValuesGiveTheReadersDefault)
{
    // The seeder writes without the store's checks, so fields can hold types the readers do not
    // expect.
    fx.seeder().setData(doc("users/bob"), {{"name", 5}, {"is_dnd", "yes"}, {"last_ping", "yesterday"}, {"status", true},
                                           {"avatar_url", CloudValue::null()}, {"email", 5}});
    auto got = await(store->getDocument(doc("users/bob")));
    ASSERT_TRUE(got.ok());
    // field returns the given default and optionalField returns empty whenever the stored type
    // differs; a stored null also reads as absent.
    EXPECT_EQ(got->field<QString>("name", "Unknown"), "Unknown");
    EXPECT_FALSE(got->field<bool>("is_dnd", false));
    EXPECT_FALSE(got->optionalField<QDateTime>("last_ping").has_value());
    EXPECT_FALSE(got->optionalField<QString>("status").has_value());
    EXPECT_FALSE(got->optionalField<QString>("avatar_url").has_value());
    // A wrong type never matches a filter either.
    auto q = await(store->getDocuments(CloudCollectionRef("users").whereEqualTo("email", "5")));
    ASSERT_TRUE(q.ok());
    EXPECT_TRUE(q->isEmpty());
}

TEST_F(BadInput, ADamagedRowIsAnErrorForItselfAndInvisibleToQueries)
{
    fx.seeder().setData(doc("users/carol"), {{"name", "Carol"}, {"email", "shared@example.com"}});
    // Nine raw bytes that do not decode as a document.
    ASSERT_TRUE(fx.seeder().putRawDocument(doc("users/bob"), QByteArray("\xff\x00garbage", 9)).ok());
    const CloudQuery byAddress = CloudCollectionRef("users").whereEqualTo("email", "shared@example.com");

    auto got = await(store->getDocument(doc("users/bob")));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), CloudError::Code::DataLoss);

    // The query skips the damaged row and returns only carol, where a read of that row alone gives
    // DataLoss.
    auto q = await(store->getDocuments(byAddress));
    ASSERT_TRUE(q.ok()) << q.error().toString().toStdString();
    QStringList ids;
    for (const auto& d : q->documents())
        ids << d.documentId();
    EXPECT_EQ(ids, QStringList{"carol"});

    Deliveries seen;
    // The listener's first delivery succeeds with one document, so the damaged row does not break
    // listeners either.
    auto reg = store->addSnapshotListener(byAddress, seen.callback());
    ASSERT_TRUE(testutil::waitUntil([&] { return seen.all.size() == 1; }));
    ASSERT_TRUE(seen.all[0].ok());
    EXPECT_EQ(seen.last().count(), 1);

    // Merging into it or updating it would build on data we cannot read: refused, row kept.
    store->setSignedInUser(user("bob"));
    // Merge and update both build on the stored data, so both fail with DataLoss, and the seeder
    // still finds the raw row unreadable afterwards.
    for (const CloudResult<void>& r : {await(store->setData(doc("users/bob"), {{"status", "online"}}, true)),
                                       await(store->updateData(doc("users/bob"), {{"status", "online"}}))}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), CloudError::Code::DataLoss);
    }
    EXPECT_EQ(fx.seeder().getDocument(doc("users/bob")).error().code(), CloudError::Code::DataLoss);

    // A full set replaces it.
    ASSERT_TRUE(await(store->setData(doc("users/bob"), {{"name", "Bob"}}, false)).ok());
    EXPECT_EQ(await(store->getDocument(doc("users/bob")))->field<QString>("name", ""), "Bob");
    reg.remove();
}

TEST_F(BadInput, AStoredValueOfAnUnknownKindDropsOnlyThatField)
{
    // One readable field, then a byte string, an unknown tag, a bad key and an integer key;
    // reading keeps only "name" and drops the rest one by one.
    QCborMap m;
    m.insert(QStringLiteral("name"), QStringLiteral("Bob"));
    m.insert(QStringLiteral("avatar_url"), QCborValue(QByteArray("bytes are no value of ours")));
    m.insert(QStringLiteral("last_ping"), QCborValue(QCborTag(999), 5));
    m.insert(QStringLiteral("bad\"key"), 1);
    m.insert(1, QStringLiteral("integer key"));
    ASSERT_TRUE(fx.seeder().putRawDocument(doc("users/bob"), m.toCborValue().toCbor()).ok());
    auto got = await(store->getDocument(doc("users/bob")));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->data().keys(), QStringList{"name"});
    EXPECT_EQ(got->field<QString>("avatar_url", "none"), "none");

    // Not a map at all: damaged.
    ASSERT_TRUE(fx.seeder().putRawDocument(doc("users/bob"), QCborValue(42).toCbor()).ok());
    EXPECT_EQ(await(store->getDocument(doc("users/bob"))).error().code(), CloudError::Code::DataLoss);
}

TEST_F(BadInput, AnInvalidListenerQueryIsOneErrorDelivery)
{
    Deliveries got;
    // The listener gets exactly one delivery, an InvalidArgument error; the extra 100 ms spin
    // gives a second delivery time to show, and the registration ends inactive.
    auto reg = store->addSnapshotListener(CloudCollectionRef("users").document("alice").collection("incoming_pings").whereEqualTo("read", 1.5),
                                          got.callback());
    ASSERT_TRUE(testutil::waitUntil([&] { return !got.all.isEmpty(); }));
    testutil::spin(100);
    ASSERT_EQ(got.all.size(), 1);
    EXPECT_EQ(got.all[0].error().code(), CloudError::Code::InvalidArgument);
    EXPECT_FALSE(reg.isActive());
}

TEST_F(BadInput, NonFiniteNumbersAreRefusedAtWriteAndNothingIsWritten)
{
    // NaN and both infinities, each tried at the top level, nested in a map, inside an array, and
    // through addDocument; every write is refused and nothing is stored.
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (double v : bad) {
        SCOPED_TRACE(v);
        const CloudMap forms[] = {
            {{"weight", v}},
            {{"profile", CloudMap{{"weight", v}}}},
            {{"list", CloudArray{1.0, v}}},
        };
        for (const CloudMap& data : forms) {
            auto r = await(store->setData(doc("users/alice"), data, true));
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().code(), CloudError::Code::InvalidArgument);
        }
        CloudMap ping = pingData("alice");
        ping.insert("weight", v);
        auto added = await(store->addDocument(pingsOf("bob"), ping));
        ASSERT_FALSE(added.ok());
        EXPECT_EQ(added.error().code(), CloudError::Code::InvalidArgument);
    }
    EXPECT_FALSE(fx.seeder().getDocument(doc("users/alice"))->exists());
    EXPECT_TRUE(fx.seeder().getDocuments(pingsOf("bob"))->isEmpty());
    // Finite decimals still go in.
    EXPECT_TRUE(await(store->setData(doc("users/alice"), {{"weight", -0.0}, {"big", 1e308}}, true)).ok());
}

// Documents that already hold a NaN (written before it was refused) still read, and their
// rightful writers are not locked out: an unchanged NaN is no change.
TEST_F(BadInput, AStoredNaNStillReadsAndLocksNobodyOut)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Encodes straight through cloudcodec, past the write checks, so the stored documents already
    // hold a NaN.
    auto withNaN = [&](CloudMap m) {
        m.insert("weight", nan);
        return cloudcodec::encode(m);
    };
    CloudMap ping = pingData("bob");
    ping.insert("timestamp", CloudTimestamp::now());
    ASSERT_TRUE(fx.seeder().putRawDocument(doc("users/alice/incoming_pings/p1"), withNaN(ping)).ok());
    const CloudMap request{{"from_user_id", "carol"}, {"from_user_name", "carol"}, {"from_user_email", "carol@example.com"},
                           {"to_user_id", "alice"},   {"to_email", "alice@example.com"}, {"status", "pending"},
                           {"created_at", CloudTimestamp::now()}};
    ASSERT_TRUE(fx.seeder().putRawDocument(doc("friend_requests/r1"), withNaN(request)).ok());
    ASSERT_TRUE(fx.seeder().putRawDocument(doc("friend_requests/r2"), withNaN(request)).ok());
    const CloudMap entry{{"from_user_id", "carol"}, {"from_user_name", "carol"}, {"created_at", CloudTimestamp(1000)},
                         {"weight", nan}};
    ASSERT_TRUE(fx.seeder().putRawDocument(doc("pending_invites/dave@example.com"),
                                           cloudcodec::encode({{"invites", CloudArray{entry}}})).ok());

    auto got = await(store->getDocument(doc("users/alice/incoming_pings/p1")));
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(std::isnan(got->field<double>("weight", 0)));
    // A NaN compares equal to itself here, so writes that leave "weight" unchanged do not count as
    // changing it.
    EXPECT_TRUE(got->data().value("weight") == CloudValue(nan)) << "the same NaN compares equal";

    // The update, the rejection and the accepting batch each leave the stored NaN as it was, and
    // all succeed.
    EXPECT_TRUE(await(store->updateData(doc("users/alice/incoming_pings/p1"), {{"read", true}})).ok());
    EXPECT_TRUE(await(store->updateData(doc("friend_requests/r1"), {{"status", "rejected"}})).ok());
    CloudWriteBatch accept;
    accept.updateData(doc("friend_requests/r2"), {{"status", "accepted"}});
    accept.setData(doc("users/alice/friends/carol"), {{"friend_user_id", "carol"}, {"added_at", CloudValue::serverTimestamp()}});
    accept.setData(doc("users/carol/friends/alice"), {{"friend_user_id", "alice"}, {"added_at", CloudValue::serverTimestamp()}});
    EXPECT_TRUE(await(store->commit(accept)).ok());

    // A later inviter of the same address appends behind the stored entry.
    CloudArray invites = await(store->getDocument(doc("pending_invites/dave@example.com")))->data().value("invites").toArray();
    ASSERT_EQ(invites.size(), 1);
    invites << CloudMap{{"from_user_id", "alice"}, {"from_user_name", "alice"}, {"created_at", CloudTimestamp::now()}};
    EXPECT_TRUE(await(store->setData(doc("pending_invites/dave@example.com"), {{"invites", invites}}, true)).ok());
}

TEST_F(BadInput, OversizeDocumentsAndBatchesAreRefusedWhole)
{
    // 1000 × 1024 = 1,024,000 characters stays under the 1 MiB cap of 1,048,576 bytes; merging in
    // another 102,400 takes the document past it.
    const QString underCap(1000 * 1024, QLatin1Char('x'));
    EXPECT_TRUE(await(store->setData(doc("users/alice"), {{"bio", underCap}}, true)).ok());
    // Growing it past the cap by a merge is refused too; what was there stays.
    auto grown = await(store->setData(doc("users/alice"), {{"more", underCap.left(100 * 1024)}}, true));
    ASSERT_FALSE(grown.ok());
    EXPECT_EQ(grown.error().code(), CloudError::Code::InvalidArgument);
    EXPECT_TRUE(grown.error().message().contains("1 MiB")) << grown.error().message().toStdString();
    EXPECT_FALSE(fx.seeder().getDocument(doc("users/alice"))->data().contains("more"));

    // Eleven documents of 1,000,000 bytes each: every one fits, the batch does not.
    CloudWriteBatch big;
    // Seeds eleven small pings so the batch below has a document to delete.
    for (int i = 0; i < 11; ++i)
        big.setData(doc(QString("users/alice/incoming_pings/p%1").arg(i)), {{"read", true}});
    fx.seeder().commit(big);
    CloudWriteBatch b;
    b.deleteDocument(doc("users/alice/incoming_pings/p0"));
    // Eleven invite documents of about 1,000,000 bytes each: each fits under the document cap, but
    // together they are refused, and so is the delete of p0 in the same batch.
    for (int i = 0; i < 11; ++i)
        b.setData(doc(QString("pending_invites/x%1@example.com").arg(i)),
                  {{"invites", CloudArray{CloudMap{{"from_user_id", "alice"}, {"from_user_name", "alice"},
                                                   {"note", underCap.left(1000000)}}}}},
                  true);
    auto r = await(store->commit(b));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), CloudError::Code::InvalidArgument);
    EXPECT_TRUE(fx.seeder().getDocuments(CloudCollectionRef("pending_invites"))->isEmpty());
    EXPECT_TRUE(fx.seeder().getDocument(doc("users/alice/incoming_pings/p0"))->exists());

    // Ten of them fit, and so does deleting every ping at once.
    b = CloudWriteBatch();
    // Ten such documents, about 10,000,000 bytes, commit, so the batch limit lies between ten and
    // eleven of them; eleven deletes passing shows the limit counts size, not eleven operations.
    for (int i = 0; i < 10; ++i)
        b.setData(doc(QString("pending_invites/x%1@example.com").arg(i)),
                  {{"invites", CloudArray{CloudMap{{"from_user_id", "alice"}, {"from_user_name", "alice"},
                                                   {"note", underCap.left(1000000)}}}}},
                  true);
    EXPECT_TRUE(await(store->commit(b)).ok());
    CloudWriteBatch clear;
    for (int i = 0; i < 11; ++i)
        clear.deleteDocument(doc(QString("users/alice/incoming_pings/p%1").arg(i)));
    EXPECT_TRUE(await(store->commit(clear)).ok());
}

TEST_F(BadInput, StoredNumbersOfEveryCborWidthReadAsTheirValue)
{
    // Writes CBOR by hand to use widths and kinds the codec's own encoder may not produce: 64-bit
    // extremes, half and single floats, an array holding bytes, and a nested map with an integer
    // key.
    QByteArray bytes;
    QCborStreamWriter w(&bytes);
    w.startMap();
    w.append(QLatin1String("min"));
    w.append(std::numeric_limits<qint64>::min());
    w.append(QLatin1String("max"));
    w.append(std::numeric_limits<qint64>::max());
    w.append(QLatin1String("neg"));
    w.append(qint64(-42));
    w.append(QLatin1String("half"));
    w.append(qfloat16(1.5f));
    w.append(QLatin1String("single"));
    w.append(0.25f);
    w.append(QLatin1String("list"));
    w.startArray();
    w.append(1);
    w.append(QByteArray("bytes")); // a kind we do not keep: the whole list goes
    w.endArray();
    w.append(QLatin1String("inner"));
    w.startMap();
    w.append(7);
    w.append(QLatin1String("integer key"));
    w.append(QLatin1String("ok"));
    w.append(true);
    w.endMap();
    w.endMap();
    ASSERT_TRUE(fx.seeder().putRawDocument(doc("users/bob"), bytes).ok());
    auto got = await(store->getDocument(doc("users/bob")));
    ASSERT_TRUE(got.ok());
    // Integers at both ends of the qint64 range read back exactly, as do 1.5 and 0.25, which half
    // and single floats hold without rounding.
    EXPECT_EQ(got->field<qint64>("min", 0), std::numeric_limits<qint64>::min());
    EXPECT_EQ(got->field<qint64>("max", 0), std::numeric_limits<qint64>::max());
    EXPECT_EQ(got->field<qint64>("neg", 0), -42);
    EXPECT_EQ(got->field<double>("half", 0), 1.5);
    EXPECT_EQ(got->field<double>("single", 0), 0.25);
    // An array with one unsupported element is dropped whole, while a map drops only its bad key
    // and keeps "ok".
    EXPECT_FALSE(got->data().contains("list"));
    EXPECT_TRUE(got->data().value("inner") == CloudValue(CloudMap{{"ok", true}}));
}
