/*
 * Gives the closed-form step response of a damped oscillator that starts at rest at 0 and settles
 * at 1, choosing the underdamped, critical or overdamped formula by the damping fraction. It also
 * gives a settle time from an envelope bound on the remaining distance to 1.
 */
#include "ui/Spring.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace spring {

double value(double t, double response, double zeta)
{
    if (t <= 0)
        return 0;
    // Clamped so w0 = 2π/response stays finite and the damping is never negative; a response of
    // 0.3 s gives w0 ≈ 20.94 rad/s.
    response = std::max(response, 1e-3);
    zeta = std::max(zeta, 0.0);
    const double w0 = 2 * std::numbers::pi / response;
    if (zeta < 1) {
        const double wd = w0 * std::sqrt(1 - zeta * zeta);
        return 1 - std::exp(-zeta * w0 * t) *
                       (std::cos(wd * t) + zeta * w0 / wd * std::sin(wd * t));
    }
    if (zeta == 1)
        return 1 - std::exp(-w0 * t) * (1 + w0 * t);
    // Overdamped: two real decay rates.
    const double s = w0 * std::sqrt(zeta * zeta - 1);
    const double r1 = -zeta * w0 + s, r2 = -zeta * w0 - s;
    return 1 - (r2 * std::exp(r1 * t) - r1 * std::exp(r2 * t)) / (r2 - r1);
}

double settleTime(double response, double zeta)
{
    response = std::max(response, 1e-3);
    zeta = std::max(zeta, 0.0);
    const double w0 = 2 * std::numbers::pi / response;
    if (zeta <= 0)
        return 10 * response; // undamped: never settles; stop after ten periods
    double rate, amplitude;
    if (zeta < 1) {
        rate = zeta * w0;
        amplitude = 1 + zeta / std::sqrt(1 - zeta * zeta);
    } else {
        rate = (zeta - std::sqrt(zeta * zeta - 1)) * w0; // slowest decay
        amplitude = 2 + zeta;
    }
    // Solves amplitude·e^(−rate·t) = 1/1000 for t. For response 0.3 and damping 0.7: rate ≈ 14.66,
    // amplitude ≈ 1 + 0.7/0.714 ≈ 1.98, so t ≈ ln(1980)/14.66 ≈ 0.518 s.
    return std::log(1000.0 * amplitude) / rate;
}

} // namespace spring
