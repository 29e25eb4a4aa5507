// Queries answered through the field indexes give exactly what a full read of the collection
// gives, through adds, updates, deletes, refused batches and damaged rows; an existing file
// without indexes is indexed on open; a change of user touches only the listeners it concerns.
#include "CloudTestSupport.h"

#include "platform/cloud/CloudCodec.h"
#include "platform/cloud/SqliteCloudEngine.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <sqlite3.h>

using namespace cloudtest;

namespace {

const CloudCollectionRef requests("friend_requests");

// What a read of the whole collection, filtered and ordered here, gives.
QStringList expected(CloudTrusted& s, const CloudQuery& q)
{
    // The reference answer. It reads the whole collection unfiltered, keeps what the query's own
    // matches() accepts and orders it with the engine's sortForQuery. Only the indexed path is
    // under test, not the matching or ordering rules.
    QList<CloudDocumentSnapshot> all = s.getDocuments(CloudQuery(q.collection()))->documents();
    QList<CloudDocumentSnapshot> out;
    for (const CloudDocumentSnapshot& d : all)
        if (q.matches(d.data()))
            out << d;
    SqliteCloudEngine::sortForQuery(out, q);
    QStringList ids;
    for (const CloudDocumentSnapshot& d : out)
        ids << d.documentId();
    return ids;
}

// A failed query gives an empty list, so it agrees with the reference only when nothing is
// expected.
QStringList idsOf(const CloudResult<CloudQuerySnapshot>& r)
{
    QStringList ids;
    if (r.ok())
        for (const CloudDocumentSnapshot& d : r->documents())
            ids << d.documentId();
    return ids;
}

// Combinations of the equalities the application queries with, for each user. The last four look
// for a boolean status, a number in to_user_id and a field with no index, which must still give
// the full read's answer.
QList<CloudQuery> requestQueries()
{
    QList<CloudQuery> qs;
    for (const char* u : {"u0", "u1", "u2", "u3"}) {
        qs << requests.whereEqualTo("to_user_id", u).whereEqualTo("status", "pending");
        qs << requests.whereEqualTo("from_user_id", u).whereEqualTo("to_user_id", "u1").whereEqualTo("status", "pending");
        qs << requests.whereEqualTo("from_user_id", u).whereEqualTo("to_email", "u2@example.com").whereEqualTo("status", "pending");
        qs << requests.whereEqualTo("from_user_id", u);
    }
    qs << requests.whereEqualTo("status", "accepted") << requests.whereEqualTo("status", true)
       << requests.whereEqualTo("to_user_id", 3) << requests.whereEqualTo("weight", 3); // not indexed
    return qs;
}

// Range and ordering on timestamp, alone and mixed with equality on read, all over alice's pings
// only.
QList<CloudQuery> pingQueries()
{
    const CloudCollectionRef pings = pingsOf("alice");
    return {pings.whereEqualTo("read", false), pings.whereEqualTo("read", true),
            pings.whereGreaterThanOrEqualTo("timestamp", CloudTimestamp(50)).orderByDescending("timestamp"),
            pings.whereGreaterThanOrEqualTo("timestamp", CloudTimestamp(0)).whereEqualTo("read", false),
            pings.orderByDescending("timestamp")};
}

} // namespace

