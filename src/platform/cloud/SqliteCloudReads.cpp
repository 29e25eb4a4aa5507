// The reads of SqliteCloudEngine: documents and collections, queries (through the field
// indexes when they can), the access rules on what is read, the order of query results, and
// the change log listeners follow.
#include "platform/cloud/SqliteCloudEngine.h"

#include "platform/cloud/CloudCodec.h"
#include "platform/cloud/CloudRules.h"
#include "platform/cloud/CloudWritePlan.h"
#include "platform/cloud/SqliteCloudIndex.h"
#include "platform/cloud/SqliteCloudSql.h"

#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

namespace {

using cloudplan::parentOf;
using cloudsql::bindText;
using cloudsql::columnBlob;
using cloudsql::columnText;
using cloudsql::isBusy;
using cloudsql::kBusyGiveUpMs;

// Values of different types are ordered by rank. Integers and doubles share a rank so they compare
// by number, and timestamps share one with server timestamps. A type outside the switch ranks
// last.
int typeRank(const CloudValue& v)
{
    switch (v.type()) {
    case CloudValue::Type::Null: return 0;
    case CloudValue::Type::Boolean: return 1;
    case CloudValue::Type::Integer:
    case CloudValue::Type::Double: return 2;
    case CloudValue::Type::Timestamp:
    case CloudValue::Type::ServerTimestamp: return 3;
    case CloudValue::Type::Text: return 4;
    case CloudValue::Type::Array: return 5;
    case CloudValue::Type::Map: return 6;
    }
    return 7;
}

// <0, 0, >0 like strcmp.
int compareValues(const CloudValue& a, const CloudValue& b)
{
    // Different ranks decide on their own; for example, any boolean sorts before any number.
    const int ra = typeRank(a), rb = typeRank(b);
    if (ra != rb)
        return ra < rb ? -1 : 1;
    switch (a.type()) {
    case CloudValue::Type::Boolean: return int(a.toBool()) - int(b.toBool());
    case CloudValue::Type::Integer:
    case CloudValue::Type::Double: {
        // Two integers compare exactly. Once either side is a double, both compare as doubles; for
        // example, 2 against 2.5 gives -1.
        if (a.isInteger() && b.isInteger())
            return a.toInteger() < b.toInteger() ? -1 : (a.toInteger() > b.toInteger() ? 1 : 0);
        const double x = a.isInteger() ? double(a.toInteger()) : a.toDouble();
        const double y = b.isInteger() ? double(b.toInteger()) : b.toDouble();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case CloudValue::Type::Timestamp: {
        const qint64 x = a.toTimestamp().microsSinceEpoch(), y = b.toTimestamp().microsSinceEpoch();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // QString::compare is case-sensitive and goes by UTF-16 code units.
    case CloudValue::Type::Text: return a.toText().compare(b.toText());
    // Nulls, arrays, maps and server timestamps compare as equal within their rank, so the id
    // settles their order.
    default: return 0;
    }
}

} // namespace

CloudResult<SqliteCloudEngine::Loaded> SqliteCloudEngine::load(const QString& parent, const QString& id)
{
    // prepare caches the statement, so every path resets it before returning.
    sqlite3_stmt* st = prepare("SELECT data FROM docs WHERE parent=?1 AND id=?2");
    if (!st)
        return sqlError("read a document");
    bindText(st, 1, parent);
    bindText(st, 2, id);
    Loaded out;
    int rc;
    const auto start = std::chrono::steady_clock::now();
    // A busy or locked database is retried for up to kBusyGiveUpMs, resetting the statement and
    // pausing 200 µs between tries. After that, the last code decides below.
    while (isBusy(rc = sqlite3_step(st)) && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kBusyGiveUpMs)) {
        sqlite3_reset(st);
        QThread::usleep(200);
    }
    if (rc == SQLITE_ROW) {
        out.exists = true;
        out.raw = columnBlob(st, 0);
        // Bytes that do not decode leave data empty and mark the document damaged, instead of
        // failing the read.
        if (std::optional<CloudMap> m = cloudcodec::decode(out.raw))
            out.data = std::move(*m);
        else
            out.damaged = true;
    } else if (rc != SQLITE_DONE) {
        sqlite3_reset(st);
        return sqlError("read a document");
    }
    sqlite3_reset(st);
    // When there is no row, exists stays false, which means no such document.
    return out;
}

CloudResult<QList<QPair<QString, SqliteCloudEngine::Loaded>>> SqliteCloudEngine::loadCollection(const QString& parent)
{
    sqlite3_stmt* st = prepare("SELECT id, data FROM docs WHERE parent=?1 ORDER BY id");
    if (!st)
        return sqlError("read a collection");
    bindText(st, 1, parent);
    QList<QPair<QString, Loaded>> out;
    int rc;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            Loaded l;
            l.exists = true;
            l.raw = columnBlob(st, 1);
            if (std::optional<CloudMap> m = cloudcodec::decode(l.raw))
                l.data = std::move(*m);
            else
                l.damaged = true;
            out.append({columnText(st, 0), std::move(l)});
            continue;
        }
        // Busy is retried only before the first row, because restarting the statement after rows
        // were taken would return those rows again.
        if (isBusy(rc) && out.isEmpty() && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kBusyGiveUpMs)) {
            sqlite3_reset(st);
            QThread::usleep(200);
            continue;
        }
        break;
    }
    sqlite3_reset(st);
    // Any code other than done fails the whole read, including a busy that comes after rows were
    // read.
    if (rc != SQLITE_DONE)
        return sqlError("read a collection");
    return out;
}

