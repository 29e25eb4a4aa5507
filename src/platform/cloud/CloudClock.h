#pragma once
// The cloud's clock as this machine sees it: the local clock plus the offset the remote
// store learned from its server (zero with the embedded store). Every comparison of a
// server-written time with "now" (a ping's age, a friend's last presence) reads it here.
#include "platform/cloud/CloudValue.h"

#include <QDateTime>

#include <atomic>

namespace cloudclock {

inline std::atomic<qint64>& offsetStorage()
{
    static std::atomic<qint64> offset{0};
    return offset;
}

// Microseconds to add to the local clock to get the server's.
inline qint64 offsetMicros() { return offsetStorage().load(std::memory_order_relaxed); }
inline void setOffsetMicros(qint64 micros) { offsetStorage().store(micros, std::memory_order_relaxed); }

inline CloudTimestamp now() { return CloudTimestamp(CloudTimestamp::now().microsSinceEpoch() + offsetMicros()); }
inline QDateTime nowDateTime() { return now().toDateTime(); }

} // namespace cloudclock
