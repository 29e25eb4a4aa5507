/*
 * Implements the seeded source over a 64-bit Mersenne Twister, and builds unseeded sources seeded
 * from the system's random device. The same seed replays the same draws.
 */
#include "effects/EffectRandom.h"

double SeededEffectRandom::uniform(double a, double b)
{
    // 53 random bits over 2^53 - 1 steps reach both 0 and 1 exactly.
    constexpr double steps = double((std::uint64_t(1) << 53) - 1);
    const double u = double(m_gen() >> 11) / steps;
    return a + (b - a) * u;
}

int SeededEffectRandom::uniformInt(int m, int n)
{
    if (n <= m)
        return m;
    // Widening to 64 bits first keeps m = INT_MIN, n = INT_MAX from overflowing: the span is then
    // 2^32.
    const std::uint64_t span = std::uint64_t(std::int64_t(n) - std::int64_t(m)) + 1;
    // Rejection keeps every value equally likely.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
    std::uint64_t v;
    do {
        v = m_gen();
    } while (v >= limit);
    return int(std::int64_t(m) + std::int64_t(v % span));
}

std::shared_ptr<EffectRandom> EffectRandom::system()
{
    std::random_device device;
    const std::uint64_t seed = (std::uint64_t(device()) << 32) ^ device();
    return std::make_shared<SeededEffectRandom>(seed);
}
