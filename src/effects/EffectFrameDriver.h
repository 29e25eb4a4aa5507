#pragma once
// Frame step shared by the effect views: the interval since the previous frame's date,
// 0.016 s on the first frame, and the engine step capped at 0.033 s.
#include <algorithm>
#include <optional>

class EffectFrameDriver {
public:
    static constexpr double firstFrameInterval = 0.016;
    static constexpr double maxStep = 0.033;

    // Seconds since the stored date, or 0.016 when none is stored yet (not clamped from below).
    double frameInterval(double date) const { return m_lastDate ? date - *m_lastDate : firstFrameInterval; }
    // What the engine is stepped by for a frame at date.
    double step(double date) const { return std::min(frameInterval(date), maxStep); }

    // The view stores each frame's date after the frame has been drawn.
    void storeLastDate(double date) { m_lastDate = date; }
    void reset() { m_lastDate.reset(); }
    std::optional<double> lastDate() const { return m_lastDate; }

private:
    std::optional<double> m_lastDate;
};
