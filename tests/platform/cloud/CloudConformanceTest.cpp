// What every backend of the store must do: values, references, queries, writes, batches and
// listeners. Runs against each backend, signed in as alice.
#include "CloudTestSupport.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QThread>

#include <sys/stat.h>

using namespace cloudtest;

namespace {

// Parameterized over the backend. The tests use the `store` and `fx` members that come from
// AliceAndBobOn: `store` is the store under test, and `fx.seeder()` writes and reads back around
// it.
class Conformance : public AliceAndBobOn {};

} // namespace

// Each TEST_P below runs twice, once for the embedded backend and once for the remote one.
// backendParamName gives each instance its readable suffix.
INSTANTIATE_TEST_SUITE_P(Backends, Conformance, ::testing::Values(Backend::Embedded, Backend::Remote), backendParamName);

TEST_P(Conformance, EveryTypeSurvivesTheStoreAndStaysItsType)
{
    // A map holding a mixed array, so the round trip must keep container nesting and each
    // element's own type.
    const CloudMap nested{{"inner", CloudArray{1, "two", true}}};
    // Each row becomes one field of a single document. That document is written in one set and
    // then compared field by field.
    const struct {
        const char* field;
        CloudValue value;
    } table[] = {
        {"text", QStringLiteral("héllo \"quoted\" ' ; DROP TABLE docs; --")},
        {"empty_text", QString()},
        {"text_with_nul", QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b"))},
        {"yes", true},
        {"no", false},
        {"nothing", CloudValue::null()},
        {"whole", qint64(9007199254740993LL)}, // beyond what a double holds exactly
        {"negative", -42},
        {"decimal", 0.1},
        {"decimal_whole", 1.0},
        {"when", CloudTimestamp(1700000000123456LL)},
        {"before_epoch", CloudTimestamp(-1500)},
        {"list", CloudArray{CloudMap{{"from_user_id", "u1"}}, CloudMap{{"from_user_id", "u2"}}}},
        {"map", nested},
    };
    // The rows are added to a map that already holds an empty-text email field. The whole map is
    // written with merge off, so the stored document is exactly this data.
    CloudMap data{{"email", ""}};
    for (const auto& row : table)
        data.insert(row.field, row.value);
    ASSERT_TRUE(await(store->setData(doc("users/alice"), data, false)).ok());

    auto got = await(store->getDocument(doc("users/alice")));
    ASSERT_TRUE(got.ok()) << got.error().toString().toStdString();
    ASSERT_TRUE(got->exists());
    // Type and value are checked separately. An integer that came back as a double would fail the
    // type check even where the digits match.
    for (const auto& row : table) {
        SCOPED_TRACE(row.field);
        const CloudValue stored = got->data().value(row.field);
        EXPECT_EQ(stored.type(), row.value.type());
        EXPECT_TRUE(stored == row.value) << stored.debugString().toStdString();
    }
    // Type-strict equality: same digits, other types.
    EXPECT_FALSE(CloudValue(1) == CloudValue(1.0));
    // Equality is strict across kinds: boolean true is not integer 1, the text "true" is not
    // boolean true, and null is not the empty string.
    EXPECT_FALSE(CloudValue(true) == CloudValue(1));
    EXPECT_FALSE(CloudValue("true") == CloudValue(true));
    EXPECT_FALSE(CloudValue::null() == CloudValue(QString()));
}

// Typed readers never convert. A field read as the wrong kind reads like an absent or null one:
// the caller's default from cloudField, or an empty optional from cloudOptional.
TEST(CloudValues, TypedReadsGiveTheReadersDefaultForAbsentNullAndOtherTypes)
{
    // Several values are text that looks like another kind ("12", "true"), so the test can show
    // they stay text.
    const CloudMap data{{"name", "Ann"},      {"flag", true},         {"number_as_text", "12"},
                        {"nul", CloudValue::null()}, {"when", CloudTimestamp(5000)}, {"bool_as_text", "true"},
                        {"list", CloudArray{CloudMap{{"a", 1}}, "not a map"}}};
    const QString dflt = QStringLiteral("Unknown");
    struct Row {
        const char* field;
        QString text;
        bool flag;
        bool hasTime;
    } table[] = {
        {"name", "Ann", false, false},
        {"flag", dflt, true, false},
        {"number_as_text", "12", false, false},
        {"nul", dflt, false, false},
        {"when", dflt, false, true},
        {"bool_as_text", "true", false, false},
        {"absent", dflt, false, false},
    };
    // Per row: the text reader returns the string or the default, the boolean reader is true only
    // for a real boolean, and only a real timestamp yields a QDateTime.
    for (const Row& r : table) {
        SCOPED_TRACE(r.field);
        EXPECT_EQ(cloudField<QString>(data, r.field, dflt), r.text);
        EXPECT_EQ(cloudField<bool>(data, r.field, false), r.flag);
        EXPECT_EQ(cloudOptional<QDateTime>(data, r.field).has_value(), r.hasTime);
    }
    // The same timestamp also reads as a CloudTimestamp carrying its raw microseconds, here 5000.
    EXPECT_EQ(cloudOptional<CloudTimestamp>(data, "when")->microsSinceEpoch(), 5000);
    // A list with one element that is no map is not a list of maps.
    EXPECT_FALSE(cloudMapList(data, "list").has_value());
    // Numeric-looking text does not parse as an integer: "12" gives back the default -1.
    EXPECT_EQ(cloudField<qint64>(data, "number_as_text", -1), -1);

    // Each kind reads as itself and as no other.
    const CloudMap kinds{{"text", "t"},   {"bool", true},        {"integer", 7},
                         {"double", 0.5}, {"when", CloudTimestamp(1)}, {"list", CloudArray{1}},
                         {"map", CloudMap{{"a", 1}}}};
    // Every kind is tried with every reader, and exactly one reader accepts each. In particular
    // the integer 7 is not read as a double, and the double 0.5 is not read as an integer.
    for (auto it = kinds.cbegin(); it != kinds.cend(); ++it) {
        const QString& k = it.key();
        SCOPED_TRACE(k.toStdString());
        EXPECT_EQ(cloudOptional<QString>(kinds, k).has_value(), k == "text");
        EXPECT_EQ(cloudOptional<bool>(kinds, k).has_value(), k == "bool");
        EXPECT_EQ(cloudOptional<qint64>(kinds, k).has_value(), k == "integer");
        EXPECT_EQ(cloudOptional<double>(kinds, k).has_value(), k == "double");
        EXPECT_EQ(cloudOptional<CloudTimestamp>(kinds, k).has_value(), k == "when");
        EXPECT_EQ(cloudOptional<CloudArray>(kinds, k).has_value(), k == "list");
        EXPECT_EQ(cloudOptional<CloudMap>(kinds, k).has_value(), k == "map");
    }
    // The accepting reader returns the stored value unchanged.
    EXPECT_EQ(cloudOptional<QString>(kinds, "text"), QString("t"));
    EXPECT_EQ(cloudOptional<bool>(kinds, "bool"), true);
    EXPECT_EQ(cloudOptional<qint64>(kinds, "integer"), 7);
    EXPECT_EQ(cloudOptional<double>(kinds, "double"), 0.5);
    EXPECT_EQ(cloudOptional<CloudTimestamp>(kinds, "when")->microsSinceEpoch(), 1);
    EXPECT_TRUE(cloudOptional<CloudArray>(kinds, "list") == CloudArray{1});
    EXPECT_TRUE(cloudOptional<CloudMap>(kinds, "map")->value("a") == CloudValue(1));
}

// Building a reference never throws. An invalid id or path gives a reference that reports itself
// invalid and carries an InvalidArgument error.
TEST(CloudReferences, InvalidIdsAndPathsAreErrorValues)
{
    // The boundary rows: 1500 characters is accepted and 1501 is not. A lone high surrogate, an
    // embedded NUL, "." and ".." are refused, and so is the double-underscore form.
    const struct {
        QString id;
        bool valid;
    } ids[] = {
        {"alice", true},
        {"ann@example.com", true},
        {"a/b@example.com", false},
        {"", false},
        {".", false},
        {"..", false},
        {"__reserved__", false},
        {QString("a") + QChar(0), false},
        {QString(1501, QLatin1Char('x')), false},
        {QString(1500, QLatin1Char('x')), true},
        {QString(QChar(0xD800)), false},
    };
    // Each id is tried in three places, and each place must agree on validity: as a document id,
    // as a top-level collection id, and as a nested collection id.
    for (const auto& row : ids) {
        SCOPED_TRACE(row.id.left(20).toStdString());
        const CloudDocumentRef d = CloudCollectionRef("pending_invites").document(row.id);
        EXPECT_EQ(d.isValid(), row.valid);
        if (!row.valid) {
            EXPECT_EQ(d.error()->code(), CloudError::Code::InvalidArgument);
        }
        EXPECT_EQ(CloudCollectionRef(row.id).isValid(), row.valid);
        EXPECT_EQ(CloudCollectionRef("users").document("u1").collection(row.id).isValid(), row.valid);
    }
    // A document's parent is its collection, and that collection's parent is the owning document.
    EXPECT_EQ(doc("users/u1/friends/u2").parent().parent().path(), "users/u1");
    EXPECT_EQ(CloudCollectionRef("users").document("u1").collection("incoming_pings").path(), "users/u1/incoming_pings");
    // doc() refuses a path that names a collection, because it ends on a collection segment. It
    // also refuses a path with an empty segment.
    EXPECT_FALSE(doc("users").isValid());
    EXPECT_FALSE(doc("users/u1/friends").isValid());
    EXPECT_FALSE(doc("users//x").isValid());
    // An invalid reference deeper down stays invalid, with the first fault's error.
    const CloudDocumentRef deeper = CloudCollectionRef("users").document("a/b").collection("friends").document("x");
    ASSERT_FALSE(deeper.isValid());
    EXPECT_TRUE(deeper.error()->toString().contains("\"a/b\"")) << deeper.error()->toString().toStdString();
}

// Every call returns a future that is not ready yet, even when the reference is invalid from the
// start. Such errors also arrive later, through the future.
TEST_P(Conformance, ResultsNeverArriveInsideTheCall)
{
    const CloudDocumentRef bad = CloudCollectionRef("users").document("a/b");
    auto get = store->getDocument(doc("users/alice"));
    auto getBad = store->getDocument(bad);
    auto query = store->getDocuments(CloudCollectionRef("users"));
    auto set = store->setData(bad, {{"name", "x"}}, true);
    // CloudCollectionRef("a/b") is an invalid collection id, so this add later resolves to
    // InvalidArgument.
    auto add = store->addDocument(CloudCollectionRef("a/b"), {{"name", "x"}});
    auto batch = store->commit(CloudWriteBatch());
    EXPECT_FALSE(get.isReady());
    EXPECT_FALSE(getBad.isReady());
    EXPECT_FALSE(query.isReady());
    EXPECT_FALSE(set.isReady());
    EXPECT_FALSE(add.isReady());
    EXPECT_FALSE(batch.isReady());
    EXPECT_TRUE(await(std::move(get)).ok());
    EXPECT_EQ(await(std::move(add)).error().code(), CloudError::Code::InvalidArgument);
    EXPECT_TRUE(await(std::move(batch)).ok());
}

// A missing document is a successful read. It reports exists() false and empty data, so typed
// reads fall back to the caller's default.
TEST_P(Conformance, ReadingAMissingDocumentIsNoError)
{
    auto got = await(store->getDocument(doc("users/alice/friends/nobody")));
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->exists());
    EXPECT_TRUE(got->data().isEmpty());
    EXPECT_EQ(got->field<QString>("name", "Someone"), "Someone");
}

