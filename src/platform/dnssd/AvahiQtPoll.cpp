/*
 * Implements Avahi's poll interface on Qt objects. Each watch is an AvahiWatch holding one read
 * and one write QSocketNotifier on the fd, and each timeout is an AvahiTimeout wrapping a
 * single-shot precise QTimer. The constructor fills the AvahiPoll function table with the
 * anonymous-namespace functions, which Avahi then calls to create, update and free these objects.
 * Notifier and timer signals call back into Avahi through the stored callback and userdata. Freed
 * objects are marked dead, silenced at once and left to deleteLater.
 */
#include "platform/dnssd/AvahiQtPoll.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <avahi-common/timeval.h>

// Avahi may free a watch or timeout from inside its own callback, so they are never
// deleted directly: they are disabled at once and deleted by the event loop.
struct AvahiWatch : QObject {
    int fd = -1;
    AvahiWatchEvent wanted = AvahiWatchEvent(0);
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    QSocketNotifier* readNotifier = nullptr;
    QSocketNotifier* writeNotifier = nullptr;
    bool dead = false;

    void apply()
    {
        // QSocketNotifier has no hangup or error type, so the read notifier serves IN, HUP and ERR
        // together; a dead watch keeps both notifiers disabled.
        readNotifier->setEnabled(!dead && (wanted & (AVAHI_WATCH_IN | AVAHI_WATCH_HUP | AVAHI_WATCH_ERR)));
        writeNotifier->setEnabled(!dead && (wanted & AVAHI_WATCH_OUT));
    }

    void fire(AvahiWatchEvent ev)
    {
        if (dead)
            return;
        // happened holds the event only while the callback runs, so watch_get_events called from
        // inside the callback sees it; at any other time it reads zero.
        happened = ev;
        callback(this, fd, ev, userdata);
        // If the callback freed this watch, happened is left as set; the object itself stays valid
        // until deleteLater runs.
        if (!dead)
            happened = AvahiWatchEvent(0);
    }
};

struct AvahiTimeout : QObject {
    QTimer timer;
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    bool dead = false;

    void arm(const struct timeval* tv)
    {
        if (!tv || dead) {
            timer.stop();
            return;
        }
        // avahi_age is how long ago tv was, in microseconds; negative for the future.
        const AvahiUsec age = avahi_age(tv);
        // A deadline 1500 µs ahead gives age -1500 and waitMs (1500 + 999) / 1000 = 2, rounding up
        // so the timer never fires early; a deadline already past fires on the next loop pass.
        const qint64 waitMs = age >= 0 ? 0 : (-age + 999) / 1000;
        // The wait is capped at one day so it fits QTimer's int milliseconds.
        timer.start(int(qMin<qint64>(waitMs, 24LL * 3600 * 1000)));
    }
};

namespace {

AvahiWatch* watchNew(const AvahiPoll*, int fd, AvahiWatchEvent event, AvahiWatchCallback callback, void* userdata)
{
    auto* w = new AvahiWatch;
    w->fd = fd;
    w->wanted = event;
    w->callback = callback;
    w->userdata = userdata;
    // Both notifiers are children of w, so deleting the watch also deletes them.
    w->readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, w);
    w->writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, w);
    // Read activity is always reported to Avahi as IN, even when only HUP or ERR was wanted.
    QObject::connect(w->readNotifier, &QSocketNotifier::activated, w, [w] { w->fire(AVAHI_WATCH_IN); });
    QObject::connect(w->writeNotifier, &QSocketNotifier::activated, w, [w] { w->fire(AVAHI_WATCH_OUT); });
    w->apply();
    return w;
}

void watchUpdate(AvahiWatch* w, AvahiWatchEvent event)
{
    w->wanted = event;
    w->apply();
}

AvahiWatchEvent watchGetEvents(AvahiWatch* w)
{
    return w->happened;
}

void watchFree(AvahiWatch* w)
{
    // Deletion waits for the event loop, because Avahi may be inside this watch's callback; dead
    // and apply stop any further firing at once.
    w->dead = true;
    w->apply();
    w->deleteLater();
}

AvahiTimeout* timeoutNew(const AvahiPoll*, const struct timeval* tv, AvahiTimeoutCallback callback, void* userdata)
{
    auto* t = new AvahiTimeout;
    t->callback = callback;
    t->userdata = userdata;
    t->timer.setSingleShot(true);
    t->timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&t->timer, &QTimer::timeout, t, [t] {
        // A freed timeout never calls back into Avahi.
        if (!t->dead)
            t->callback(t, t->userdata);
    });
    t->arm(tv);
    return t;
}

void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv)
{
    t->arm(tv);
}

void timeoutFree(AvahiTimeout* t)
{
    t->dead = true;
    t->timer.stop();
    t->deleteLater();
}

} // namespace

AvahiQtPoll::AvahiQtPoll()
{
    // userdata points back to this AvahiQtPoll; the functions in this file do not read it.
    m_poll.userdata = this;
    m_poll.watch_new = watchNew;
    m_poll.watch_update = watchUpdate;
    m_poll.watch_get_events = watchGetEvents;
    m_poll.watch_free = watchFree;
    m_poll.timeout_new = timeoutNew;
    m_poll.timeout_update = timeoutUpdate;
    m_poll.timeout_free = timeoutFree;
}

AvahiQtPoll::~AvahiQtPoll() = default;