CloudResult<QList<QPair<QString, SqliteCloudEngine::Loaded>>> SqliteCloudEngine::loadMatching(const CloudQuery& q)
{
    bool failed = false;
    std::optional<QList<QPair<QString, QByteArray>>> found = m_index->candidates(q, failed);
    if (failed)
        return sqlError("read an index");
    QList<QPair<QString, Loaded>> out;
    // With no indexed filter, the whole collection is read and filtered here, leaving damaged
    // documents out.
    if (!found) {
        CloudResult<QList<QPair<QString, Loaded>>> rows = loadCollection(q.collection().path());
        if (!rows)
            return rows.error();
        for (auto& row : rows.value())
            if (!row.second.damaged && q.matches(row.second.data))
                out.append(std::move(row));
        return out;
    }
    // Index candidates can be wider than the query, so each is decoded and checked again. A
    // candidate that does not decode is skipped.
    for (auto& [id, raw] : *found) {
        std::optional<CloudMap> data = cloudcodec::decode(raw);
        if (!data || !q.matches(*data))
            continue;
        Loaded l;
        l.exists = true;
        l.data = std::move(*data);
        l.raw = std::move(raw);
        out.append({id, std::move(l)});
    }
    return out;
}

CloudResult<CloudDocumentSnapshot> SqliteCloudEngine::get(const CloudDocumentRef& ref, const CloudUser* user)
{
    if (!ref.isValid())
        return *ref.error();
    if (!m_db)
        return sqlError("be opened");
    const QStringList seg = ref.segments();
    CloudResult<Loaded> l = load(parentOf(seg), ref.id());
    if (!l)
        return l.error();
    // A damaged document is reported as data loss, not as missing.
    if (l->damaged)
        return CloudError(CloudError::Code::DataLoss, QStringLiteral("The stored document is damaged"));
    // A missing document leaves data empty, so both the rules and the snapshot see no document.
    std::optional<CloudMap> data;
    if (l->exists)
        data = l->data;
    // Without a user, no rule is checked.
    if (user && !cloudrules::canRead(*user, seg, data, reader()))
        return cloudrules::permissionDenied();
    return CloudDocumentSnapshot(ref, data);
}

// The returned Reader calls back into this engine and its cached statements through both lambdas.
cloudrules::Reader SqliteCloudEngine::reader()
{
    // A read that fails counts as nothing found: the rule then refuses.
    cloudrules::Loader load = [this](const QString& path) -> std::optional<CloudMap> {
        const CloudDocumentRef ref = CloudDocumentRef::fromPath(path);
        if (!ref.isValid())
            return std::nullopt;
        CloudResult<Loaded> l = this->load(parentOf(ref.segments()), ref.id());
        if (!l || !l->exists || l->damaged)
            return std::nullopt;
        return l->data;
    };
    // A failed query gives an empty list, the same as no matches.
    cloudrules::Finder find = [this](const CloudQuery& q) {
        QList<CloudMap> out;
        if (CloudResult<QList<QPair<QString, Loaded>>> rows = loadMatching(q))
            for (const auto& row : rows.value())
                out.append(row.second.data);
        return out;
    };
    return {std::move(load), std::move(find)};
}