TEST_P(Conformance, SetMergeUpdateAddDelete)
{
    const CloudDocumentRef me = doc("users/alice");
    // Both sets merge. Nested maps merge key by key: profile {a:1,b:2} merged with {b:3} gives
    // {a:1,b:3}, not {b:3}.
    ASSERT_TRUE(await(store->setData(me, {{"name", "Alice"}, {"profile", CloudMap{{"a", 1}, {"b", 2}}}}, true)).ok());
    ASSERT_TRUE(await(store->setData(me, {{"status", "online"}, {"profile", CloudMap{{"b", 3}}}}, true)).ok());
    auto got = await(store->getDocument(me));
    EXPECT_EQ(got->field<QString>("name", ""), "Alice");
    EXPECT_EQ(got->field<QString>("status", ""), "online");
    EXPECT_TRUE(got->data().value("profile") == CloudValue(CloudMap{{"a", 1}, {"b", 3}})) << "maps merge field by field";

    // An update touches only the named fields; name stays "Alice".
    ASSERT_TRUE(await(store->updateData(me, {{"status", "away"}})).ok());
    got = await(store->getDocument(me));
    EXPECT_EQ(got->field<QString>("status", ""), "away");
    EXPECT_EQ(got->field<QString>("name", ""), "Alice");

    // Without merge the document becomes exactly the data.
    ASSERT_TRUE(await(store->setData(me, {{"name", "Only"}}, false)).ok());
    got = await(store->getDocument(me));
    EXPECT_EQ(got->data().keys(), QStringList{"name"});

    // Update of a missing document is NotFound and creates nothing.
    auto upd = await(store->updateData(doc("users/alice/incoming_pings/none"), {{"read", true}}));
    ASSERT_FALSE(upd.ok());
    EXPECT_EQ(upd.error().code(), CloudError::Code::NotFound);
    EXPECT_FALSE(fx.seeder().getDocument(doc("users/alice/incoming_pings/none"))->exists());

    // Add: a generated 20-character id.
    // (in the name alice's users document now holds)
    auto added = await(store->addDocument(CloudCollectionRef("users").document("bob").collection("incoming_pings"),
                                          pingData("alice", false, "Ping!", "Only")));
    ASSERT_TRUE(added.ok()) << added.error().toString().toStdString();
    // The generated id must be exactly 20 ASCII letters or digits.
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9]{20}$").match(added->id()).hasMatch()) << added->id().toStdString();
    auto stored = fx.seeder().getDocument(added.value());
    EXPECT_TRUE(stored->exists());
    // The stored timestamp field must hold a real timestamp by the time it is read back.
    EXPECT_TRUE(stored->data().value("timestamp").isTimestamp()) << "server time resolved";

    // Delete, also of a missing document.
    fx.seeder().setData(doc("users/alice/incoming_pings/p1"), pingData("bob"));
    EXPECT_TRUE(await(store->deleteDocument(doc("users/alice/incoming_pings/p1"))).ok());
    EXPECT_FALSE(fx.seeder().getDocument(doc("users/alice/incoming_pings/p1"))->exists());
    EXPECT_TRUE(await(store->deleteDocument(doc("users/alice/incoming_pings/p1"))).ok());
}

