#pragma once
// Timestamps at each step of a write's way through the embedded store, from the caller to a
// listener in another process. Benchmarks set a sink; without one a step costs one atomic
// load. The sink runs on whichever thread reaches the step (the caller's or the worker's).
#include <atomic>
#include <cstdint>

#include <time.h>

namespace cloudtrace {

enum class Step : int {
    Call,      // writer: a write is handed to the worker (caller's thread)
    Taken,     // writer: the worker starts on it
    Locked,    // writer: the write lock is held
    Committed, // writer: COMMIT returned
    Noticed,   // writer: the change notice is about to be written
    Woken,     // reader: the worker woke for a change notice
    Queued,    // reader: a listener's result is queued for the caller's thread
    Delivered, // reader: the caller's thread hands it to the listener
};
constexpr int kSteps = 8;

using Sink = void (*)(Step step, std::int64_t monotonicNs);

inline std::atomic<Sink>& sink()
{
    static std::atomic<Sink> s{nullptr};
    return s;
}

inline std::int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline void mark(Step step)
{
    if (Sink s = sink().load(std::memory_order_relaxed))
        s(step, nowNs());
}

} // namespace cloudtrace
