/*
 * Calls the callback once per window: poke arms the single-shot timer only when it is idle, so
 * later pokes never push the firing back.
 */
#include "platform/net/UpdateCoalescer.h"

UpdateCoalescer::UpdateCoalescer(int windowMs, std::function<void()> fire, QObject* parent)
    : QObject(parent)
    , m_fire(std::move(fire))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(windowMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { m_fire(); });
}

void UpdateCoalescer::poke()
{
    if (!m_timer.isActive())
        m_timer.start();
}

void UpdateCoalescer::cancel() { m_timer.stop(); }