TEST(CloudIndex, IndexedQueriesAgreeWithAFullReadThroughEveryKindOfWrite)
{
    CloudFixture fx;
    CloudTrusted& s = fx.seeder();
    // The fixed seed 7 makes every run build the same documents, so a failure can be reproduced.
    QRandomGenerator rng(7);
    const QStringList users{"u0", "u1", "u2", "u3"};
    const QStringList statuses{"pending", "accepted", "rejected"};
    auto randomRequest = [&] {
        CloudMap m{{"from_user_id", users[rng.bounded(4)]},
                   {"to_email", users[rng.bounded(4)] + "@example.com"},
                   {"status", statuses[rng.bounded(3)]}};
        // Five ways: null, a number, absent, or a user id (two chances in five). Indexed equality
        // must therefore tell types and missing fields apart from strings.
        switch (rng.bounded(5)) {
        case 0: m.insert("to_user_id", CloudValue::null()); break;
        case 1: m.insert("to_user_id", 3); break; // wrong type: matched only by the same type
        case 2: break;                           // absent
        default: m.insert("to_user_id", users[rng.bounded(4)]);
        }
        // One request in six gets the boolean true as its status instead of a string.
        if (rng.bounded(6) == 0)
            m.insert("status", true);
        return m;
    };
    auto randomPing = [&] {
        CloudMap m = pingData("bob", rng.bounded(3) == 0);
        // Times 0 to 99, so the >= 50 query splits them roughly in half. One ping in eight gets a
        // string time instead, and one in eight loses read.
        m.insert("timestamp", CloudTimestamp(rng.bounded(100)));
        if (rng.bounded(8) == 0)
            m.insert("timestamp", "yesterday");
        if (rng.bounded(8) == 0)
            m.remove("read");
        return m;
    };
    auto check = [&](const char* stage) {
        SCOPED_TRACE(stage);
        for (const CloudQuery& q : requestQueries() + pingQueries())
            EXPECT_EQ(idsOf(s.getDocuments(q)), expected(s, q));
    };

    for (int i = 0; i < 200; ++i) {
        s.setData(requests.document(QString("r%1").arg(i)), randomRequest());
        s.setData(pingsOf("alice").document(QString("p%1").arg(i)), randomPing());
    }
    // bob's collection holds documents too, and none of them may appear in queries on alice's
    // pings.
    s.setData(pingsOf("bob").document("elsewhere"), pingData("alice")); // another user's collection
    check("seeded");

    // Every third document: two indexed fields of the request change, and the ping has read merged
    // in.
    for (int i = 0; i < 200; i += 3) {
        s.updateData(requests.document(QString("r%1").arg(i)), {{"status", statuses[rng.bounded(3)]}, {"to_user_id", users[rng.bounded(4)]}});
        s.setData(pingsOf("alice").document(QString("p%1").arg(i)), {{"read", true}}, true);
    }
    // Every seventh document starting from 1: the request is deleted, and the ping is replaced by
    // a document with only a message. Its read and timestamp entries must leave the index.
    for (int i = 1; i < 200; i += 7) {
        s.deleteDocument(requests.document(QString("r%1").arg(i)));
        s.setData(pingsOf("alice").document(QString("p%1").arg(i)), {{"message", "replaced"}}, false);
    }
    check("updated, replaced and deleted");

    // A batch that fails leaves the index as it was.
    CloudWriteBatch bad;
    // The update of "missing" makes the whole commit fail. The set and the delete before it must
    // be undone in the index as well as in the documents.
    bad.setData(requests.document("r0"), {{"to_user_id", "u9"}, {"status", "pending"}});
    bad.deleteDocument(requests.document("r2"));
    bad.updateData(requests.document("missing"), {{"status", "accepted"}});
    ASSERT_FALSE(s.commit(bad).ok());
    // u9 is only written by the refused batch, so any hit would be a stale index entry.
    EXPECT_TRUE(s.getDocuments(requests.whereEqualTo("to_user_id", "u9"))->isEmpty());
    check("refused batch");

    // A damaged row drops out; replacing it brings it back.
    s.putRawDocument(requests.document("r3"), "garbage");
    check("damaged");
    // Written straight to the row, bypassing normal writes; the index must pick up the repaired
    // document again.
    s.putRawDocument(requests.document("r3"), cloudcodec::encode({{"to_user_id", "u1"}, {"status", "pending"}}));
    check("repaired");
    EXPECT_TRUE(idsOf(s.getDocuments(requests.whereEqualTo("to_user_id", "u1").whereEqualTo("status", "pending"))).contains("r3"));
}

