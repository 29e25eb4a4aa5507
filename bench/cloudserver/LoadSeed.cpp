/*
 * Fills the cloud server's docs table directly with SQL, building each document's stored bytes and
 * its keys column through session-local helper functions. prepare() must run first on a
 * connection, because the insert statements call the pg_temp functions it creates. seedAll() runs
 * the whole sequence: prepare, drop the field indexes, insert users with their friends and then
 * requests in slices, recreate the indexes and ANALYZE, then verify a sample with check().
 * storedPresence() reads back the load_seq each client's users document holds, keyed by client
 * number.
 */
#include "LoadSeed.h"

#include "PgDocIndex.h"

#include "platform/cloud/CloudCodec.h"

#include <QElapsedTimer>
#include <QJsonDocument>

#include <cstdio>

// storedPresence() builds its id list with this, so it asks for the same ids the clients sign in
// as.
QString loadUid(int g); // LoadWorker.cpp

namespace loadseed {
namespace {

// CBOR of a text, of a timestamp under the store's private tag, the uid and address of user g.
const char* kFunctions = R"SQL(
CREATE OR REPLACE FUNCTION pg_temp.ct(t text) RETURNS bytea LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN octet_length(t) < 24 THEN set_byte('\x00'::bytea, 0, 96 + octet_length(t))
              WHEN octet_length(t) < 256 THEN set_byte('\x7800'::bytea, 1, octet_length(t))
              ELSE set_byte(set_byte('\x790000'::bytea, 1, octet_length(t) >> 8), 2, octet_length(t) & 255) END
         || convert_to(t, 'UTF8') $$;
CREATE OR REPLACE FUNCTION pg_temp.cts(us int8) RETURNS bytea LANGUAGE sql IMMUTABLE AS $$
  SELECT '\xda62726c741b'::bytea || int8send(us) $$;
CREATE OR REPLACE FUNCTION pg_temp.uid(g int8) RETURNS text LANGUAGE sql IMMUTABLE AS $$
  SELECT 'load' || CASE WHEN g < 100000 THEN lpad(g::text, 5, '0') ELSE g::text END $$;
CREATE OR REPLACE FUNCTION pg_temp.mail(g int8) RETURNS text LANGUAGE sql IMMUTABLE AS $$
  SELECT 'load' || g || '@example.com' $$;
)SQL";

bool run(Pg& pg, const char* sql, const QList<PgParam>& params, QString* error)
{
    const PgResult r = pg.exec(sql, params);
    if (!r.ok() && error)
        *error = r.error();
    return r.ok();
}

} // namespace

bool prepare(Pg& pg, QString* error)
{
    // The pg_temp functions last only for this session, so every seeding connection needs this
    // before users() or requests(). Turning synchronous_commit off lets the bulk inserts return
    // without waiting for each commit to be flushed.
    return pg.script(kFunctions, error) && pg.script("SET synchronous_commit = off", error);
}

// Both inserts use ON CONFLICT DO NOTHING, so repeating a range leaves existing rows alone. When
// every user is a client, the friends WHERE keeps only k = 1 and 2 for clients, which also keeps
// the modulus users − clients from being zero. Example with clients = 4 and users = 10: client 0
// gets 1 and 3, and user 9 with k = 1 gets 4 + (5 + 1) % 6 = 4. Rows with o = g are dropped, as
// happens for client 0 when clients = 1.
bool users(Pg& pg, const Shape& shape, qint64 from, qint64 to, QString* error)
{
    // $1 and $2 bound g in both statements; the friends statement adds $3 clients, $4 users and $5
    // friendsPerUser. Each keys value carries an 's' prefix because check() compares it with
    // pgindex::keysOf, so a changed field needs the same change in both data and keys.
    const QList<PgParam> p{PgParam::integer(from), PgParam::integer(to), PgParam::integer(shape.clients),
                           PgParam::integer(shape.users), PgParam::integer(shape.friendsPerUser)};
    // A users document as the application keeps it, plus the load test's presence sequence.
    if (!run(pg, R"SQL(
INSERT INTO docs(parent, id, data, keys)
SELECT 'users', pg_temp.uid(g),
  '\xa6'::bytea || pg_temp.ct('name') || pg_temp.ct('Load ' || g) || pg_temp.ct('email') || pg_temp.ct(pg_temp.mail(g))
    || pg_temp.ct('status') || pg_temp.ct('offline') || pg_temp.ct('is_dnd') || '\xf4'::bytea
    || pg_temp.ct('last_ping') || pg_temp.cts((extract(epoch FROM now()) * 1000000)::int8)
    || pg_temp.ct('load_seq') || '\x00'::bytea,
  jsonb_build_object('email', 's' || pg_temp.mail(g))
FROM generate_series($1::int8, $2::int8 - 1) g
ON CONFLICT (parent, id) DO NOTHING)SQL",
             p.mid(0, 2), error))
        return false;
    // Clients: both ring neighbours, then others outside the clients; everyone else: the next
    // users after them among the others.
    return run(pg, R"SQL(
WITH f AS (
  SELECT g, CASE
      WHEN g < $3::int8 AND k = 1 THEN (g + 1) % $3::int8
      WHEN g < $3::int8 AND k = 2 THEN (g - 1 + $3::int8) % $3::int8
      WHEN g < $3::int8 THEN $3::int8 + (g * 7919 + k * 104729) % ($4::int8 - $3::int8)
      ELSE $3::int8 + ((g - $3::int8) + k) % ($4::int8 - $3::int8) END AS o
  FROM generate_series($1::int8, $2::int8 - 1) g, generate_series(1, $5::int8) k
  WHERE (g < $3::int8 AND k <= 2) OR $4::int8 > $3::int8)
INSERT INTO docs(parent, id, data, keys)
SELECT 'users/' || pg_temp.uid(g) || '/friends', pg_temp.uid(o),
  '\xa2'::bytea || pg_temp.ct('friend_user_id') || pg_temp.ct(pg_temp.uid(o))
    || pg_temp.ct('added_at') || pg_temp.cts((extract(epoch FROM now()) * 1000000)::int8),
  jsonb_build_object('friend_user_id', 's' || pg_temp.uid(o))
FROM f WHERE o <> g
ON CONFLICT (parent, id) DO NOTHING)SQL",
               p, error);
}

