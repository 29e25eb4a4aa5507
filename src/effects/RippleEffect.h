#pragma once
// A ripple across a drawn frame: each time the trigger changes to a different value, for
// 3 seconds, every pixel takes its colour from a point moved towards or away from the origin
// by a damped wave that spreads outwards. Computed on the CPU; while no ripple runs it costs
// nothing: the frame is drawn as it is and never copied.
#include <QImage>
#include <QPointF>
#include <QRegion>

#include <functional>
#include <optional>

class QPainter;

// One instant of a ripple.
struct RippleModifier {
    QPointF origin;           // the ripple's centre, in the frame's logical coordinates
    double elapsedTime = 0;   // seconds since the ripple started
    double duration = 3;
    double amplitude = 12;    // points; also the farthest a sample is taken from its pixel
    double frequency = 15;    // radians per second of the wave
    double decay = 8;         // per second
    double speed = 2000;      // points per second the wave front travels

    // Only strictly between 0 and the duration.
    bool isEnabled() const { return elapsedTime > 0 && elapsedTime < duration; }
    // The signed displacement (points, along the direction away from the origin) at this
    // distance from the origin: amplitude sin(frequency s) e^(-decay s), s the time since the
    // front passed; 0 before it arrives.
    double displacementAt(double distance) const;
    // Where the pixel at p takes its colour from (p itself while disabled).
    QPointF samplePoint(QPointF p) const;
    // Writes the rippled source into target (resized to match). Returns false, touching
    // nothing, while disabled.
    bool apply(const QImage& source, QImage& target) const;
};

// The timing: idle until the trigger changes, then one 3-second run from the change.
template <typename Trigger = int>
class RippleEffect {
public:
    static constexpr double kDuration = 3.0;

    RippleEffect(QPointF origin, Trigger trigger) : m_origin(origin), m_trigger(trigger) {}

    QPointF origin() const { return m_origin; }
    const Trigger& trigger() const { return m_trigger; }
    // A value different from the current one starts a ripple at now (seconds).
    void setTrigger(const Trigger& value, double now)
    {
        if (value == m_trigger)
            return;
        m_trigger = value;
        m_startedAt = now;
    }
    // The modifier at now: elapsed time 0 until the first change, then 0 to 3, then 0 again.
    RippleModifier modifierAt(double now) const
    {
        RippleModifier m;
        m.origin = m_origin;
        m.duration = kDuration;
        if (m_startedAt) {
            const double e = now - *m_startedAt;
            m.elapsedTime = e > 0 && e < kDuration ? e : 0.0;
        }
        return m;
    }
    bool isRunning(double now) const { return modifierAt(now).isEnabled(); }

private:
    QPointF m_origin;
    Trigger m_trigger;
    std::optional<double> m_startedAt;
};

// The images a rippled frame passes through, kept while a ripple runs. The unrippled frame
// is drawn whole at the first rippled frame and then only where the view said it changed.
class RippleBuffers {
public:
    // The view's content changed here (logical coordinates).
    void markChanged(const QRegion& region)
    {
        if (m_valid)
            m_stale += region;
    }
    void markAllChanged() { m_valid = false; }

private:
    friend bool paintThroughRipple(QPainter&, QSizeF, qreal, const RippleModifier&, RippleBuffers&,
                                   const std::function<void(QPainter&, const QRegion&)>&);
    QImage m_source, m_frame;
    QRegion m_stale;
    bool m_valid = false;
};
// Brings the unrippled frame up to date (paintFrame draws a region of it, logical
// coordinates), ripples it and puts the result on the painter. Returns false, drawing
// nothing, while the modifier is disabled: then the caller paints as usual.
bool paintThroughRipple(QPainter& p, QSizeF logicalSize, qreal dpr, const RippleModifier& modifier,
                        RippleBuffers& buffers, const std::function<void(QPainter&, const QRegion&)>& paintFrame);
