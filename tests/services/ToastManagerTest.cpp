#include "services/ToastManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <map>

namespace {

// Virtual time: calls run when advance() passes their due time. With `honourCancel` false a
// cancelled call still runs, like a timer that fired just as it was being cancelled.
class FakeScheduler : public ToastScheduler {
public:
    explicit FakeScheduler(bool honourCancel = true) : m_honourCancel(honourCancel) {}

    Handle schedule(qint64 delayMs, std::function<void()> fn) override
    {
        const Handle h = m_next++;
        m_calls[h] = {m_now + delayMs, std::move(fn)};
        return h;
    }
    void cancel(Handle h) override
    {
        if (m_honourCancel)
            m_calls.erase(h);
    }
    void advance(qint64 ms)
    {
        const qint64 until = m_now + ms;
        for (;;) {
            auto due = m_calls.end();
            for (auto it = m_calls.begin(); it != m_calls.end(); ++it)
                if (it->second.at <= until && (due == m_calls.end() || it->second.at < due->second.at))
                    due = it;
            if (due == m_calls.end())
                break;
            m_now = std::max(m_now, due->second.at);
            auto fn = std::move(due->second.fn);
            m_calls.erase(due);
            fn();
        }
        m_now = until;
    }
    size_t pending() const { return m_calls.size(); }
    qint64 nextDue() const
    {
        qint64 best = std::numeric_limits<qint64>::max();
        for (const auto& [h, c] : m_calls)
            best = std::min(best, c.at);
        return best - m_now;
    }

private:
    struct Call {
        qint64 at;
        std::function<void()> fn;
    };
    bool m_honourCancel;
    qint64 m_now = 0;
    Handle m_next = 1;
    std::map<Handle, Call> m_calls;
};

struct Fixture {
    explicit Fixture(bool honourCancel = true)
    {
        auto s = std::make_unique<FakeScheduler>(honourCancel);
        scheduler = s.get();
        manager = std::make_unique<ToastManager>(std::move(s));
        QObject::connect(manager.get(), &ToastManager::currentToastChanged,
                         [this](const std::optional<ToastMessage>& now,
                                const std::optional<ToastMessage>&) { changes.push_back(now); });
    }
    FakeScheduler* scheduler;
    std::unique_ptr<ToastManager> manager;
    std::vector<std::optional<ToastMessage>> changes;
};

} // namespace

TEST(ToastManager, ShowsForItsDurationThenClears)
{
    struct Case {
        double seconds;
        qint64 stillShownAtMs; // -1: cleared at once
        qint64 clearedAtMs;
    };
    for (const Case& c : {Case{1.5, 1499, 1500}, Case{3, 2999, 3000}, Case{0, -1, 0},
                          Case{-2, -1, 0}, Case{std::nan(""), -1, 0}}) {
        SCOPED_TRACE(c.seconds);
        Fixture f;
        f.manager->show("Pinged!", QString("checkmark.circle.fill"), c.seconds);
        ASSERT_TRUE(f.manager->currentToast());
        EXPECT_EQ(f.manager->currentToast()->message, "Pinged!");
        EXPECT_EQ(f.manager->currentToast()->icon, QString("checkmark.circle.fill"));
        // Never cleared synchronously inside show(), even with a zero duration.
        EXPECT_EQ(f.changes.size(), 1u);
        if (c.stillShownAtMs >= 0) {
            f.scheduler->advance(c.stillShownAtMs);
            EXPECT_TRUE(f.manager->currentToast());
            f.scheduler->advance(c.clearedAtMs - c.stillShownAtMs);
        } else {
            f.scheduler->advance(0);
        }
        EXPECT_FALSE(f.manager->currentToast());
        ASSERT_EQ(f.changes.size(), 2u);
        EXPECT_FALSE(f.changes.back());
    }
}

TEST(ToastManager, InfiniteDurationStaysUntilReplaced)
{
    Fixture f;
    f.manager->show("Stays", std::nullopt, std::numeric_limits<double>::infinity());
    EXPECT_EQ(f.scheduler->pending(), 0u);
    f.scheduler->advance(1000LL * 3600 * 24);
    EXPECT_TRUE(f.manager->currentToast());
    f.manager->show("Next", std::nullopt, 1);
    f.scheduler->advance(1000);
    EXPECT_FALSE(f.manager->currentToast());
}

TEST(ToastManager, NewerToastIsNeverClearedByAnOlderTimer)
{
    // Both with cancellation and with an old timer that fires anyway.
    for (bool honourCancel : {true, false}) {
        SCOPED_TRACE(honourCancel);
        Fixture f(honourCancel);
        f.manager->show("Failed to send", QString("exclamationmark.triangle.fill"), 3);
        const QUuid first = f.manager->currentToast()->id;
        f.scheduler->advance(2000);
        f.manager->show("Pinged!", QString("checkmark.circle.fill"), 1.5);
        const QUuid second = f.manager->currentToast()->id;
        EXPECT_NE(first, second);

        // t = 3.0 s: the first toast's timer is due; the second must stay.
        f.scheduler->advance(1000);
        ASSERT_TRUE(f.manager->currentToast());
        EXPECT_EQ(f.manager->currentToast()->id, second);
        // t = 3.499 s: the second's full 1.5 s are not over yet.
        f.scheduler->advance(499);
        ASSERT_TRUE(f.manager->currentToast());
        // t = 3.5 s: gone.
        f.scheduler->advance(1);
        ASSERT_FALSE(f.manager->currentToast());
        // The change sequence: first, second (replacing it directly), none.
        ASSERT_EQ(f.changes.size(), 3u);
        EXPECT_EQ(f.changes[0]->id, first);
        EXPECT_EQ(f.changes[1]->id, second);
        EXPECT_FALSE(f.changes[2]);
    }
}

TEST(ToastManager, ReplacementReportsThePreviousToastAndEveryToastIsNew)
{
    Fixture f;
    std::vector<std::optional<ToastMessage>> previous;
    QObject::connect(f.manager.get(), &ToastManager::currentToastChanged,
                     [&](const std::optional<ToastMessage>&,
                         const std::optional<ToastMessage>& before) { previous.push_back(before); });
    f.manager->show("Same", std::nullopt, 1);
    const ToastMessage a = *f.manager->currentToast();
    f.manager->show("Same", std::nullopt, 1);
    const ToastMessage b = *f.manager->currentToast();
    EXPECT_NE(a, b); // same text, new identity
    EXPECT_FALSE(b.icon);
    ASSERT_EQ(previous.size(), 2u);
    EXPECT_FALSE(previous[0]);
    EXPECT_EQ(previous[1], a);
}

TEST(ToastManager, DismissClearsAtOnceAndCancelsTheTimer)
{
    Fixture f;
    f.manager->show("Pinged!", std::nullopt, 1.5);
    f.manager->dismiss();
    EXPECT_FALSE(f.manager->currentToast());
    EXPECT_EQ(f.scheduler->pending(), 0u);
    f.manager->dismiss(); // nothing shown: no further change
    EXPECT_EQ(f.changes.size(), 2u);
}

TEST(ToastManager, RealTimerClearsTheToast)
{
    ToastManager manager;
    manager.show("Pinged!", std::nullopt, 0.01);
    QElapsedTimer t;
    t.start();
    while (manager.currentToast() && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_FALSE(manager.currentToast());
}
