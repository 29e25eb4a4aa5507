#pragma once
// A virtual clock whose one-shot timers fire only when the test moves time forward.
#include "arrival/FlashPanelManager.h"

#include <functional>
#include <map>
#include <memory>

class FakeTimers {
public:
    FlashPanelManager::TimerFactory factory()
    {
        return [this](double seconds, std::function<void()> fire) {
            const int id = m_next++;
            m_pending[id] = {m_now + seconds, std::move(fire)};
            return std::unique_ptr<FlashPanelManager::Timer>(new Handle(this, id));
        };
    }
    double now() const { return m_now; }
    int pendingCount() const { return int(m_pending.size()); }
    // Due time of the only pending timer, or -1.
    double nextDue() const { return m_pending.empty() ? -1 : m_pending.begin()->second.due; }
    // Moves the clock to t, firing the timers that fall due on the way, in order.
    void advanceTo(double t)
    {
        for (;;) {
            auto due = m_pending.end();
            for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
                if (it->second.due <= t && (due == m_pending.end() || it->second.due < due->second.due))
                    due = it;
            }
            if (due == m_pending.end())
                break;
            m_now = due->second.due;
            auto fire = std::move(due->second.fire);
            m_pending.erase(due);
            fire();
        }
        m_now = t;
    }

private:
    struct Pending {
        double due;
        std::function<void()> fire;
    };
    class Handle : public FlashPanelManager::Timer {
    public:
        Handle(FakeTimers* owner, int id) : m_owner(owner), m_id(id) {}
        ~Handle() override { m_owner->m_pending.erase(m_id); }

    private:
        FakeTimers* m_owner;
        int m_id;
    };
    double m_now = 0;
    int m_next = 1;
    std::map<int, Pending> m_pending;
};