TEST(CloudIndex, AFileWrittenWithoutIndexesIsIndexedOnOpen)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("cloud.sqlite");
    {
        // The layout before indexes: documents and the change log only.
        sqlite3* db = nullptr;
        // Builds the older layout by hand with the SQLite API: a docs table and a changes table,
        // with no index table.
        ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
        sqlite3_exec(db,
                     "CREATE TABLE docs(parent TEXT NOT NULL, id TEXT NOT NULL, data BLOB NOT NULL, PRIMARY KEY(parent, id)) WITHOUT ROWID;"
                     "CREATE TABLE changes(seq INTEGER PRIMARY KEY, parent TEXT NOT NULL, id TEXT NOT NULL);",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        // One statement is reused for every row by resetting it. The literals are bound static
        // because they outlive each step. The blob is bound transient because it is local to the
        // lambda.
        sqlite3_prepare_v2(db, "INSERT INTO docs VALUES(?1, ?2, ?3)", -1, &ins, nullptr);
        auto put = [&](const char* parent, const char* id, const CloudMap& data) {
            const QByteArray blob = cloudcodec::encode(data);
            sqlite3_bind_text(ins, 1, parent, -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 2, id, -1, SQLITE_STATIC);
            sqlite3_bind_blob(ins, 3, blob.constData(), int(blob.size()), SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        };
        put("users", "alice", {{"email", "alice@example.com"}, {"name", "Alice"}});
        put("users", "bob", {{"email", "bob@example.com"}});
        put("friend_requests", "r1", {{"from_user_id", "bob"}, {"to_user_id", "alice"}, {"status", "pending"}});
        put("users/alice/incoming_pings", "p1", pingData("bob"));
        sqlite3_finalize(ins);
        sqlite3_close(db);
    }
    // Opening must index the rows already in the file. A query and a listener then find them
    // through the index.
    auto store = std::make_unique<SqliteCloudStore>(path);
    store->setSignedInUser(user("alice"));
    EXPECT_EQ(idsOf(await(store->getDocuments(CloudCollectionRef("users").whereEqualTo("email", "bob@example.com")))), QStringList{"bob"});
    EXPECT_EQ(idsOf(await(store->getDocuments(requests.whereEqualTo("to_user_id", "alice").whereEqualTo("status", "pending")))),
              QStringList{"r1"});
    Deliveries got;
    auto reg = store->addSnapshotListener(pingsOf("alice").whereEqualTo("read", false), got.callback());
    // The first delivery is the listener's initial snapshot.
    ASSERT_TRUE(testutil::waitUntil([&] { return got.all.size() == 1; }));
    EXPECT_EQ(idsOf(got.all[0]), QStringList{"p1"});
    reg.remove();
}

// A file indexed under the fields of an older version (the self-declared contact address, not
// the proven one lookups use) is indexed again on open: lookups then read the index.
TEST(CloudIndex, AFileIndexedByAnOlderVersionIsIndexedAgainOnOpen)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("cloud.sqlite");
    {
        // The file in today's layout, opened once.
        auto store = std::make_unique<SqliteCloudStore>(path);
        store->setSignedInUser(user("bob"));
        // This first open creates today's layout, including the idx table that the next block
        // edits.
        ASSERT_TRUE(await(store->getDocument(CloudCollectionRef("users").document("bob"))).ok());
    }
    {
        // As the older version left it: the proven address written, but indexed under the other field.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
        const QByteArray blob = cloudcodec::encode({{"email", "bob@example.com"},
                                                    {"contact_email", "bob.home@example.com"},
                                                    {"verified_contact_email", "bob.home@example.com"}});
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO docs(parent, id, data) VALUES('users', 'bob', ?1)", -1, &st, nullptr);
        sqlite3_bind_blob(st, 1, blob.constData(), int(blob.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        // Removes the index rows for the proven field and sets user_version to 2. The next open
        // must see an older version and rebuild from the documents.
        ASSERT_EQ(sqlite3_exec(db, "DELETE FROM idx WHERE field='verified_contact_email'; PRAGMA user_version=2;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    auto store = std::make_unique<SqliteCloudStore>(path);
    store->setSignedInUser(user("alice"));
    // bob is only found if the open re-indexed the proven field.
    EXPECT_EQ(idsOf(await(store->getDocuments(
                  CloudCollectionRef("users").whereEqualTo("verified_contact_email", "bob.home@example.com")))),
              QStringList{"bob"});
    // The store is closed before the file is inspected directly.
    store.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT (SELECT count(*) FROM idx WHERE field='verified_contact_email'), "
                       "(SELECT count(*) FROM idx WHERE field='contact_email')",
                       -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // One row for the proven field and none for contact_email. The rebuild used today's fields
    // rather than adding rows alongside the old ones.
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    EXPECT_EQ(sqlite3_column_int(st, 1), 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST(CloudIndex, AChangeOfUserEndsOnlyTheListenersItConcerns)
{
    CloudFixture fx;
    fx.befriend("alice", "bob");
    fx.seeder().setData(doc("users/carol"), {{"email", "carol@example.com"}});
    fx.seeder().setData(doc("users/alice/incoming_pings/p1"), pingData("bob"));
    auto store = fx.store("alice");
    Deliveries users, pings;
    // A query on the users collection, listened to alongside alice's own pings.
    auto r1 = store->addSnapshotListener(CloudCollectionRef("users").whereEqualTo("email", "carol@example.com"), users.callback());
    auto r2 = store->addSnapshotListener(pingsOf("alice"), pings.callback());
    ASSERT_TRUE(testutil::waitUntil([&] { return users.all.size() == 1 && pings.all.size() == 1; }));

    store->setSignedInUser(user("alice")); // the same account again: nothing happens
    // bob may not read alice's pings, so that listener must end with an error.
    store->setSignedInUser(user("bob"));
    ASSERT_TRUE(testutil::waitUntil([&] { return pings.all.size() == 2; }));
    EXPECT_EQ(pings.all[1].error().code(), CloudError::Code::PermissionDenied);
    // Spins the event loop for a while, so a late second delivery to the users listener would show
    // up.
    testutil::spin(200);
    EXPECT_EQ(users.all.size(), 1) << "a listener bob may see as well is not run again";
    EXPECT_TRUE(r1.isActive());

    // It still follows changes.
    fx.seeder().setData(doc("users/carol"), {{"name", "Carol"}}, true);
    ASSERT_TRUE(testutil::waitUntil([&] { return users.all.size() == 2; }));
    EXPECT_EQ(users.last().documentChanges().value(0).type, CloudDocumentChange::Type::Modified);
    r1.remove();
}
