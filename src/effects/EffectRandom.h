#pragma once
// Random source of the particle engines. Every draw is uniform over a closed range.
#include <cstdint>
#include <memory>
#include <random>

class EffectRandom {
public:
    virtual ~EffectRandom() = default;
    // One draw, uniform over [a, b] with both ends included.
    virtual double uniform(double a, double b) = 0;
    // A whole number uniform among m, m + 1, ..., n.
    virtual int uniformInt(int m, int n) = 0;
    // Draws u = uniform(0, 1) and answers u < p.
    bool chance(double p) { return uniform(0.0, 1.0) < p; }

    // A fresh unseeded source, independent of every other.
    static std::shared_ptr<EffectRandom> system();
};

// Deterministic source: the same seed gives the same sequence of draws.
class SeededEffectRandom : public EffectRandom {
public:
    explicit SeededEffectRandom(std::uint64_t seed) : m_gen(seed) {}
    double uniform(double a, double b) override;
    int uniformInt(int m, int n) override;

private:
    std::mt19937_64 m_gen;
};
