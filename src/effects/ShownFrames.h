#pragma once
// The time of a classic card view and the frame clock it drives: the time runs while the
// view is shown and can be frozen; frames run while the view is shown and the time runs.
#include "effects/AnimatedRectangle.h"
#include "effects/FrameClock.h"
#include "effects/ShownClock.h"

#include <optional>

class QWidget;

class ShownFrames {
public:
    explicit ShownFrames(QWidget* view);

    // Seconds the view has been shown (the frozen time, when set).
    double elapsed() const { return m_clock.seconds(); }
    // The wobble phase now (radians, kept below 2 pi).
    double phase() const { return classicflash::phaseAt(elapsed()); }
    // Stops the time at the given seconds; nullopt runs it again (frames too, when shown).
    void freeze(std::optional<double> seconds);
    // From the view's show and hide events.
    void shown();
    void hidden();

    FrameClock& frames() { return m_frames; }

private:
    QWidget* m_view;
    ShownClock m_clock;
    FrameClock m_frames;
};
