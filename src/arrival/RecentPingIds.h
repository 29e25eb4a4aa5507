#pragma once
// The ids of the pings shown lately, per sender: a ping that came by both roads (the local
// link and the cloud) carries one id on both, and only its first arrival is shown. Each
// sender's ids are bounded in count and in time on their own, so one sender's flood never
// pushes out another's; a ping without an id is always new.
#include <QHash>
#include <QSet>
#include <QString>

#include <deque>
#include <functional>

class RecentPingIds {
public:
    // Ids are kept this long (far longer than the cloud takes to bring a ping the local link
    // brought first; a cloud ping older than 30 s is not shown anyway) ...
    static constexpr qint64 kKeepMs = 5 * 60 * 1000;
    // ... and at most this many per sender; the sender's oldest go first.
    static constexpr int kCapacity = 512;
    // A longer id is not remembered (a sender's own ids are 36 characters).
    static constexpr int kMaxIdLength = 64;

    // `nowMs`: a monotonic clock in milliseconds; the default is the process's steady clock.
    explicit RecentPingIds(std::function<qint64()> nowMs = {});

    // True unless this sender's ping with this id was offered within kKeepMs; remembers it.
    bool firstArrival(const QString& senderId, const QString& pingId);
    // The ids kept, of every sender.
    int size() const { return m_size; }

private:
    struct Sender {
        QSet<QString> seen;
        std::deque<std::pair<QString, qint64>> order; // the same ids with when first offered, oldest first
    };
    void forgetOld(Sender& sender, qint64 now);

    std::function<qint64()> m_now;
    QHash<QString, Sender> m_senders;
    int m_size = 0;
    qint64 m_lastSweep = 0;
};