// Request i gets the id 'seedrequest' || i, so a repeated range conflicts and is skipped. Both a
// and b fall in [clients, users), and the status cycles with i % 3. Example with clients = 4,
// users = 10 and i = 0: a = 4, b = 4 + 17 % 6 = 9, status pending. Rows where a equals b are
// dropped, so a slice can add fewer than to − from requests.
bool requests(Pg& pg, const Shape& shape, qint64 from, qint64 to, QString* error)
{
    const QList<PgParam> p{PgParam::integer(from), PgParam::integer(to), PgParam::integer(shape.users), PgParam::integer(shape.clients)};
    // With fewer than two non-client users the modulus could be zero, or a and b could never
    // differ, so nothing is inserted.
    if (shape.users - shape.clients < 2)
        return run(pg, "SELECT 1", {}, error);
    return run(pg, R"SQL(
WITH r AS (
  SELECT i, $4::int8 + (i * 2654435761) % ($3::int8 - $4::int8) AS a, $4::int8 + (i * 40503 + 17) % ($3::int8 - $4::int8) AS b,
         CASE WHEN i % 3 = 0 THEN 'pending' WHEN i % 3 = 1 THEN 'accepted' ELSE 'rejected' END AS st
  FROM generate_series($1::int8, $2::int8 - 1) i)
INSERT INTO docs(parent, id, data, keys)
SELECT 'friend_requests', 'seedrequest' || i,
  '\xa7'::bytea || pg_temp.ct('from_user_id') || pg_temp.ct(pg_temp.uid(a))
    || pg_temp.ct('from_user_name') || pg_temp.ct('Load ' || a) || pg_temp.ct('from_user_email') || pg_temp.ct(pg_temp.mail(a))
    || pg_temp.ct('to_user_id') || pg_temp.ct(pg_temp.uid(b)) || pg_temp.ct('to_email') || pg_temp.ct(pg_temp.mail(b))
    || pg_temp.ct('status') || pg_temp.ct(st) || pg_temp.ct('created_at') || pg_temp.cts((extract(epoch FROM now()) * 1000000)::int8),
  jsonb_build_object('from_user_id', 's' || pg_temp.uid(a), 'to_user_id', 's' || pg_temp.uid(b),
                     'to_email', 's' || pg_temp.mail(b), 'status', 's' || st)
FROM r WHERE a <> b
ON CONFLICT (parent, id) DO NOTHING)SQL",
               p, error);
}

bool dropFieldIndexes(Pg& pg, QString* error)
{
    // The backslashes make the underscores literal, since a bare underscore in LIKE matches any
    // character; only names beginning docs_k_ are dropped.
    const PgResult r = pg.exec("SELECT indexname FROM pg_indexes WHERE tablename = 'docs' AND indexname LIKE 'docs\\_k\\_%'");
    if (!r.ok()) {
        if (error)
            *error = r.error();
        return false;
    }
    for (int i = 0; i < r.rows(); ++i)
        if (!pg.script(("DROP INDEX IF EXISTS " + r.text(i, 0).toLatin1()).constData(), error))
            return false;
    return true;
}

bool finish(Pg& pg, QString* error)
{
    // The indexes come back from pgindex::schema() once the rows are in, and ANALYZE then gives
    // the planner statistics that cover the loaded rows.
    return pg.script(pgindex::schema().constData(), error) && pg.script("ANALYZE docs", error);
}

