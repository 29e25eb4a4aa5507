#include "LoadReport.h"

#include "BenchSupport.h"

#include <QList>
#include <QSet>

#include <cstdio>

using benchsupport::Stats;
using benchsupport::stats;

namespace {

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

void line(const char* what, const Stats& s, const char* goal = "")
{
    if (s.n == 0) {
        std::printf("  %-44s      none\n", what);
        return;
    }
    std::printf("  %-44s %7zu  p50 %8.2f  p99 %8.2f  max %9.2f ms%s\n", what, s.n, s.p50, s.p99, s.max, goal);
}

} // namespace

void LoadReport::add(const QByteArray& records)
{
    for (const QByteArray& raw : records.split('\n')) {
        const QList<QByteArray> f = raw.split(' ');
        if (f.isEmpty() || f[0].isEmpty())
            continue;
        const char kind = f[0][0];
        if (kind == 'W' && f.size() >= 6)
            m_writes.push_back({f[1] == "g", f[2].toInt(), f[3].toLongLong(), f[4].toLongLong(), f[5] == "1"});
        else if (kind == 'S' && f.size() >= 8)
            m_pings.insert(f[1], {f[2].toInt(), f[3].toInt(), f[4].toLongLong(), f[5].toLongLong(), f[6] == "1", f[7].toInt()});
        else if (kind == 'D' && f.size() >= 5)
            m_deliveries.push_back({f[1], f[2].toInt(), f[3].toLongLong(), f[4].toInt()});
        else if ((kind == 'L' || kind == 'R') && f.size() >= 4)
            (kind == 'L' ? m_lost : m_bound).push_back({f[1].toInt(), f[2].toLongLong(), f[3].toInt()});
        else if (kind == 'P' && f.size() >= 3)
            m_acked.insert(f[1].toInt(), f[2].toLongLong());
        else if (kind == 'U' && f.size() >= 2)
            m_unanswered += f[1].toLongLong();
        else if (kind == 'G' && f.size() >= 4) {
            m_tickP99 = std::max(m_tickP99, f[2].toDouble());
            m_tickMax = std::max(m_tickMax, f[3].toDouble());
        } else if (kind == 'Z' && f.size() >= 3)
            m_awayStates.insert(f[1].toInt(), f[2].toInt());
        else if (kind == 'E')
            ++m_listenerErrors;
    }
}

