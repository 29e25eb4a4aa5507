#pragma once
// The one frame clock of a flash panel: ticks at the refresh rate of the screen the paced
// widget is on (never faster), one tick per displayed frame. A tick runs the producer, which
// steps every animated layer once and asks for the repaint of what changed; the clock then
// waits for that frame to be painted (framePresented) before it produces the next one. A
// slot that comes while the last frame is still unpainted, or that the event loop reached
// too late, is counted as missed and produces nothing (unless the paint is overdue by a few
// periods: an unpainted window keeps animating slowly); the frame it missed is made as soon
// as the late one is shown, so that a frame slightly over the period does not halve the rate.
#include "effects/EffectClock.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

class QWidget;

// Tells when what a window painted has reached the display server: mark() is called once a
// frame's paint has been flushed, and calls reached() later, on the main thread, when the
// server has it.
class FrameFence {
public:
    virtual ~FrameFence() = default;
    virtual void mark(QWidget* window, std::function<void()> reached) = 0;
};

class FrameClock : public QObject {
    Q_OBJECT
public:
    // The producer gets the frame's date (the time source's seconds) and returns whether it
    // asked for a repaint.
    using Producer = std::function<bool(double date)>;

    explicit FrameClock(QWidget* paced, std::shared_ptr<EffectClock> time = {}, QObject* parent = nullptr);

    void setProducer(Producer producer) { m_producer = std::move(producer); }
    // With a fence a painted frame counts as shown only once it reached the display server
    // (without one, when it was painted).
    void setFence(std::shared_ptr<FrameFence> fence) { m_fence = std::move(fence); }
    void start();
    void stop();
    bool isRunning() const { return m_running; }
    // Seconds between frames: one refresh period of the paced widget's screen (60 Hz when
    // the screen reports no rate).
    double period() const;
    double now() const { return m_time->now(); }

    // The painter calls this when it painted the frame (every paint of the panel may; only
    // the first after a tick counts). With a fence the frame is shown when the fence says so.
    void framePresented();

    int framesProduced() const { return m_produced; }
    int framesShown() const { return m_shown; }
    int framesMissed() const { return m_missed; }
    void resetCounts() { m_produced = m_shown = m_missed = 0; }

signals:
    // The frame of the last tick was painted (once per frame).
    void frameShown();

private:
    void fire();
    void fenceFlushed(quint64 frame);
    void reached(quint64 frame);
    void scheduleNext(double after);
    void catchUpSoon();
    void produce(double date);

    QPointer<QWidget> m_paced;
    std::shared_ptr<EffectClock> m_time;
    Producer m_producer;
    QTimer m_timer;
    bool m_running = false;
    bool m_pending = false; // the latest produced frame waits for its paint (and the server)
    bool m_late = false;    // a slot passed while it waited
    quint64 m_frame = 0;    // the latest produced frame
    quint64 m_painted = 0;  // the latest frame painted (and sent to the fence)
    std::shared_ptr<FrameFence> m_fence;
    double m_pendingSince = 0;
    // How many periods a frame may wait for its paint before the next one is produced anyway.
    static constexpr int kMaxWaitPeriods = 6;
    double m_nextSlot = 0;
    int m_produced = 0, m_shown = 0, m_missed = 0;
};
