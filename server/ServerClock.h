#pragma once
// The cloud's one clock: the database server's, read through this process's clock plus the
// offset last measured against the database. Server times, token and session expiries, the
// sign-in delays and the change log's times all come from here, so instances whose own clocks
// differ still agree.
#include <QDateTime>

namespace serverclock {

// This machine's clock as the process reads it (tests may set it wrong on purpose).
qint64 localMicros();
void setLocalSkewMicros(qint64 micros);

// Microseconds to add to the local clock to get the database's.
qint64 databaseOffsetMicros();
void setDatabaseOffsetMicros(qint64 micros);

// The database's clock now, in microseconds since the epoch; it never goes back.
qint64 nowMicros();
QDateTime nowDateTime();

} // namespace serverclock
