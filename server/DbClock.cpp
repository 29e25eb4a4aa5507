#include "DbClock.h"

#include "ServerClock.h"

#include "platform/log/Log.h"

#include <QTimer>

#include <algorithm>
#include <cstdlib>

void DbClock::follow()
{
    measure();
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { measure(); });
    timer->start(std::max(100, m_intervalMs));
}

void DbClock::measure()
{
    // The database read its clock somewhere within each round trip, so its offset from the
    // monotonic clock lies between its reading less the monotonic time at the end and less the
    // time at the start. The shortest of a few round trips bounds it best; the offset in use
    // moves only as far as it must to lie within those bounds, so the clock does not jitter
    // from one measurement to the next.
    std::optional<std::pair<qint64, qint64>> bounds;
    for (int i = 0; i < kSamples; ++i) {
        const qint64 before = serverclock::steadyMicros();
        const PgResult r = m_pg.exec("SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::int8");
        const qint64 after = serverclock::steadyMicros();
        if (!r.ok() || r.rows() != 1)
            return; // the last offset stays
        const qint64 db = r.integer(0, 0);
        if (!bounds || after - before < bounds->second - bounds->first)
            bounds = std::pair(db - after, db - before);
    }
    const qint64 steady = serverclock::steadyMicros();
    const qint64 machine = serverclock::localMicros() - steady;
    if (m_machineOffset && std::llabs(machine - *m_machineOffset) >= kStepMicros)
        logLine(QStringLiteral("brelvo-cloud: this machine's clock stepped by %1 ms; server times keep the database's")
                    .arg((machine - *m_machineOffset) / 1000));
    m_machineOffset = machine;
    const bool first = !serverclock::measured();
    const qint64 previous = first ? (bounds->first + bounds->second) / 2 : serverclock::databaseOffsetMicros();
    const qint64 offset = std::clamp(previous, bounds->first, bounds->second);
    if (first && std::llabs(offset - machine) >= kStepMicros)
        logLine(QStringLiteral(
                    "brelvo-cloud: this machine's clock is %1 ms off the database's; server times follow the database")
                    .arg((offset - machine) / 1000));
    if (!first && std::llabs(offset - previous) >= kStepMicros)
        logLine(QStringLiteral("brelvo-cloud: the database's clock moved by %1 ms; server times follow it")
                    .arg((offset - previous) / 1000));
    serverclock::setDatabaseOffsetMicros(offset);
}
