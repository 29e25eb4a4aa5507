#pragma once
// One-shot delayed calls for ToastManager, so tests can drive time by hand.
#include <QtGlobal>
#include <functional>

class ToastScheduler {
public:
    using Handle = quint64;
    virtual ~ToastScheduler() = default;
    // Calls fn once, on the main thread, delayMs milliseconds from now. Never calls fn
    // synchronously inside schedule().
    virtual Handle schedule(qint64 delayMs, std::function<void()> fn) = 0;
    // A cancelled call never runs. Unknown or already-run handles are ignored.
    virtual void cancel(Handle handle) = 0;
};

// The real scheduler: single-shot precise QTimers on the main thread.
class TimerToastScheduler final : public ToastScheduler {
public:
    TimerToastScheduler();
    ~TimerToastScheduler() override;
    Handle schedule(qint64 delayMs, std::function<void()> fn) override;
    void cancel(Handle handle) override;

private:
    struct Impl;
    Impl* d;
};
