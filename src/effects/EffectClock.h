#pragma once
// Frame clock of the effect views: the date of the current frame, in seconds.
#include <memory>

class EffectClock {
public:
    virtual ~EffectClock() = default;
    virtual double now() = 0;

    // Monotonic wall time.
    static std::shared_ptr<EffectClock> system();
};

// A clock a test sets by hand.
class ManualEffectClock : public EffectClock {
public:
    double now() override { return m_now; }
    void set(double seconds) { m_now = seconds; }
    void advance(double seconds) { m_now += seconds; }

private:
    double m_now = 0;
};
