#pragma once
// The ids of the pings shown lately, per sender: a ping that came by both roads (the local
// link and the cloud) carries one id on both, and only its first arrival is shown. Bounded
// in count and in time; a ping without an id is always new.
#include <QSet>
#include <QString>

#include <deque>
#include <functional>

class RecentPingIds {
public:
    // Ids are kept this long (far longer than the cloud takes to bring a ping the local link
    // brought first; a cloud ping older than 30 s is not shown anyway) ...
    static constexpr qint64 kKeepMs = 5 * 60 * 1000;
    // ... and at most this many; the oldest go first.
    static constexpr int kCapacity = 512;
    // A longer id is not remembered (a sender's own ids are 36 characters).
    static constexpr int kMaxIdLength = 64;

    // `nowMs`: a monotonic clock in milliseconds; the default is the process's steady clock.
    explicit RecentPingIds(std::function<qint64()> nowMs = {});

    // True unless this sender's ping with this id was offered within kKeepMs; remembers it.
    bool firstArrival(const QString& senderId, const QString& pingId);
    int size() const { return int(m_order.size()); }

private:
    void forgetOld(qint64 now);

    std::function<qint64()> m_now;
    QSet<QString> m_seen;                           // sender and id, as one key
    std::deque<std::pair<QString, qint64>> m_order; // the same keys with when first offered, oldest first
};
