#pragma once
// Spring motion for animations: a damped spring released at rest at 0 that settles at 1.
// `response` is the period of the undamped spring in seconds, `dampingFraction` 1 is critical
// damping (no overshoot), below 1 it overshoots and bounces back.
#include <QEasingCurve>

namespace spring {

// Position at time t (seconds).
double value(double t, double response, double dampingFraction);

// Time (seconds) from which the position stays within 0.1 % of 1.
double settleTime(double response, double dampingFraction);

// Easing curve of the spring over its settle time; use it with an animation whose duration is
// durationMs<...>().
template <int ResponseMs, int DampingPercent>
QEasingCurve curve()
{
    QEasingCurve c;
    c.setCustomType([](qreal p) -> qreal {
        if (p >= 1.0)
            return 1.0;
        const double r = ResponseMs / 1000.0, z = DampingPercent / 100.0;
        return value(p * settleTime(r, z), r, z);
    });
    return c;
}

template <int ResponseMs, int DampingPercent>
int durationMs()
{
    return int(settleTime(ResponseMs / 1000.0, DampingPercent / 100.0) * 1000.0 + 0.5);
}

} // namespace spring