LoadCounts LoadReport::print(const LoadTimeline& t) const
{
    LoadCounts c;
    c.listenerErrors = m_listenerErrors;
    c.unanswered = m_unanswered;
    // The failover window: from the kill until the last moved client is bound again.
    QHash<int, qint64> movedAt, resumedAt;
    qint64 earlyDrops = 0;
    for (const Link& l : m_lost) {
        if (t.kill > 0 && l.at >= t.kill) {
            if (!movedAt.contains(l.client))
                movedAt.insert(l.client, l.at);
        } else {
            ++earlyDrops;
        }
    }
    for (const Link& b : m_bound)
        if (movedAt.contains(b.client) && b.at >= movedAt.value(b.client) && !resumedAt.contains(b.client))
            resumedAt.insert(b.client, b.at);
    c.moved = movedAt.size();
    c.resumed = resumedAt.size();
    qint64 windowEnd = t.kill;
    std::vector<double> resumeMs;
    for (auto it = resumedAt.cbegin(); it != resumedAt.cend(); ++it) {
        windowEnd = std::max(windowEnd, it.value());
        resumeMs.push_back(ms(it.value() - t.kill));
    }
    if (c.resumed < c.moved)
        windowEnd = t.end;
    auto inWindow = [&](qint64 at) { return t.kill > 0 && at >= t.kill && at <= windowEnd; };

    std::vector<double> writesOut, writesIn, presenceOut, pingWritesOut;
    qint64 failedOut = 0, failedIn = 0;
    for (const Write& w : m_writes) {
        const bool in = inWindow(w.sent);
        if (!w.ok) {
            ++(in ? failedIn : failedOut);
            continue;
        }
        const double v = ms(w.ack - w.sent);
        (in ? writesIn : writesOut).push_back(v);
        if (!in)
            (w.ping ? pingWritesOut : presenceOut).push_back(v);
    }
    c.failedWrites = failedOut + failedIn;

    // Deliveries, joined to their pings.
    QHash<QByteArray, int> seen;
    std::vector<double> crossOut, sameOut, crossIn, sameIn;
    qint64 strangers = 0;
    QSet<int> heardAfterResume; // resumed clients whose listener delivered a ping sent after it was bound again
    for (const Delivery& d : m_deliveries) {
        auto p = m_pings.constFind(d.id);
        if (p == m_pings.cend() || p->receiver != d.receiver) {
            ++strangers;
            continue;
        }
        if (seen[d.id]++ > 0) {
            ++c.doubledDeliveries;
            continue;
        }
        if (!p->ok) {
            ++c.unacknowledgedDelivered;
            continue;
        }
        if (resumedAt.contains(d.receiver) && p->sent > resumedAt.value(d.receiver))
            heardAfterResume.insert(d.receiver);
        const bool cross = p->instance != d.instance;
        const double v = ms(d.at - p->sent);
        if (inWindow(p->sent))
            (cross ? crossIn : sameIn).push_back(v);
        else
            (cross ? crossOut : sameOut).push_back(v);
    }
    QList<QByteArray> lostIds;
    qint64 toAbsent = 0;
    for (auto p = m_pings.cbegin(); p != m_pings.cend(); ++p) {
        if (!p->ok)
            continue;
        ++c.acknowledgedPings;
        if (!seen.contains(p.key())) {
            ++c.lostPings;
            if (movedAt.contains(p->receiver) && !resumedAt.contains(p->receiver))
                ++toAbsent;
            if (lostIds.size() < 10)
                lostIds << p.key();
        }
    }
    QSet<int> dueAfterResume;
    for (const Ping& p : std::as_const(m_pings))
        if (p.ok && resumedAt.contains(p.receiver) && p.sent > resumedAt.value(p.receiver))
            dueAfterResume.insert(p.receiver);
    c.listenedAfterResume = heardAfterResume.size();
    if (m_presenceChecked) {
        for (auto a = m_acked.cbegin(); a != m_acked.cend(); ++a)
            if (m_stored.value(a.key(), -1) < a.value())
                ++c.lostPresence;
    } else {
        c.lostPresence = -1;
    }

    const double killAt = t.kill > 0 ? double(t.kill - t.t0) / 1e9 : 0;
    std::printf("timeline: %.0f s of load", double(t.end - t.t0) / 1e9);
    if (t.kill > 0)
        std::printf("; instance killed at %.1f s; failover window %.2f s (kill until the last moved client was bound again)",
                    killAt, ms(windowEnd - t.kill) / 1000.0);
    std::printf("\n");
    std::printf("write latency (request to acknowledgement), outside the failover window:\n");
    line("all writes", stats(writesOut));
    line("  presence (set, merge)", stats(presenceOut));
    line("  pings (add)", stats(pingWritesOut));
    if (t.kill > 0) {
        std::printf("write latency inside the failover window (acknowledged ones):\n");
        line("all writes", stats(writesIn));
    }
    std::printf("  not acknowledged (an error, e.g. the connection lost): %lld outside, %lld inside the window; %lld never answered\n",
                (long long)failedOut, (long long)failedIn, (long long)c.unanswered);
    std::printf("  the load generators' own event loops: a 2 ms ticker came round after p99 %.1f ms, at worst %.1f ms\n", m_tickP99,
                m_tickMax);
    const Stats writes = stats(writesOut);
    c.writeP50Ms = writes.p50;
    c.writeP99Ms = writes.p99;
    c.writeMaxMs = writes.max;
    std::vector<double> allOut = crossOut;
    allOut.insert(allOut.end(), sameOut.begin(), sameOut.end());
    const Stats deliveries = stats(allOut);
    c.deliveryP50Ms = deliveries.p50;
    c.deliveryP99Ms = deliveries.p99;
    c.deliveryMaxMs = deliveries.max;
    std::printf("delivery (send to the receiver's listener), by the ping's send time:\n");
    line("cross-instance, outside the window", stats(crossOut), "   (goal: p99 <= 50)");
    line("same instance (after failover), outside", stats(sameOut));
    if (t.kill > 0) {
        line("cross-instance, inside the window", stats(crossIn));
        line("same instance, inside the window", stats(sameIn));
    }
    const Stats resume = stats(resumeMs);
    if (t.kill > 0)
        std::printf("failover: %lld clients lost their instance, %lld resumed on another (bound again after p50 %.0f ms, p99 %.0f ms, "
                "last %.0f ms after the kill); %lld connections dropped before the kill\n",
                (long long)c.moved, (long long)c.resumed, resume.p50, resume.p99, resume.max, (long long)earlyDrops);
    else
        std::printf("connections dropped: %lld\n", (long long)earlyDrops);
    if (!m_awayStates.isEmpty()) {
        // CloudConnection::State: Idle, Connecting, Binding, Ready
        int inState[4] = {0, 0, 0, 0};
        for (int st : m_awayStates)
            ++inState[std::clamp(st, 0, 3)];
        std::printf("  still away at the end: %lld (connection idle %d, connecting %d, binding %d)\n", (long long)m_awayStates.size(),
                    inState[0], inState[1], inState[2]);
    }
    if (t.kill > 0)
        std::printf("  of the resumed, %lld had pings sent to them after they were bound again; %lld of those got them through "
                    "their resumed listeners\n",
                    (long long)dueAfterResume.size(), (long long)c.listenedAfterResume);
    std::printf("loss: %lld acknowledged pings, %lld never delivered, %lld deliveries doubled; %lld unacknowledged pings arrived "
                "anyway; %s acknowledged presence writes missing from the database; %lld listeners ended with an error",
                (long long)c.acknowledgedPings, (long long)c.lostPings, (long long)c.doubledDeliveries,
                (long long)c.unacknowledgedDelivered,
                c.lostPresence < 0 ? "(not checked: the read-back failed)" : qPrintable(QString::number(c.lostPresence)),
                (long long)c.listenerErrors);
    if (toAbsent > 0)
        std::printf("; %lld of the undelivered were for clients that never resumed", (long long)toAbsent);
    if (strangers > 0)
        std::printf("; %lld deliveries of unknown pings", (long long)strangers);
    std::printf("\n");
    if (!lostIds.isEmpty())
        std::printf("  lost pings (first ones): %s\n", lostIds.join(' ').constData());
    return c;
}