// A write nobody awaits lands in order with the others; only a failure is reported, queued.
TEST_P(Conformance, AnUnawaitedSetReportsOnlyItsFailure)
{
    // Two unawaited merges must land in call order. The awaited read that follows sees both:
    // status from the second write, name from the first.
    const CloudDocumentRef me = doc("users/alice");
    QStringList failures;
    const auto failed = [&](const CloudError& e) { failures << e.toString(); };
    store->setDataUnawaited(me, {{"status", "away"}, {"name", "Alice"}}, true, failed);
    store->setDataUnawaited(me, {{"status", "online"}}, true, failed);
    auto got = await(store->getDocument(me)); // after both
    EXPECT_EQ(got->field<QString>("status", ""), "online");
    EXPECT_EQ(got->field<QString>("name", ""), "Alice");

    // Alice writing bob's user document is expected to fail. Its failure callback must not run
    // inside the call, but later from the event loop.
    store->setDataUnawaited(doc("users/bob"), {{"status", "online"}}, true, failed);
    EXPECT_TRUE(failures.isEmpty()) << "never inside the call";
    ASSERT_TRUE(testutil::waitUntil([&] { return !failures.isEmpty(); }, 10000));
    EXPECT_EQ(failures.size(), 1);
    // The refused write leaves bob's document without the status it tried to set.
    EXPECT_NE(fx.seeder().getDocument(doc("users/bob"))->field<QString>("status", ""), "online");
    // A short extra spin checks that the failure is reported exactly once, not repeated.
    testutil::spin(50);
    EXPECT_EQ(failures.size(), 1);
}

