#include "arrival/RecentPingIds.h"

#include <QElapsedTimer>

namespace {

qint64 steadyMs()
{
    static const QElapsedTimer start = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return start.elapsed();
}

} // namespace

RecentPingIds::RecentPingIds(std::function<qint64()> nowMs) : m_now(nowMs ? std::move(nowMs) : steadyMs) {}

bool RecentPingIds::firstArrival(const QString& senderId, const QString& pingId)
{
    if (pingId.isEmpty() || pingId.size() > kMaxIdLength)
        return true;
    const qint64 now = m_now();
    forgetOld(now);
    // The sender's id with its length in front, so no two pairs make one key.
    const QString key = QString::number(senderId.size()) + QLatin1Char(':') + senderId + pingId;
    if (m_seen.contains(key))
        return false;
    if (int(m_order.size()) >= kCapacity) {
        m_seen.remove(m_order.front().first);
        m_order.pop_front();
    }
    m_seen.insert(key);
    m_order.emplace_back(key, now);
    return true;
}

void RecentPingIds::forgetOld(qint64 now)
{
    while (!m_order.empty() && now - m_order.front().second >= kKeepMs) {
        m_seen.remove(m_order.front().first);
        m_order.pop_front();
    }
}
