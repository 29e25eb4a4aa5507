#include "effects/FrameClock.h"

#include <QScreen>
#include <QWidget>

#include <cmath>

FrameClock::FrameClock(QWidget* paced, std::shared_ptr<EffectClock> time, QObject* parent)
    : QObject(parent), m_paced(paced), m_time(time ? std::move(time) : EffectClock::system())
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &FrameClock::fire);
}

double FrameClock::period() const
{
    QScreen* screen = m_paced ? m_paced->screen() : nullptr;
    double hz = screen ? screen->refreshRate() : 60.0;
    if (!(hz >= 1) || !std::isfinite(hz))
        hz = 60.0;
    return 1.0 / hz;
}

void FrameClock::start()
{
    if (m_running)
        return;
    m_running = true;
    m_pending = false;
    m_late = false;
    m_nextSlot = 0;
    // The first frame at once, before the window's first paint: that paint shows it.
    fire();
}

void FrameClock::stop()
{
    m_running = false;
    m_pending = false;
    m_timer.stop();
}

void FrameClock::framePresented()
{
    if (!m_pending || m_painted == m_frame)
        return;
    m_painted = m_frame;
    if (!m_fence || !m_paced) {
        reached(m_frame);
        return;
    }
    // The window's backing store is flushed right after this paint, in the same turn of
    // the event loop: the fence goes out behind it.
    const quint64 frame = m_frame;
    QPointer<FrameClock> self(this);
    QMetaObject::invokeMethod(
        this, [self, frame] { if (self) self->fenceFlushed(frame); }, Qt::QueuedConnection);
}

void FrameClock::fenceFlushed(quint64 frame)
{
    if (!m_paced)
        return;
    QPointer<FrameClock> self(this);
    m_fence->mark(m_paced->window(), [self, frame] {
        if (self)
            self->reached(frame);
    });
}

void FrameClock::reached(quint64 frame)
{
    // Every painted frame that reached the server counts, also one the clock stopped
    // waiting for; the wait ends with the latest.
    const bool latest = frame == m_frame;
    if (latest)
        m_pending = false;
    ++m_shown;
    emit frameShown();
    if (latest && m_late)
        catchUpSoon();
}

void FrameClock::catchUpSoon()
{
    // A slot passed while this frame was on its way: the next one is made now (on a later
    // turn of the loop, never inside the paint that may have called here), so a frame a
    // little slower than the period costs one late frame, not every second slot. When the
    // next slot is close, it makes the frame itself.
    m_late = false;
    QPointer<FrameClock> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self || !self->m_running || self->m_pending)
                return;
            const double date = self->m_time->now();
            if (self->m_nextSlot - date > self->period() / 4)
                self->produce(date);
        },
        Qt::QueuedConnection);
}

void FrameClock::produce(double date)
{
    m_pendingSince = date;
    ++m_produced;
    ++m_frame;
    m_pending = m_producer ? m_producer(date) : false;
    if (!m_pending)
        ++m_shown; // nothing changed: the frame on screen is this frame
}

void FrameClock::fire()
{
    if (!m_running)
        return;
    const double date = m_time->now();
    const double p = period();
    if (m_nextSlot > 0 && date - m_nextSlot >= p) {
        // The loop came late: the slots in between had no frame.
        m_missed += int(std::floor((date - m_nextSlot) / p));
    }
    if (m_pending && date - m_pendingSince < kMaxWaitPeriods * p) {
        ++m_missed; // the last frame is not on screen yet: wait for it
        m_late = true;
    } else {
        // (A window that is not painted at all, unexposed or off screen, still animates, at
        // a few frames a second.)
        m_late = false;
        produce(date);
    }
    scheduleNext(date);
}

void FrameClock::scheduleNext(double frameStart)
{
    if (!m_running)
        return;
    // Slots a refresh period apart, each frame at or after its slot; a late frame moves the
    // slots rather than bunching the frames that follow.
    const double p = period();
    if (!(m_nextSlot > 0) || frameStart - m_nextSlot > p || m_nextSlot - frameStart > p)
        m_nextSlot = frameStart;
    m_nextSlot += p;
    const double wait = std::max(0.0, m_nextSlot - m_time->now());
    m_timer.start(int(std::ceil(wait * 1000)));
}