TEST_P(Conformance, ServerTimeIsTakenWhenTheWriteLands)
{
    // The before and after timestamps bracket the write, so the resolved server time must fall
    // between them.
    const CloudTimestamp before = CloudTimestamp::now();
    ASSERT_TRUE(await(store->setData(doc("users/alice"), {{"last_ping", CloudValue::serverTimestamp()},
                                                         {"nested", CloudArray{CloudValue::serverTimestamp()}}}, true))
                    .ok());
    const CloudTimestamp after = CloudTimestamp::now();
    auto got = await(store->getDocument(doc("users/alice")));
    const CloudTimestamp t = got->field<CloudTimestamp>("last_ping", CloudTimestamp());
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    // A server-time sentinel nested in an array is resolved to the same instant as the top-level
    // one in the same write.
    EXPECT_TRUE(got->data().value("nested").toArray().value(0) == CloudValue(t));
}

TEST_P(Conformance, ABatchLandsWhollyOrNotAtAll)
{
    fx.seeder().setData(doc("users/alice/incoming_pings/p1"), pingData("bob"));
    fx.seeder().setData(doc("users/alice/incoming_pings/p2"), pingData("bob"));

    // The last write fails (update of a missing document): nothing of the batch lands.
    CloudWriteBatch bad;
    // The batch methods chain. The third operation updates a missing document, so the delete of p1
    // and the merge into alice must both be rolled back.
    bad.deleteDocument(doc("users/alice/incoming_pings/p1"))
        .setData(doc("users/alice"), {{"name", "Batch"}}, true)
        .updateData(doc("users/alice/incoming_pings/missing"), {{"read", true}});
    auto r = await(store->commit(bad));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), CloudError::Code::NotFound);
    // p1 survives and alice's document was never created. This proves nothing from the failed
    // batch was applied.
    EXPECT_TRUE(fx.seeder().getDocument(doc("users/alice/incoming_pings/p1"))->exists());
    EXPECT_FALSE(fx.seeder().getDocument(doc("users/alice"))->exists());

    CloudWriteBatch good;
    good.deleteDocument(doc("users/alice/incoming_pings/p1")).deleteDocument(doc("users/alice/incoming_pings/p2"));
    ASSERT_TRUE(await(store->commit(good)).ok());
    EXPECT_TRUE(fx.seeder().getDocuments(CloudCollectionRef("users").document("alice").collection("incoming_pings"))->isEmpty());

    // A batch with no operations still commits successfully.
    EXPECT_TRUE(await(store->commit(CloudWriteBatch())).ok()) << "an empty batch commits";
}

