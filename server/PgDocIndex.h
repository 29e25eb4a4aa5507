#pragma once
// The fields the application filters and orders on (the embedded store's index table lists
// them) kept beside each document in the "keys" JSONB column, one partial expression index per
// field or set of fields queried together. A query reads only the documents its indexed
// filters can match; each still goes through the query's own check.
//
// A key holds the value's kind and value in one text, so a text never meets a number:
// "s" + text, "b0"/"b1", and for whole numbers and timestamps "i"/"t" + 16 hex digits of the
// value with its sign bit flipped (they then sort as the numbers do).
#include "Pg.h"

#include "platform/cloud/CloudTypes.h"

#include <optional>

namespace pgindex {

// The column and the indexes (idempotent).
QByteArray schema();

// The "keys" of a document in `parent` as JSON text; nullopt when it has nothing to index.
std::optional<QByteArray> keysOf(const QString& parent, const std::optional<CloudMap>& data);

// One document by its place (rules' point reads go through it too).
constexpr const char* kLoadSql = "SELECT data FROM docs WHERE parent=$1 AND id=$2";

struct Select {
    QByteArray sql; // SELECT id, data FROM docs WHERE ...
    QList<PgParam> params;
};
// The documents that can match `query`: by its indexed filters, else the whole collection
// (through the primary key).
Select candidates(const CloudQuery& query);

} // namespace pgindex
