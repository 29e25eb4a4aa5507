/*
 * Test doubles for presence code. FakeClock gives out repeating timers through factory() and a
 * time function through clock(), and both read the same nowMs. Timers fire only inside advance().
 * The input, media, display, screensaver and lock fakes expose public fields that the test sets
 * and counters that it reads. RecordingStore wraps another CloudStore and logs each setData before
 * passing it on. A timer stays in the clock's map only while the handle returned by the factory is
 * alive, so destroying that handle is how a consumer stops it.
 */
#pragma once
// Fakes for presence: a hand-moved clock with its repeating timers, input and desktop
// sources the test sets, and a store that records every presence write before handing it
// to a real embedded store.
#include "model/RepeatingTimer.h"
#include "platform/cloud/CloudStore.h"
#include "platform/desktop/PresenceSources.h"

#include <QTimer>

#include <algorithm>
#include <map>

// Repeating timers that fire only when the test moves the clock.
class FakeClock {
public:
    // Shared by every timer and by clock(). Tests may also move it directly, which changes the
    // time but fires nothing.
    qint64 nowMs = 1'800'000'000'000;

    RepeatingTimerFactory factory()
    {
        // Each timer gets a fresh id and a period of seconds converted to whole milliseconds,
        // truncated. Its first firing is one period after the current nowMs: a 5.0 s timer made at
        // nowMs is due at nowMs + 5000.
        return [this](double seconds, std::function<void()> fire) {
            const int id = m_next++;
            m_timers[id] = {qint64(seconds * 1000), nowMs + qint64(seconds * 1000), std::move(fire)};
            // The handle owns the timer: its destructor erases the map entry, so the handle must
            // not outlive this clock.
            return std::unique_ptr<RepeatingTimer>(new Handle(this, id));
        };
    }
    std::function<qint64()> clock()
    {
        return [this] { return nowMs; };
    }
    // Counts live handles, since each destroyed handle removes its entry.
    int timerCount() const { return int(m_timers.size()); }
    // Period of the only running timer in ms, or -1.
    qint64 period() const { return m_timers.size() == 1 ? m_timers.begin()->second.periodMs : -1; }
    // Moves the clock by ms, firing every timer that falls due on the way, in order.
    void advance(qint64 ms)
    {
        const qint64 end = nowMs + ms;
        // Each pass rescans the whole map, because a fired callback may add or destroy timers. The
        // earliest timer due at or before end wins. On equal dueMs the lower id wins, because
        // std::map iterates by id and only a strictly earlier time replaces the pick.
        for (;;) {
            auto due = m_timers.end();
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
                if (it->second.dueMs <= end && (due == m_timers.end() || it->second.dueMs < due->second.dueMs))
                    due = it;
            }
            if (due == m_timers.end())
                break;
            // An overdue timer fires once, now, as a Qt timer would.
            nowMs = std::max(nowMs, due->second.dueMs);
            // Worked example: period 5000, dueMs 5000, and the test has set nowMs to 40000.
            // advance(5000) fires at 40000 and sets the next due time to 45000. That is still <=
            // end (45000), so the timer fires a second time at 45000.
            due->second.dueMs = nowMs + due->second.periodMs;
            // Copied before the call because the callback may destroy this timer's handle, which
            // would erase the map entry holding the original function while it runs.
            std::function<void()> fire = due->second.fire;
            fire();
        }
        // Lands exactly on end even when the last firing came earlier.
        nowMs = end;
    }

private:
    struct Timer {
        qint64 periodMs;
        qint64 dueMs;
        std::function<void()> fire;
    };
    class Handle : public RepeatingTimer {
    public:
        Handle(FakeClock* owner, int id) : m_owner(owner), m_id(id) {}
        ~Handle() override { m_owner->m_timers.erase(m_id); }

    private:
        FakeClock* m_owner;
        int m_id;
    };
    int m_next = 1;
    std::map<int, Timer> m_timers;
};

class FakeInputSource : public UserInputSource {
public:
    std::optional<qint64> idleMs;  // none: unreadable
    int queries = 0;
    // Counts only changes from disarmed to armed, so repeated watch calls while armed add nothing.
    int armings = 0;
    bool armed = false;