TEST_P(Conformance, QueriesFilterTypeStrictlyAndOrderDescending)
{
    const CloudCollectionRef pings = CloudCollectionRef("users").document("alice").collection("incoming_pings");
    // The read field holds different kinds: boolean false and true, the text "false", and the
    // integer 0. Document d has its timestamp as text, and f has no timestamp at all.
    const struct {
        const char* id;
        CloudMap data;
    } docs[] = {
        {"a", {{"read", false}, {"sender_id", "bob"}, {"timestamp", CloudTimestamp(3000)}}},
        {"b", {{"read", true}, {"sender_id", "bob"}, {"timestamp", CloudTimestamp(1000)}}},
        {"c", {{"read", "false"}, {"sender_id", "carol"}, {"timestamp", CloudTimestamp(5000)}}},
        {"d", {{"read", 0}, {"sender_id", "bob"}, {"timestamp", "5000"}}},
        {"e", {{"read", false}, {"sender_id", "bob"}, {"timestamp", CloudTimestamp(2000)}}},
        {"f", {{"read", false}, {"sender_id", CloudValue::null()}}},
    };
    for (const auto& d : docs)
        ASSERT_TRUE(fx.seeder().setData(pings.document(d.id), d.data).ok());

    const struct {
        const char* name;
        CloudQuery query;
        QStringList ids;
    } table[] = {
        {"whole collection, by id", pings, {"a", "b", "c", "d", "e", "f"}},
        {"Boolean false", pings.whereEqualTo("read", false), {"a", "e", "f"}},
        {"text \"false\" is not false", pings.whereEqualTo("read", "false"), {"c"}},
        {"whole number 0", pings.whereEqualTo("read", 0), {"d"}},
        {"two equalities", pings.whereEqualTo("read", false).whereEqualTo("sender_id", "bob"), {"a", "e"}},
        {"no match", pings.whereEqualTo("sender_id", "nobody"), {}},
        {"at or after, timestamps only", pings.whereGreaterThanOrEqualTo("timestamp", CloudTimestamp(2000)), {"a", "c", "e"}},
        {"at or after, descending",
         pings.whereGreaterThanOrEqualTo("timestamp", CloudTimestamp(2000)).orderByDescending("timestamp"),
         {"c", "a", "e"}},
        {"descending leaves out documents without the field",
         pings.whereEqualTo("read", false).orderByDescending("timestamp"),
         {"a", "e"}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto r = await(store->getDocuments(row.query));
        ASSERT_TRUE(r.ok()) << r.error().toString().toStdString();
        QStringList ids;
        for (const auto& d : r->documents())
            ids << d.documentId();
        EXPECT_EQ(ids, row.ids);
    }

    // Filters the store cannot serve are errors, not empty results.
    for (const CloudQuery& q : {pings.whereEqualTo("read", CloudValue::null()), pings.whereGreaterThanOrEqualTo("timestamp", 5),
                                pings.whereEqualTo("bad\"name", true), pings.orderByDescending("timestamp").orderByDescending("read")}) {
        auto r = await(store->getDocuments(q));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), CloudError::Code::InvalidArgument);
    }
}

