#include "DbClock.h"

#include "ServerClock.h"

#include "platform/log/Log.h"

#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <optional>

void DbClock::follow()
{
    measure();
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { measure(); });
    timer->start(kMeasureMs);
}

void DbClock::measure()
{
    // The database read its clock somewhere within each round trip, so the offset lies between
    // its reading less the local time at the end and less the time at the start. The shortest
    // of a few round trips bounds it best; the offset in use moves only as far as it must to
    // lie within those bounds, so the clock does not jitter from one measure to the next.
    std::optional<std::pair<qint64, qint64>> bounds;
    for (int i = 0; i < kSamples; ++i) {
        const qint64 before = serverclock::localMicros();
        const PgResult r = m_pg.exec("SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::int8");
        const qint64 after = serverclock::localMicros();
        if (!r.ok() || r.rows() != 1)
            return; // the last offset stays
        const qint64 db = r.integer(0, 0);
        if (!bounds || after - before < bounds->second - bounds->first)
            bounds = std::pair(db - after, db - before);
    }
    const qint64 previous = serverclock::databaseOffsetMicros();
    const qint64 offset = std::clamp(previous, bounds->first, bounds->second);
    if (std::llabs(offset - previous) >= 1000000)
        logLine(QStringLiteral("brelvo-cloud: this machine's clock is %1 ms off the database's; server times follow the database")
                    .arg(offset / 1000));
    serverclock::setDatabaseOffsetMicros(offset);
}
