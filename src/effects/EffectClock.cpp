/*
 * Supplies the frame clock: system() hands out a new shared clock whose now() reads steady_clock
 * as seconds.
 */
#include "effects/EffectClock.h"

#include <chrono>

namespace {
class SteadyEffectClock : public EffectClock {
public:
    double now() override
    {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
};
} // namespace

std::shared_ptr<EffectClock> EffectClock::system()
{
    return std::make_shared<SteadyEffectClock>();
}
