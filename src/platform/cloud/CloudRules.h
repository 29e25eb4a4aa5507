#pragma once
// Access rules of the shared documents, checked against the signed-in user on every read and
// write. Everything not allowed here is refused.
#include "platform/cloud/CloudStore.h"

#include <QSet>
#include <QStringList>

#include <functional>

namespace cloudrules {

// Reads a document's current state (inside the write transaction) for rules that look at
// other documents.
using Loader = std::function<std::optional<CloudMap>(const QString& path)>;

// Trusted reads of the documents a query matches, for read rules that look for a relation.
using Finder = std::function<QList<CloudMap>(const CloudQuery& query)>;
struct Reader {
    Loader load;
    Finder find;
};

// One document of a read by path (data nullopt when it does not exist).
bool canRead(const CloudUser& user, const QStringList& segments, const std::optional<CloudMap>& data,
             const Reader& reader);
// Whether a query may run at all; each result still goes through queryView. `load` reads the
// user's own users document (the proven contact address).
bool canQuery(const CloudUser& user, const CloudQuery& query, const Loader& load);
// What a query's result shows of one matching document; nullopt when the user may not see it
// (the whole query is then refused).
std::optional<CloudMap> queryView(const CloudUser& user, const CloudQuery& query, const QString& id,
                                  const CloudMap& data, const Reader& reader);

struct Write {
    QStringList segments;
    std::optional<CloudMap> before; // nullopt: did not exist
    std::optional<CloudMap> after;  // nullopt: deleted
    QSet<QString> changed;          // fields whose value differs between before and after
    CloudMap sent;                  // the fields as the client sent them, placeholders unresolved
};

// What a whole batch proves: the friend requests it accepts, as (receiver, sender) pairs.
struct BatchFacts {
    QList<QPair<QString, QString>> accepted;
};

BatchFacts batchFacts(const CloudUser& user, const QList<Write>& writes);
bool canWrite(const CloudUser& user, const Write& write, const BatchFacts& facts, const Loader& load);

CloudError permissionDenied();

} // namespace cloudrules
