// The document store on PostgreSQL, seeded with a few thousand documents of every kind the
// application keeps: each query the application runs, and each document the access rules
// look up, is answered from an index (its plan scans no whole table), and the indexed reads
// find exactly what the query's own check finds.
#include "Pg.h"
#include "PgDocIndex.h"
#include "PgDocStore.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <map>

namespace {

// Pads to four digits, so uid(7) is "u0007" and uid(12) is "u0012"; ids of the same width sort in
// numeric order.
QString uid(int n)
{
    return QStringLiteral("u%1").arg(n, 4, 10, QLatin1Char('0'));
}

QString email(int n)
{
    return QStringLiteral("user%1@example.com").arg(n);
}

// Top-level collections. Every subcollection below is built under a users document, such as
// users/u0005/friends.
const CloudCollectionRef kUsers = CloudStore::collection(QStringLiteral("users"));
const CloudCollectionRef kRequests = CloudStore::collection(QStringLiteral("friend_requests"));

CloudCollectionRef friendsOf(int n)
{
    return kUsers.document(uid(n)).collection(QStringLiteral("friends"));
}

CloudCollectionRef pingsOf(int n)
{
    return kUsers.document(uid(n)).collection(QStringLiteral("incoming_pings"));
}

// 2000 users each get a users document and five friends. Only the first 20 also get pings.
constexpr int kUsersCount = 2000;
constexpr int kPingUsers = 20;
// A day in the same unit as kNow, 86,400 seconds times 1,000,000. kNow is a fixed instant, so
// seeded times and "today" don't depend on the clock.
constexpr qint64 kDay = 86'400'000'000LL;
const qint64 kNow = 1'780'000'000'000'000LL;

class PgIndex : public ::testing::Test {
protected:
    // Runs once for the suite. Without a DSN it returns with pg still null, and SetUp then skips
    // every test. ANALYZE after seeding gives the planner statistics, so the plans checked below
    // reflect the seeded data rather than an empty-table estimate.
    static void SetUpTestSuite()
    {
        if (qEnvironmentVariableIsEmpty("BRELVO_PG_DSN"))
            return;
        pg = new Pg;
        QString error;
        ASSERT_TRUE(pg->connect(qEnvironmentVariable("BRELVO_PG_DSN"), &error)) << error.toStdString();
        docs = new PgDocStore(*pg);
        ASSERT_TRUE(docs->prepare());
        seed();
        ASSERT_TRUE(pg->run("ANALYZE docs"));
    }
    // Deletes the store before the connection it was built on.
    static void TearDownTestSuite()
    {
        delete docs;
        delete pg;
        docs = nullptr;
        pg = nullptr;
    }
    void SetUp() override
    {
        if (!pg)
            GTEST_SKIP() << "needs tests/support/with-postgres";
    }

    // Queues a Set and records the same data in `stored`, which `expected` later filters. A batch
    // is written every 500 puts, and flush writes whatever is left.
    static void put(const CloudDocumentRef& ref, const CloudMap& data)
    {
        CloudWriteBatch::Write w;
        w.kind = CloudWriteBatch::Write::Kind::Set;
        w.ref = ref;
        w.data = data;
        pending << w;
        stored[ref.path()] = data;
        if (pending.size() == 500)
            flush();
    }
    // Does nothing when nothing is queued. A failed write fails the suite setup through
    // ASSERT_TRUE.
    static void flush()
    {
        if (pending.isEmpty())
            return;
        ASSERT_TRUE(docs->write(pending, nullptr));
        pending.clear();
    }

