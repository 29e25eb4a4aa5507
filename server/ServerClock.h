#pragma once
// The cloud's one clock: the database server's, as measured last, run on by this machine's
// monotonic clock since, so a step of the machine's clock changes nothing. Server times, token
// and session expiries, the sign-in delays and the change log's times all come from here, so
// instances whose own clocks differ still agree.
#include <QDateTime>

namespace serverclock {

// This machine's clock as the process reads it (tests may set it wrong, or step it, on purpose).
qint64 localMicros();
void setLocalSkewMicros(qint64 micros);
// The monotonic clock, in microseconds from an arbitrary start.
qint64 steadyMicros();

// The database's clock less the monotonic one, as last measured; whether it was measured.
qint64 databaseOffsetMicros();
bool measured();
void setDatabaseOffsetMicros(qint64 micros);

// The database's clock now, in microseconds since the epoch (before the first measurement,
// this machine's clock).
qint64 nowMicros();
QDateTime nowDateTime();

} // namespace serverclock
