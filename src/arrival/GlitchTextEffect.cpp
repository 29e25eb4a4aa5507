/*
 * Keeps the glitch's timing and its random offset, so the owner only calls start, advanceTo on
 * each frame and stop, and draws the copies at redOffset and cyanOffset.
 */
#include "arrival/GlitchTextEffect.h"

#include <cmath>

GlitchTextEffect::GlitchTextEffect(QString originalText, std::shared_ptr<EffectRandom> random)
    : m_originalText(std::move(originalText)), m_random(random ? std::move(random) : EffectRandom::system())
{
}

void GlitchTextEffect::start(double now)
{
    m_running = true;
    m_startedAt = now;
    m_ticks = 0;
}

void GlitchTextEffect::stop()
{
    m_running = false;
}

bool GlitchTextEffect::advanceTo(double now)
{
    if (!m_running)
        return false;
    // A tick at every whole interval after the start (a hair of slack for rounding).
    const int due = int(std::floor((now - m_startedAt) / kInterval + 1e-9));
    const QPointF before = redOffset();
    // Each due tick flips the split and draws a fresh offset. Example: 0.12 s after start, two
    // ticks are due and the text ends unsplit.
    while (m_ticks < due) {
        ++m_ticks;
        m_randomOffset = kOffsets[size_t(m_random->uniformInt(0, int(kOffsets.size()) - 1))];
        m_isAnimating = !m_isAnimating;
    }
    return redOffset() != before;
}

QPointF GlitchTextEffect::redOffset() const
{
    return m_isAnimating ? QPointF(m_randomOffset, m_randomOffset) : QPointF();
}