    // Users with their addresses, five friends each, the unread and read pings of a few of
    // them over several days, and many requests between others in every state. Among them
    // values of other kinds under the same field names, which no filter of text may find.
    static void seed()
    {
        // Fixed seed: the same 8000 requests, pairs and all, are made on every run.
        QRandomGenerator random(38);
        for (int u = 0; u < kUsersCount; ++u) {
            CloudMap user{{"name", QStringLiteral("User %1").arg(u)}, {"email", email(u)}, {"status", QStringLiteral("online")}};
            if (u % 10 == 0)
                user.insert("verified_contact_email", QStringLiteral("contact%1@example.com").arg(u));
            put(kUsers.document(uid(u)), user);
            // Friends are (u + 7k) mod 2000 for k = 1..5. For example, u = 1998 and k = 1 gives
            // 2005 mod 2000 = 5, so "u0005". Each added_at is k days before kNow.
            for (int k = 1; k <= 5; ++k)
                put(friendsOf(u).document(uid((u + k * 7) % kUsersCount)),
                    {{"friend_user_id", uid((u + k * 7) % kUsersCount)}, {"added_at", CloudTimestamp(kNow - k * kDay)}});
        }
        // Each of 20 users gets 60 pings, and a ping is read unless p is a multiple of 3, so 20
        // per user are unread. Ping p is p tenths of a day old, so p = 0..10 fall within the last
        // day.
        for (int u = 0; u < kPingUsers; ++u)
            for (int p = 0; p < 60; ++p)
                put(pingsOf(u).document(QStringLiteral("p%1").arg(p)),
                    {{"sender_id", uid(p)}, {"sender_name", QStringLiteral("User %1").arg(p)}, {"message", QStringLiteral("Ping!")},
                     {"read", p % 3 != 0}, {"timestamp", CloudTimestamp(kNow - p * kDay / 10)}});
        // An unread ping whose time is a whole number, and one with the text "false".
        put(pingsOf(0).document("odd1"), {{"read", false}, {"timestamp", qint64(kNow)}});
        // "read" here is the text "false", which the Boolean query for unread pings must not find.
        put(pingsOf(0).document("odd2"), {{"read", QStringLiteral("false")}, {"timestamp", CloudTimestamp(kNow)}});
        static const QStringList states{"pending", "accepted", "rejected"};
        // Status cycles pending, accepted, rejected by r mod 3. Every fifth request (1600 of them)
        // names only an address, and the rest name only a user id.
        for (int r = 0; r < 8000; ++r) {
            const int from = int(random.bounded(kUsersCount)), to = int(random.bounded(kUsersCount));
            CloudMap req{{"from_user_id", uid(from)}, {"from_user_name", QStringLiteral("User %1").arg(from)},
                         {"from_user_email", email(from)}, {"status", states[r % 3]}, {"created_at", CloudTimestamp(kNow)}};
            if (r % 5 == 0)
                req.insert("to_email", email(to)); // an invitation by address, not yet claimed
            else
                req.insert("to_user_id", uid(to));
            put(kRequests.document(QStringLiteral("r%1").arg(r)), req);
        }
        // to_user_id is the whole number 2, not the text "u0002". Text filters must skip it, and
        // only the qint64(2) case finds it.
        put(kRequests.document("typed"), {{"from_user_id", uid(1)}, {"to_user_id", qint64(2)}, {"status", QStringLiteral("pending")}});
        // A text with U+0000 inside, used to check that indexed equality compares the whole text.
        put(kRequests.document("nul"), {{"from_user_id", uid(1)}, {"to_user_id", QStringLiteral("u0002\u0000x")},
                                         {"status", QStringLiteral("pending")}});
        // The only seeded request naming both a user id and an address for the same pair.
        put(kRequests.document("mine"), {{"from_user_id", uid(1)}, {"to_user_id", uid(2)}, {"to_email", email(2)},
                                          {"status", QStringLiteral("pending")}});
        // Writes the last partial batch of fewer than 500 writes.
        flush();
    }

    // The plan of one statement, as text.
    static QString plan(const QByteArray& sql, const QList<PgParam>& params)
    {
        // EXPLAIN without ANALYZE only plans the statement. Each result row is one line of the
        // plan, joined so callers can search index names.
        const PgResult r = pg->exec("EXPLAIN " + sql, params);
        EXPECT_TRUE(r.ok()) << r.error().toStdString();
        QStringList lines;
        for (int i = 0; i < r.rows(); ++i)
            lines << r.text(i, 0);
        return lines.join(QLatin1Char('\n'));
    }

