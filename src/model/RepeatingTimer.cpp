/*
 * Backs the timer factory with QTimer objects that start firing as soon as they are made.
 */
#include "model/RepeatingTimer.h"

#include <QTimer>

#include <algorithm>

namespace {

class QtRepeatingTimer final : public RepeatingTimer {
public:
    QtRepeatingTimer(double seconds, std::function<void()> fire)
    {
        QObject::connect(&m_timer, &QTimer::timeout, std::move(fire));
        // Seconds become rounded milliseconds, and negative values clamp to zero: 1.5 gives 1500
        // and 0.0004 gives 0.
        m_timer.start(int(std::max(0.0, seconds) * 1000.0 + 0.5));
    }

private:
    // Held by value, so destroying the wrapper destroys the timer and stops it.
    QTimer m_timer;
};

} // namespace

RepeatingTimerFactory qtRepeatingTimers()
{
    return [](double seconds, std::function<void()> fire) -> std::unique_ptr<RepeatingTimer> {
        return std::make_unique<QtRepeatingTimer>(seconds, std::move(fire));
    };
}