TEST_P(Conformance, ListenerDeliversAddedModifiedRemovedQueuedAndOnlyOnChange)
{
    const CloudCollectionRef pings = CloudCollectionRef("users").document("alice").collection("incoming_pings");
    fx.seeder().setData(pings.document("old"), pingData("bob"));
    fx.seeder().setData(pings.document("seen"), pingData("bob", true));

    Deliveries got;
    // The query matches only "old", because "seen" is read. The first delivery is the initial
    // snapshot, with "old" reported as Added.
    CloudListenerRegistration reg = store->addSnapshotListener(pings.whereEqualTo("read", false), got.callback());
    EXPECT_TRUE(got.all.isEmpty()) << "never inside the call";
    ASSERT_TRUE(testutil::waitUntil([&] { return got.all.size() == 1; }));
    ASSERT_TRUE(got.all[0].ok());
    ASSERT_EQ(got.last().count(), 1);
    ASSERT_EQ(got.last().documentChanges().size(), 1);
    EXPECT_EQ(got.last().documentChanges()[0].type, CloudDocumentChange::Type::Added);

    // A write elsewhere in the collection that changes no result: no delivery.
    ASSERT_TRUE(await(store->deleteDocument(pings.document("seen"))).ok());
    // A write to another collection: no delivery.
    ASSERT_TRUE(await(store->setData(doc("users/alice"), {{"status", "online"}}, true)).ok());

    // Added.
    auto other = fx.store("bob");
    // A write from a separate store as bob still reaches alice's listener.
    ASSERT_TRUE(await(other->addDocument(pings, pingData("bob", false, "hi"))).ok());
    ASSERT_TRUE(testutil::waitUntil([&] { return got.all.size() == 2; }));
    ASSERT_EQ(got.last().count(), 2);
    ASSERT_EQ(got.last().documentChanges().size(), 1);
    EXPECT_EQ(got.last().documentChanges()[0].type, CloudDocumentChange::Type::Added);
    EXPECT_EQ(got.last().documentChanges()[0].document.field<QString>("message", ""), "hi");

    // Modified (still matching).
    ASSERT_TRUE(fx.seeder().setData(pings.document("old"), {{"message", "changed"}}, true).ok());
    ASSERT_TRUE(testutil::waitUntil([&] { return got.all.size() == 3; }));
    ASSERT_EQ(got.last().documentChanges().size(), 1);
    EXPECT_EQ(got.last().documentChanges()[0].type, CloudDocumentChange::Type::Modified);

    // Removed: no longer matches.
    ASSERT_TRUE(await(store->updateData(pings.document("old"), {{"read", true}})).ok());
    ASSERT_TRUE(testutil::waitUntil([&] { return got.all.size() == 4; }));
    ASSERT_EQ(got.last().documentChanges().size(), 1);
    EXPECT_EQ(got.last().documentChanges()[0].type, CloudDocumentChange::Type::Removed);
    EXPECT_EQ(got.last().documentChanges()[0].document.documentId(), "old");
    EXPECT_EQ(got.last().count(), 1);

    // Writing the same data again is no change.
    testutil::spin(150);
    const auto seen = got.all.size();
    ASSERT_TRUE(await(store->updateData(pings.document("old"), {{"read", true}})).ok());
    testutil::spin(150);
    EXPECT_EQ(got.all.size(), seen);

    // After remove() nothing arrives, even a delivery already queued; remove() twice is fine.
    ASSERT_TRUE(fx.seeder().addDocument(pings, pingData("bob")).ok());
    QThread::msleep(300); // the worker sees the change and queues its delivery meanwhile
    reg.remove();
    reg.remove();
    EXPECT_FALSE(reg.isActive());
    testutil::spin(200);
    EXPECT_EQ(got.all.size(), seen);
}