    // What the query's own check finds among everything seeded.
    static QStringList expected(const CloudQuery& q)
    {
        QStringList ids;
        // Only direct children count. The rest of the path after "collection/" must hold no slash,
        // so users/u0001/friends/u0008 is not a users document.
        const QString prefix = q.collection().path() + QLatin1Char('/');
        for (const auto& [path, data] : stored)
            if (path.startsWith(prefix) && !path.mid(prefix.size()).contains(QLatin1Char('/')) && q.matches(data))
                ids << path.mid(prefix.size());
        ids.sort();
        return ids;
    }

    // Shared by every test of the suite and kept between them, so a test that writes or rewrites
    // rows changes what later tests see.
    static inline Pg* pg = nullptr;
    static inline PgDocStore* docs = nullptr;
    static inline QList<CloudWriteBatch::Write> pending;
    static inline std::map<QString, CloudMap> stored;
};

struct AppQuery {
    const char* what;
    CloudQuery query;
    // Plans must name a docs_k_ field index when this is true, and only the primary key when
    // false.
    bool filtered; // answered from a field index, not just the collection's documents
};

QList<AppQuery> applicationQueries()
{
    // "today" is one day before kNow, so pings p = 0..10 of user 0 pass the timestamp filter.
    const CloudValue pending(QStringLiteral("pending"));
    const CloudTimestamp today(kNow - kDay);
    return {
        {"a users document by address", kUsers.whereEqualTo("email", email(17)), true},
        {"a users document by contact address",
         kUsers.whereEqualTo("verified_contact_email", QStringLiteral("contact30@example.com")), true},
        {"a user's friends (listener)", CloudQuery(friendsOf(5)), false},
        {"whether a friendship exists", friendsOf(5).whereEqualTo("friend_user_id", uid(12)), true},
        {"unread pings (listener)", pingsOf(0).whereEqualTo("read", false), true},
        {"today's pings, newest first (listener)",
         pingsOf(0).whereGreaterThanOrEqualTo("timestamp", today).orderByDescending("timestamp"), true},
        {"pending requests to me (listener)",
         kRequests.whereEqualTo("to_user_id", uid(2)).whereEqualTo("status", pending), true},
        {"a pending request already sent",
         kRequests.whereEqualTo("from_user_id", uid(1))
             .whereEqualTo("to_user_id", uid(2))
             .whereEqualTo("status", pending),
         true},
        {"an invitation's pending request",
         kRequests.whereEqualTo("from_user_id", uid(1))
             .whereEqualTo("to_email", email(2))
             .whereEqualTo("status", pending),
         true},
        {"requests to an address", kRequests.whereEqualTo("to_email", email(9)), true},
        {"requests sent", kRequests.whereEqualTo("from_user_id", uid(9)), true},
    };
}

TEST_F(PgIndex, EveryApplicationQueryIsAnsweredFromAnIndex)
{
    for (const AppQuery& a : applicationQueries()) {
        SCOPED_TRACE(a.what);
        // The plan is of the candidate select the store would run, with its own parameters. A Seq
        // Scan anywhere means some table is read whole.
        const pgindex::Select s = pgindex::candidates(a.query);
        const QString p = plan(s.sql, s.params);
        EXPECT_FALSE(p.contains("Seq Scan")) << p.toStdString();
        // A filtered query reads the documents its filters name, not the collection.
        EXPECT_EQ(p.contains("docs_k_"), a.filtered) << p.toStdString();
        EXPECT_TRUE(p.contains("docs_k_") || p.contains("docs_pkey")) << p.toStdString();
    }
}

// kLoadSql takes the parent path and the id, split at the last slash, so "users/u0012" becomes
// "users" and "u0012". The plan must read docs by its primary key.
TEST_F(PgIndex, TheRulesLookupsArePointReads)
{
    // Friendship both ways, the sender's users document, an invitation by address: one row by key.
    for (const QString& path : {friendsOf(5).document(uid(12)).path(), kUsers.document(uid(12)).path(),
                                QStringLiteral("pending_invites/") + email(3)}) {
        SCOPED_TRACE(path.toStdString());
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QString p = plan(pgindex::kLoadSql, {PgParam::text(path.left(slash)), PgParam::text(path.mid(slash + 1))});
        EXPECT_TRUE(p.contains("Index Scan using docs_pkey")) << p.toStdString();
        EXPECT_FALSE(p.contains("Seq Scan")) << p.toStdString();
    }
    // The pending-request rule asks for requests of one pair (both directions, and by address).
    const CloudValue pending(QStringLiteral("pending"));
    for (const CloudQuery& q : {kRequests.whereEqualTo("from_user_id", uid(4)).whereEqualTo("to_user_id", uid(8)).whereEqualTo("status", pending),
                                kRequests.whereEqualTo("from_user_id", uid(4)).whereEqualTo("to_email", email(8)).whereEqualTo("status", pending)}) {
        // These two pair lookups, as the pending-request rule issues them, must use a field index.
        const pgindex::Select s = pgindex::candidates(q);
        const QString p = plan(s.sql, s.params);
        EXPECT_TRUE(p.contains("docs_k_")) << p.toStdString();
        EXPECT_FALSE(p.contains("Seq Scan")) << p.toStdString();
    }
}

// The store's answer must equal what CloudQuery::matches finds in `stored`. The limit of 100000 is
// above any collection's size (8003 requests), so no result is cut short.
TEST_F(PgIndex, IndexedReadsFindWhatTheQueryMatches)
{
    QList<AppQuery> cases = applicationQueries();
    // Values of another kind under an indexed field, and a text with U+0000 in it.
    cases.append({"a whole number where a text is asked", kRequests.whereEqualTo("to_user_id", qint64(2)), true});
    cases.append({"a text with U+0000", kRequests.whereEqualTo("to_user_id", QStringLiteral("u0002\u0000x")), true});
    // U+FFFD in place of U+0000 must not match the "nul" document.
    cases.append({"the same text with another character there", kRequests.whereEqualTo("to_user_id", QStringLiteral("u0002\ufffdx")), true});
    cases.append({"a text where a Boolean is asked", pingsOf(0).whereEqualTo("read", QStringLiteral("false")), true});
    // No document can equal both values, so the expected result is empty and the store must return
    // nothing.
    cases.append({"two values of one field", kRequests.whereEqualTo("status", QStringLiteral("pending")).whereEqualTo("status", QStringLiteral("accepted")), true});
    // The flag is only read by the plan test; here the query is compared by result only.
    cases.append({"a filter on an unindexed field", kUsers.whereEqualTo("name", QStringLiteral("User 5")), false});
    for (const AppQuery& a : cases) {
        SCOPED_TRACE(a.what);
        CloudResult<QList<CloudDocumentSnapshot>> r = docs->query(a.query, nullptr, 100000);
        ASSERT_TRUE(r) << r.error().toString().toStdString();
        QStringList ids;
        for (const CloudDocumentSnapshot& d : r.value())
            ids << d.documentId();
        ids.sort();
        EXPECT_EQ(ids, expected(a.query));
    }
    // Not vacuous: the cases above find documents.
    EXPECT_FALSE(expected(pingsOf(0).whereEqualTo("read", false)).isEmpty());
    // Proves the typed case matches exactly one document, so the equality above is not empty
    // against empty.
    EXPECT_EQ(expected(kRequests.whereEqualTo("to_user_id", qint64(2))), QStringList{"typed"});
}

TEST_F(PgIndex, AWriteMovesItsDocumentBetweenIndexEntries)
{
    // A new ping under user 1, written, updated, then deleted, so it leaves no document behind for
    // later tests.
    const CloudDocumentRef ping = pingsOf(1).document("moving");
    const CloudQuery unread = pingsOf(1).whereEqualTo("read", false);
    auto has = [&](const CloudQuery& q) {
        CloudResult<QList<CloudDocumentSnapshot>> r = docs->query(q, nullptr, 100000);
        EXPECT_TRUE(r);
        if (!r)
            return false;
        for (const CloudDocumentSnapshot& d : r.value())
            if (d.documentId() == ping.id())
                return true;
        return false;
    };
    CloudWriteBatch::Write w{CloudWriteBatch::Write::Kind::Set, ping, {{"read", false}, {"timestamp", CloudTimestamp(kNow)}}, false};
    ASSERT_TRUE(docs->write({w}, nullptr));
    EXPECT_TRUE(has(unread));
    // An Update that flips read must take the document out of the unread entry and into the read
    // one.
    w.kind = CloudWriteBatch::Write::Kind::Update;
    w.data = {{"read", true}};
    ASSERT_TRUE(docs->write({w}, nullptr));
    EXPECT_FALSE(has(unread));
    EXPECT_TRUE(has(pingsOf(1).whereEqualTo("read", true)));
    // After deletion the document must appear under neither value.
    w.kind = CloudWriteBatch::Write::Kind::Delete;
    ASSERT_TRUE(docs->write({w}, nullptr));
    EXPECT_FALSE(has(pingsOf(1).whereEqualTo("read", true)));
}

// Clearing every document's keys and the meta rows means prepare must find keys missing and
// rebuild them before the indexed query can answer.
TEST_F(PgIndex, ADatabaseWithoutKeysIsIndexedOnStart)
{
    // As a database of an earlier server: documents without keys, no record of them.
    ASSERT_TRUE(pg->run("UPDATE docs SET keys = NULL"));
    ASSERT_TRUE(pg->run("DELETE FROM meta"));
    const CloudQuery q = kRequests.whereEqualTo("to_user_id", uid(2)).whereEqualTo("status", QStringLiteral("pending"));
    ASSERT_FALSE(expected(q).isEmpty());
    // A fresh store on the same connection, so prepare runs again against the altered tables.
    PgDocStore again(*pg);
    ASSERT_TRUE(again.prepare());
    CloudResult<QList<CloudDocumentSnapshot>> r = again.query(q, nullptr, 100000);
    ASSERT_TRUE(r);
    QStringList ids;
    for (const CloudDocumentSnapshot& d : r.value())
        ids << d.documentId();
    ids.sort();
    EXPECT_EQ(ids, expected(q));
}

// Renames the key of users documents, rolls the recorded docs_keys value back to 2 and recreates
// the old index. Prepare must rekey the documents under the current name and drop that index.
TEST_F(PgIndex, ADatabaseKeyedByAnOlderVersionIsKeyedAgainOnStart)
{
    // As the version that keyed the self-declared contact address left it.
    ASSERT_TRUE(pg->run("UPDATE docs SET keys = (keys - 'verified_contact_email') || "
                        "jsonb_build_object('contact_email', keys->>'verified_contact_email')"
                        " WHERE parent = 'users' AND keys ? 'verified_contact_email'"));
    ASSERT_TRUE(pg->run("UPDATE meta SET value = 2 WHERE name = 'docs_keys'"));
    ASSERT_TRUE(pg->run(
        "CREATE INDEX IF NOT EXISTS docs_k_contact_email ON docs(parent, ((keys->>'contact_email') COLLATE \"C\"))"
        " WHERE ((keys->>'contact_email') COLLATE \"C\") IS NOT NULL"));
    PgDocStore again(*pg);
    ASSERT_TRUE(again.prepare());
    const CloudQuery q = kUsers.whereEqualTo("verified_contact_email", QStringLiteral("contact30@example.com"));
    CloudResult<QList<CloudDocumentSnapshot>> r = again.query(q, nullptr, 100000);
    ASSERT_TRUE(r);
    ASSERT_EQ(r.value().size(), 1);
    EXPECT_EQ(r.value()[0].documentId(), uid(30));
    // No document may still carry the old key name after prepare.
    const PgResult left = pg->exec("SELECT count(*) FROM docs WHERE keys ? 'contact_email'");
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left.integer(0, 0), 0);
    EXPECT_EQ(pg->exec("SELECT 1 FROM pg_indexes WHERE indexname = 'docs_k_contact_email'").rows(), 0);
}

} // namespace
