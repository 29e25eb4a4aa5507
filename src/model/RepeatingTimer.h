#pragma once
// Repeating timers that services ask for, so tests drive them by hand.
#include <functional>
#include <memory>

// A running repeating timer; destroying it stops it.
class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default;
};

using RepeatingTimerFactory = std::function<std::unique_ptr<RepeatingTimer>(double seconds, std::function<void()> fire)>;

// Qt timers on the calling (main) thread.
RepeatingTimerFactory qtRepeatingTimers();
