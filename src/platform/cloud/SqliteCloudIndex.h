#pragma once
// The embedded store's field indexes: one row per (collection, field, value, document) for
// the fields the application filters and orders on, kept in the same transaction as the
// documents. A query asks the index for the ids that can match, so its cost follows its
// matches rather than the size of the collection.
#include "platform/cloud/CloudTypes.h"

#include <QStringList>

#include <functional>
#include <optional>

struct sqlite3_stmt;

class SqliteCloudIndex {
public:
    // Prepares (and caches) a statement of the engine's connection.
    using Prepare = std::function<sqlite3_stmt*(const char* sql)>;

    // Bumped whenever the indexed fields change, so an existing file is indexed again on open.
    static constexpr int kVersion = 3;
    static const char* schema();

    // Whether a collection ("users", "users/u1/<subcollection>") has indexed fields.
    static bool isIndexed(const QString& parent);
    // The indexed fields and field sets of one collection (empty: none).
    static const QList<QStringList>& keysOf(const QString& parent);
    // Every indexed field and field set of any collection, each once.
    static QList<QStringList> allKeys();

    explicit SqliteCloudIndex(Prepare prepare) : m_prepare(std::move(prepare)) {}

    // Brings the rows of one document from `before` to `after` (nullopt: no document).
    bool update(const QString& parent, const QString& id, const std::optional<CloudMap>& before,
                const std::optional<CloudMap>& after);

    // The documents (id, stored bytes) that can match `query`, or nullopt when no filter of it
    // is indexed (the caller then reads the whole collection). Each still has to be checked
    // against the query.
    std::optional<QList<QPair<QString, QByteArray>>> candidates(const CloudQuery& query, bool& failed);

private:
    struct Entry {
        QString field;
        int kind = 0;
        QString text;
        qint64 number = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    static std::optional<Entry> compositeOf(const QStringList& key, const CloudMap& values);
    static QList<Entry> entriesOf(const QString& parent, const std::optional<CloudMap>& data);
    static std::optional<Entry> entryOf(const QString& field, const CloudValue& value);
    static void bindValue(sqlite3_stmt* st, int column, const Entry& e);

    // The first id at or after (or strictly after) `from` whose `e` row exists.
    std::optional<QString> seek(const QString& parent, const Entry& e, const QString& from, bool after, bool& failed);

    Prepare m_prepare;
};
