#pragma once
// Shared pieces of the particle engines: the spawner, order-keeping removal, trails and
// the turning wind.
#include "effects/EffectRandom.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace effects {

inline constexpr double pi = 3.14159265358979323846;
inline constexpr double twoPi = 2 * pi;

inline double degrees(double d) { return d * pi / 180.0; }

// Adds rate * dt to the accumulator and answers how many whole items it now owes,
// taking them out of it. Fractions carry over.
inline int spawnDue(double& accumulator, double rate, double dt)
{
    accumulator += rate * dt;
    int n = 0;
    while (accumulator >= 1) {
        accumulator -= 1;
        ++n;
    }
    return n;
}

// Removes every item matching pred; the survivors keep their order.
template <class T, class Pred>
void removeWhere(std::vector<T>& items, Pred pred)
{
    items.erase(std::remove_if(items.begin(), items.end(), pred), items.end());
}

// Recent positions, oldest first, keeping at most N.
template <int N>
struct ParticleTrail {
    static constexpr int maxTrail = N;
    double x[N] = {};
    double y[N] = {};
    int count = 0;

    void record(double px, double py)
    {
        if (count == N) {
            for (int i = 1; i < N; ++i) {
                x[i - 1] = x[i];
                y[i - 1] = y[i];
            }
            --count;
        }
        x[count] = px;
        y[count] = py;
        ++count;
    }
    void clear() { count = 0; }
};

// A wind that holds its course, then turns: once windTimer reaches nextWindChange it draws
// the next hold, in [minHold, maxHold] seconds, and a target angle within maxDegrees either
// way; the angle eases toward the target at easeRate per second.
struct TurningWind {
    double windAngle = 0;
    double targetWindAngle = 0;
    double windTimer = 0;
    double nextWindChange;

    explicit TurningWind(double firstChange) : nextWindChange(firstChange) {}

    void turnWind(double dt, EffectRandom& random, double minHold, double maxHold, double maxDegrees,
                  double easeRate)
    {
        windTimer += dt;
        if (windTimer >= nextWindChange) {
            windTimer = 0;
            nextWindChange = random.uniform(minHold, maxHold);
            targetWindAngle = degrees(random.uniform(-maxDegrees, maxDegrees));
        }
        windAngle += (targetWindAngle - windAngle) * std::min(1.0, easeRate * dt);
    }
};

} // namespace effects
