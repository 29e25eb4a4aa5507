#include "ServerClock.h"

#include "platform/cloud/CloudValue.h"

#include <algorithm>
#include <atomic>

namespace serverclock {
namespace {

std::atomic<qint64> g_localSkew{0};
std::atomic<qint64> g_databaseOffset{0};
std::atomic<qint64> g_latest{0};

} // namespace

qint64 localMicros()
{
    return CloudTimestamp::now().microsSinceEpoch() + g_localSkew.load(std::memory_order_relaxed);
}

void setLocalSkewMicros(qint64 micros)
{
    g_localSkew.store(micros, std::memory_order_relaxed);
}

qint64 databaseOffsetMicros()
{
    return g_databaseOffset.load(std::memory_order_relaxed);
}

void setDatabaseOffsetMicros(qint64 micros)
{
    g_databaseOffset.store(micros, std::memory_order_relaxed);
}

qint64 nowMicros()
{
    // Never back: a new offset or a step of the machine's clock leaves earlier times earlier.
    const qint64 now = localMicros() + databaseOffsetMicros();
    qint64 latest = g_latest.load(std::memory_order_relaxed);
    while (latest < now && !g_latest.compare_exchange_weak(latest, now, std::memory_order_relaxed)) {
    }
    return std::max(now, latest);
}

QDateTime nowDateTime()
{
    return QDateTime::fromMSecsSinceEpoch(nowMicros() / 1000, Qt::UTC);
}

} // namespace serverclock