bool seedAll(Pg& pg, const Shape& shape, qint64 requestCount, QString* error)
{
    QElapsedTimer t;
    t.start();
    if (!prepare(pg, error) || !dropFieldIndexes(pg, error))
        return false;
    // In slices, so the progress shows and no statement holds too much at once.
    constexpr qint64 kSlice = 200000;
    // For example, 450000 users give the ranges [0, 200000), [200000, 400000) and [400000,
    // 450000).
    for (qint64 from = 0; from < shape.users; from += kSlice)
        if (!users(pg, shape, from, std::min(shape.users, from + kSlice), error))
            return false;
    for (qint64 from = 0; from < requestCount; from += kSlice)
        if (!requests(pg, shape, from, std::min(requestCount, from + kSlice), error))
            return false;
    // This counts the seconds spent on rows alone. The second printed figure is the total minus
    // this, so it also includes check() and the count query.
    const double rows = double(t.elapsed()) / 1000.0;
    if (!finish(pg, error))
        return false;
    const QString bad = check(pg, 2000);
    if (!bad.isEmpty()) {
        if (error)
            *error = QStringLiteral("the seeded documents are not as the server writes them: ") + bad;
        return false;
    }
    const PgResult c = pg.exec("SELECT count(*) FILTER (WHERE parent = 'users'), count(*) FILTER (WHERE parent LIKE 'users/%/friends'),"
                               " count(*) FILTER (WHERE parent = 'friend_requests') FROM docs");
    std::printf("seeded by SQL: %lld users, %lld friends documents, %lld friend requests (rows %.1f s, indexes and ANALYZE %.1f s)\n",
                (long long)c.integer(0, 0), (long long)c.integer(0, 1), (long long)c.integer(0, 2), rows,
                double(t.elapsed()) / 1000.0 - rows);
    return true;
}

// Builds an array literal such as {load00000,load00001} of the client uids. Each found row is
// keyed by the number after the 'load' prefix. A document without load_seq gives -1, while a
// document that does not decode is left out, as is a client with no document; clients = 0 sends {}
// and returns an empty hash.
std::optional<QHash<int, qint64>> storedPresence(Pg& pg, int clients, QString* error)
{
    QByteArray ids = "{";
    for (int g = 0; g < clients; ++g)
        ids += (g ? "," : "") + loadUid(g).toLatin1();
    ids += '}';
    const PgResult r = pg.exec("SELECT id, data FROM docs WHERE parent = 'users' AND id = ANY($1::text[])", {PgParam{ids, false, false}});
    if (!r.ok()) {
        if (error)
            *error = r.error();
        return std::nullopt;
    }
    QHash<int, qint64> out;
    for (int i = 0; i < r.rows(); ++i) {
        const std::optional<CloudMap> data = cloudcodec::decode(r.bytes(i, 1));
        if (data)
            out.insert(r.text(i, 0).mid(4).toInt(), cloudOptional<qint64>(*data, QStringLiteral("load_seq")).value_or(-1));
    }
    return out;
}

QString check(Pg& pg, int sample)
{
    // TABLESAMPLE SYSTEM (1) picks whole pages, about one percent of the table, so a small table
    // can yield few rows. Below a tenth of the sample (200 of 2000) the query runs again without
    // sampling.
    PgResult r = pg.exec("SELECT parent, id, data, keys::text FROM docs TABLESAMPLE SYSTEM (1) LIMIT $1", {PgParam::integer(sample)});
    if (r.ok() && r.rows() < sample / 10)
        r = pg.exec("SELECT parent, id, data, keys::text FROM docs LIMIT $1", {PgParam::integer(sample)});
    if (!r.ok())
        return r.error();
    for (int i = 0; i < r.rows(); ++i) {
        const QString where = r.text(i, 0) + QLatin1Char('/') + r.text(i, 1);
        const std::optional<CloudMap> data = cloudcodec::decode(r.bytes(i, 2));
        if (!data)
            return where + QStringLiteral(" does not decode");
        const std::optional<QByteArray> keys = pgindex::keysOf(r.text(i, 0), data);
        // Comparing parsed JSON instead of text makes key order and spacing irrelevant. A null
        // keys column and no expected keys both become empty documents and so match.
        const QJsonDocument want = keys ? QJsonDocument::fromJson(*keys) : QJsonDocument();
        const QJsonDocument have = r.isNull(i, 3) ? QJsonDocument() : QJsonDocument::fromJson(r.bytes(i, 3));
        if (want != have)
            return where + QStringLiteral(" has the keys %1, not %2").arg(QString::fromUtf8(have.toJson(QJsonDocument::Compact)),
                                                                          QString::fromUtf8(want.toJson(QJsonDocument::Compact)));
    }
    return {};
}

} // namespace loadseed
