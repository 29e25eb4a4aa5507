/*
 * Couples the shown-time clock with the view's frame clock: freezing stops frames, unfreezing
 * restarts them only when visible, and hiding stops both.
 */
#include "effects/ShownFrames.h"

#include <QWidget>

ShownFrames::ShownFrames(QWidget* view) : m_view(view), m_frames(view) {}

void ShownFrames::freeze(std::optional<double> seconds)
{
    m_clock.freeze(seconds);
    if (seconds)
        m_frames.stop();
    else if (m_view->isVisible())
        m_frames.start();
}

void ShownFrames::shown()
{
    m_clock.shown();
    if (!m_clock.isFrozen())
        m_frames.start();
}

void ShownFrames::hidden()
{
    m_clock.hidden();
    m_frames.stop();
}