TEST_P(Conformance, OrderedListenerKeepsOrderAndReportsIndexes)
{
    const CloudCollectionRef pings = CloudCollectionRef("users").document("alice").collection("incoming_pings");
    fx.seeder().setData(pings.document("p1"), {{"timestamp", CloudTimestamp(1000)}});
    fx.seeder().setData(pings.document("p2"), {{"timestamp", CloudTimestamp(3000)}});
    Deliveries got;
    // The range and descending order give p2 (3000) then p1 (1000). Adding p3 (2000) puts it
    // between them, so its change reports newIndex 1.
    auto reg = store->addSnapshotListener(
        pings.whereGreaterThanOrEqualTo("timestamp", CloudTimestamp(500)).orderByDescending("timestamp"), got.callback());
    ASSERT_TRUE(testutil::waitUntil([&] { return got.all.size() == 1; }));
    fx.seeder().setData(pings.document("p3"), {{"timestamp", CloudTimestamp(2000)}});
    ASSERT_TRUE(testutil::waitUntil([&] { return got.all.size() == 2; }));
    QStringList ids;
    for (const auto& d : got.last().documents())
        ids << d.documentId();
    EXPECT_EQ(ids, (QStringList{"p2", "p3", "p1"}));
    ASSERT_EQ(got.last().documentChanges().size(), 1);
    EXPECT_EQ(got.last().documentChanges()[0].newIndex, 1);
    reg.remove();
}

// Reading bob's incoming pings as alice is denied. The error comes as the single delivery and
// deactivates the registration, so later writes deliver nothing.
TEST_P(Conformance, ListenerErrorIsDeliveredOnceAndEndsIt)
{
    // Another user's incoming pings are not readable.
    Deliveries got;
    auto reg = store->addSnapshotListener(CloudCollectionRef("users").document("bob").collection("incoming_pings"), got.callback());
    ASSERT_TRUE(testutil::waitUntil([&] { return !got.all.isEmpty(); }));
    ASSERT_FALSE(got.all[0].ok());
    EXPECT_EQ(got.all[0].error().code(), CloudError::Code::PermissionDenied);
    EXPECT_FALSE(reg.isActive());
    fx.seeder().setData(doc("users/bob/incoming_pings/x"), pingData("alice"));
    testutil::spin(200);
    EXPECT_EQ(got.all.size(), 1);
    reg.remove(); // still fine
}

