/*
 * Runs each scheduled call on its own single-shot QTimer, kept in a map under a rising handle;
 * firing and cancelling both erase the entry, so a handle acts once.
 */
#include "services/ToastScheduler.h"

#include <QTimer>
#include <algorithm>
#include <limits>
#include <map>

struct TimerToastScheduler::Impl {
    Handle next = 1;
    std::map<Handle, QTimer*> timers;
};

TimerToastScheduler::TimerToastScheduler() : d(new Impl) {}

TimerToastScheduler::~TimerToastScheduler()
{
    for (auto& [h, t] : d->timers)
        delete t;
    delete d;
}

ToastScheduler::Handle TimerToastScheduler::schedule(qint64 delayMs, std::function<void()> fn)
{
    const Handle h = d->next++;
    auto* t = new QTimer;
    t->setSingleShot(true);
    t->setTimerType(Qt::PreciseTimer);
    // The timer is both sender and context, so the connection ends with it; a handle missing from
    // the map does nothing, and fn runs after its entry is erased.
    QObject::connect(t, &QTimer::timeout, t, [this, h, fn = std::move(fn)] {
        auto it = d->timers.find(h);
        if (it == d->timers.end())
            return;
        it->second->deleteLater();
        d->timers.erase(it);
        fn();
    });
    d->timers.emplace(h, t);
    // QTimer takes an int, so the delay is clamped to 0..INT_MAX ms.
    t->start(int(std::clamp<qint64>(delayMs, 0, std::numeric_limits<int>::max())));
    return h;
}

void TimerToastScheduler::cancel(Handle handle)
{
    auto it = d->timers.find(handle);
    if (it == d->timers.end())
        return;
    it->second->stop();
    it->second->deleteLater();
    d->timers.erase(it);
}
