/*
 * Holds the shared clock state in atomics: a skew added to the machine's clock, the database
 * offset, and a flag set once that offset is stored. Until then nowMicros reads the skewed machine
 * clock; afterwards it is monotonic time plus the offset.
 */
#include "ServerClock.h"

#include "platform/cloud/CloudValue.h"

#include <atomic>
#include <chrono>

namespace serverclock {
namespace {

std::atomic<qint64> g_localSkew{0};
std::atomic<qint64> g_databaseOffset{0};
std::atomic<bool> g_measured{false};

} // namespace

qint64 localMicros()
{
    return CloudTimestamp::now().microsSinceEpoch() + g_localSkew.load(std::memory_order_relaxed);
}

void setLocalSkewMicros(qint64 micros)
{
    g_localSkew.store(micros, std::memory_order_relaxed);
}

qint64 steadyMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 databaseOffsetMicros()
{
    return g_databaseOffset.load(std::memory_order_acquire);
}

bool measured()
{
    return g_measured.load(std::memory_order_acquire);
}

void setDatabaseOffsetMicros(qint64 micros)
{
    // The offset is stored before the flag, both with release order, so an acquire load that sees
    // the flag true also sees this offset.
    g_databaseOffset.store(micros, std::memory_order_release);
    g_measured.store(true, std::memory_order_release);
}

qint64 nowMicros()
{
    if (!measured())
        return localMicros();
    return steadyMicros() + databaseOffsetMicros();
}

QDateTime nowDateTime()
{
    return QDateTime::fromMSecsSinceEpoch(nowMicros() / 1000, Qt::UTC);
}

} // namespace serverclock