std::function<bool(const CloudDocumentSnapshot&, const CloudDocumentSnapshot&)> SqliteCloudEngine::queryOrder(const CloudQuery& query)
{
    // Without an order field, results run by ascending id.
    if (!query.orderField()) {
        return [](const CloudDocumentSnapshot& a, const CloudDocumentSnapshot& b) {
            return a.reference().id() < b.reference().id();
        };
    }
    const QString f = *query.orderField();
    // With an order field, larger values come first, and equal values fall back to the larger id
    // first. Example: values 3 and 5 put the 5 first.
    return [f](const CloudDocumentSnapshot& a, const CloudDocumentSnapshot& b) {
        const int c = compareValues(a.data().value(f), b.data().value(f));
        if (c != 0)
            return c > 0;
        return a.reference().id() > b.reference().id();
    };
}

void SqliteCloudEngine::sortForQuery(QList<CloudDocumentSnapshot>& docs, const CloudQuery& query)
{
    // Always sorted here, so listeners and one-shot reads agree on the order of ids.
    std::sort(docs.begin(), docs.end(), queryOrder(query));
}

CloudResult<QList<CloudDocumentSnapshot>> SqliteCloudEngine::query(const CloudQuery& q, const CloudUser* user)
{
    if (auto err = q.error())
        return *err;
    if (!m_db)
        return sqlError("be opened");
    const QStringList coll = q.collection().segments();
    // The query as a whole is checked before anything is read. After that, every document must
    // pass queryView for the user, and a single refusal fails the whole query.
    if (user && !cloudrules::canQuery(*user, q, reader().load))
        return cloudrules::permissionDenied();
    CloudResult<QList<QPair<QString, Loaded>>> rows = loadMatching(q);
    if (!rows)
        return rows.error();
    QList<CloudDocumentSnapshot> out;
    const cloudrules::Reader rulesReader = reader();
    for (const auto& [id, l] : rows.value()) {
        // Without a user, the stored data is returned as it is.
        std::optional<CloudMap> shown = l.data;
        if (user)
            shown = cloudrules::queryView(*user, q, id, l.data, rulesReader);
        if (!shown)
            return cloudrules::permissionDenied();
        out.append(CloudDocumentSnapshot(q.collection().document(id), *shown));
    }
    sortForQuery(out, q);
    return out;
}

CloudResult<qint64> SqliteCloudEngine::latestChange()
{
    if (!m_db)
        return sqlError("be opened");
    // max over an empty log is NULL, which sqlite3_column_int64 reads as 0.
    sqlite3_stmt* st = prepare("SELECT max(seq) FROM changes");
    if (!st)
        return sqlError("read changes");
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) {
        sqlite3_reset(st);
        return sqlError("read changes");
    }
    const qint64 v = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    return v;
}

std::optional<QList<SqliteCloudEngine::Change>> SqliteCloudEngine::changesSince(qint64 seq, qint64 latest)
{
    sqlite3_stmt* st = prepare("SELECT seq, parent, id FROM changes WHERE seq > ?1 AND seq <= ?2 ORDER BY seq");
    if (!st)
        return std::nullopt;
    sqlite3_bind_int64(st, 1, seq);
    sqlite3_bind_int64(st, 2, latest);
    QList<Change> out;
    // Sequences must run without a hole from seq + 1 through latest. Example: seq 5 and latest 8
    // need 6, 7 and 8. Rows 6 and 8 set gap; rows 6 and 7 alone leave expect at 8 instead of 9.
    qint64 expect = seq + 1;
    bool gap = false;
    // A step that fails ends the loop like the end of rows; the count check below catches the
    // shortfall.
    while (sqlite3_step(st) == SQLITE_ROW) {
        if (sqlite3_column_int64(st, 0) != expect)
            gap = true;
        ++expect;
        out.append(Change{columnText(st, 1), columnText(st, 2)});
    }
    sqlite3_reset(st);
    // nullopt makes the listener side rerun every query.
    if (gap || expect != latest + 1)
        return std::nullopt;
    return out;
}