// Destroying the context object ends the listener without remove(), even while `reg` is still
// alive.
TEST_P(Conformance, ListenerStopsWithItsContextObject)
{
    const CloudCollectionRef pings = CloudCollectionRef("users").document("alice").collection("incoming_pings");
    Deliveries got;
    auto context = std::make_unique<QObject>();
    auto reg = store->addSnapshotListener(pings, got.callback(), context.get());
    ASSERT_TRUE(testutil::waitUntil([&] { return got.all.size() == 1; }));
    context.reset();
    fx.seeder().setData(pings.document("x"), pingData("bob"));
    testutil::spin(200);
    EXPECT_EQ(got.all.size(), 1);
}

// With no signed-in user, reads, writes and queries all resolve to PermissionDenied.
TEST_P(Conformance, SignedOutStoreRefusesEverything)
{
    store->clearSignedInUser();
    EXPECT_EQ(await(store->getDocument(doc("users/alice"))).error().code(), CloudError::Code::PermissionDenied);
    EXPECT_EQ(await(store->setData(doc("users/alice"), {{"name", "x"}}, true)).error().code(),
              CloudError::Code::PermissionDenied);
    EXPECT_EQ(await(store->getDocuments(CloudCollectionRef("users"))).error().code(), CloudError::Code::PermissionDenied);
}

// The store creates the missing folders on the path. The folder ends up 0700, and the database and
// its -wal file end up 0600.
TEST(CloudStoreFile, FolderAndFileArePrivateAndAnUnusablePathFailsAsAValue)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("new/brelvo/cloud.sqlite");
    {
        SqliteCloudStore store(path);
        store.setSignedInUser(user("alice"));
        ASSERT_TRUE(await(store.setData(doc("users/alice"), {{"name", "A"}}, true)).ok());
        // The modes are checked inside the block, while the store is still open after a write, so
        // the -wal file is expected to exist.
        for (const auto& [file, mode] : {std::pair{QFileInfo(path).absolutePath(), 0700}, std::pair{path, 0600},
                                     std::pair{path + "-wal", 0600}}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0) << file.toStdString();
        EXPECT_EQ(st.st_mode & 0777, mode_t(mode)) << file.toStdString();
        }
    }

    // A file where the folder should be.
    QFile blocker(dir.filePath("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Constructing the store does not fail. The fault shows up as Unavailable, both on a read and
    // as a listener's first delivery.
    SqliteCloudStore broken(dir.filePath("blocked/cloud.sqlite"));
    broken.setSignedInUser(user("alice"));
    auto r = await(broken.getDocument(doc("users/alice")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), CloudError::Code::Unavailable);
    Deliveries got;
    broken.addSnapshotListener(CloudCollectionRef("users"), got.callback());
    ASSERT_TRUE(testutil::waitUntil([&] { return !got.all.isEmpty(); }));
    EXPECT_EQ(got.all[0].error().code(), CloudError::Code::Unavailable);
}

// BRELVO_CLOUD_DATABASE, when set, overrides the default path. Otherwise the path is a fixed
// subpath under XDG_DATA_HOME.
TEST(CloudStoreFile, DefaultPathIsSharedByProfilesAndCanBeOverridden)
{
    // The previous values are saved and restored at the end. isNull() tells an unset variable
    // apart from one set to empty, so each goes back to exactly its old state.
    const QByteArray oldDb = qgetenv("BRELVO_CLOUD_DATABASE");
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qunsetenv("BRELVO_CLOUD_DATABASE");
    qputenv("XDG_DATA_HOME", "/tmp/data-home");
    EXPECT_EQ(defaultCloudDatabasePath(), "/tmp/data-home/brelvo/cloud.sqlite");
    qputenv("BRELVO_CLOUD_DATABASE", "/tmp/elsewhere.sqlite");
    EXPECT_EQ(defaultCloudDatabasePath(), "/tmp/elsewhere.sqlite");
    oldDb.isNull() ? qunsetenv("BRELVO_CLOUD_DATABASE") : qputenv("BRELVO_CLOUD_DATABASE", oldDb);
    oldData.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", oldData);
}
