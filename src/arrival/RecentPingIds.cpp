/*
 * Remembers ping ids per sender in a set for lookup and a deque in arrival order for expiry.
 * firstArrival drops the sender's ids older than kKeepMs, then rejects a repeat or stores the new
 * id, evicting the oldest at capacity. m_size stays equal to the ids held.
 */
#include "arrival/RecentPingIds.h"

#include <QElapsedTimer>

namespace {

qint64 steadyMs()
{
    // The clock starts on first use, so the default counts from the first call.
    static const QElapsedTimer start = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return start.elapsed();
}

} // namespace

RecentPingIds::RecentPingIds(std::function<qint64()> nowMs) : m_now(nowMs ? std::move(nowMs) : steadyMs)
{
    m_lastSweep = m_now();
}

bool RecentPingIds::firstArrival(const QString& senderId, const QString& pingId)
{
    if (pingId.isEmpty() || pingId.size() > kMaxIdLength)
        return true;
    const qint64 now = m_now();
    // Now and then every sender's old ids go, so senders heard from no more cost nothing.
    if (now - m_lastSweep >= kKeepMs) {
        m_lastSweep = now;
        for (auto it = m_senders.begin(); it != m_senders.end();) {
            forgetOld(*it, now);
            it = it->order.empty() ? m_senders.erase(it) : std::next(it);
        }
    }
    // operator[] creates the sender's entry; one left empty is erased only at a later sweep, at
    // most every five minutes.
    Sender& sender = m_senders[senderId];
    forgetOld(sender, now);
    if (sender.seen.contains(pingId))
        return false;
    // With 512 ids held, the oldest goes, keeping the count at 512.
    if (int(sender.order.size()) >= kCapacity) {
        sender.seen.remove(sender.order.front().first);
        sender.order.pop_front();
        --m_size;
    }
    sender.seen.insert(pingId);
    sender.order.emplace_back(pingId, now);
    ++m_size;
    return true;
}

void RecentPingIds::forgetOld(Sender& sender, qint64 now)
{
    while (!sender.order.empty() && now - sender.order.front().second >= kKeepMs) {
        sender.seen.remove(sender.order.front().first);
        sender.order.pop_front();
        --m_size;
    }
}