    void queryIdleTime(std::function<void(std::optional<qint64>)> done) override
    {
        ++queries;
        // Answers synchronously, inside the call, with whatever idleMs holds at that moment.
        done(idleMs);
    }
    void watchForActivity() override
    {
        if (!armed)
            ++armings;
        armed = true;
    }
    void cancelActivityWatch() override { armed = false; }
    bool isWatching() const override { return armed; }
    QString name() const override { return QStringLiteral("fake"); }
    // An input arrives: the idle time falls to zero and an armed watch fires.
    void input()
    {
        idleMs = 0;
        // Disarms before emitting, so an armed watch fires at most once per arming. Input while
        // disarmed only resets idleMs.
        if (armed) {
            armed = false;
            emit userActive();
        }
    }
};

class FakeMediaSource : public MediaPlaybackSource {
public:
    bool available = true;
    std::optional<NowPlayingInfo> nowPlaying;
    int queries = 0;
    bool isAvailable() const override { return available; }
    void queryNowPlaying(std::function<void(std::optional<NowPlayingInfo>)> done) override
    {
        ++queries;
        // Answers on a later event-loop turn, never inside the call. With this as context, the
        // answer is dropped if the source is destroyed first. nowPlaying is read when the answer
        // runs, not when the query is made.
        QTimer::singleShot(0, this, [this, done = std::move(done)] { done(nowPlaying); });
    }
};

class FakeDisplaySource : public DisplaySleepSource {
public:
    // Defaults to a single awake display.
    std::optional<QList<bool>> asleep = QList<bool>{false};
    std::optional<QList<bool>> displaysAsleep() override { return asleep; }
};

class FakeScreensaverSource : public ScreensaverSource {
public:
    bool observing = false;
    void startObserving() override { observing = true; }
    void stopObserving() override { observing = false; }
};

class FakeLockSource : public ScreenLockSource {
public:
    bool observing = false;
    std::optional<bool> locked;
    int refreshes = 0;
    void startObserving() override { observing = true; }
    void stopObserving() override { observing = false; }
    std::optional<bool> lockedState() const override { return locked; }
    // Only counts. locked changes only when the test sets it.
    void refresh() override { ++refreshes; }
};

// Records the writes and forwards everything to `inner`.
class RecordingStore : public CloudStore {
public:
    struct Write {
        QString path;
        CloudMap data;
        bool merge = false;
    };
    explicit RecordingStore(CloudStore* inner) : m_inner(inner) {}

    // Only setData calls are recorded. Every other call is forwarded without a trace.
    QList<Write> writes;
    // The "status" texts written, in order.
    QStringList statuses() const
    {
        QStringList out;
        for (const Write& w : writes)
            out << w.data.value(QStringLiteral("status")).toText();
        return out;
    }

    void setSignedInUser(const CloudUser& user) override { m_inner->setSignedInUser(user); }
    CloudUser signedInUser() const override { return m_inner->signedInUser(); }
    QCoro::Task<CloudResult<CloudDocumentSnapshot>> getDocument(CloudDocumentRef ref) override
    {
        return m_inner->getDocument(std::move(ref));
    }
    QCoro::Task<CloudResult<CloudQuerySnapshot>> getDocuments(CloudQuery query) override
    {
        return m_inner->getDocuments(std::move(query));
    }
    QCoro::Task<CloudResult<void>> setData(CloudDocumentRef ref, CloudMap data, bool merge) override
    {
        // Recorded before forwarding, so a write that the inner store refuses is still listed.
        writes.append({ref.path(), data, merge});
        return m_inner->setData(std::move(ref), std::move(data), merge);
    }
    QCoro::Task<CloudResult<void>> updateData(CloudDocumentRef ref, CloudMap data) override
    {
        return m_inner->updateData(std::move(ref), std::move(data));
    }
    QCoro::Task<CloudResult<CloudDocumentRef>> addDocument(CloudCollectionRef collection, CloudMap data) override
    {
        return m_inner->addDocument(std::move(collection), std::move(data));
    }
    QCoro::Task<CloudResult<void>> deleteDocument(CloudDocumentRef ref) override
    {
        return m_inner->deleteDocument(std::move(ref));
    }
    QCoro::Task<CloudResult<void>> commit(CloudWriteBatch batch) override { return m_inner->commit(std::move(batch)); }
    CloudListenerRegistration addSnapshotListener(CloudQuery query, CloudQueryCallback callback,
                                                  QObject* context = nullptr) override
    {
        return m_inner->addSnapshotListener(std::move(query), std::move(callback), context);
    }

private:
    CloudStore* m_inner;
};
