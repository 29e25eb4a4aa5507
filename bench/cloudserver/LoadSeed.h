#pragma once
// Seeds the documents of many accounts straight into the cloud server's database with SQL
// (the stored form and index keys built in SQL): users, their friends and friend requests
// between them. Users 0 .. clients-1 are the load test's clients (loadUid(g)); each has
// its two ring neighbours among the clients as friends, so pings between them pass the
// rules. Ranges grow a database step by step.
#include "Pg.h"

#include <QHash>
#include <QString>

namespace loadseed {

struct Shape {
    int clients = 0;    // users 0 .. clients-1 are the load test's clients
    qint64 users = 0;   // all users
    int friendsPerUser = 5;
};

// SQL helpers of the session (temporary functions); once per connection.
bool prepare(Pg& pg, QString* error);
// Users [from, to) with their friends documents.
bool users(Pg& pg, const Shape& shape, qint64 from, qint64 to, QString* error);
// Friend requests [from, to) between users that are not clients, one in three pending.
bool requests(Pg& pg, const Shape& shape, qint64 from, qint64 to, QString* error);
// Drops the field indexes before a large load and makes them again (with the server's own
// definitions) after it; then ANALYZE.
bool dropFieldIndexes(Pg& pg, QString* error);
bool finish(Pg& pg, QString* error);
// The whole seed of a load test: users with their friends, then requests; the field indexes
// made after the rows. Prints what it did.
bool seedAll(Pg& pg, const Shape& shape, qint64 requestCount, QString* error);
// The presence sequence ("load_seq") every client's users document holds, by client.
std::optional<QHash<int, qint64>> storedPresence(Pg& pg, int clients, QString* error);
// Reads `sample` seeded documents back: each decodes and its keys are those the server
// would write. The first mismatch, or empty.
QString check(Pg& pg, int sample);

} // namespace loadseed
