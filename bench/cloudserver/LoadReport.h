#pragma once
// The load test's figures from the workers' record files. One event a line, times in
// nanoseconds of the machine's monotonic clock, instances as indexes into the URL list:
//   W p|g CLIENT SENT ACK OK            a presence (p) or ping (g) write and its answer (OK 1/0)
//   S ID SENDER RECEIVER SENT ACK OK INSTANCE   a ping, and the sender's instance when sent
//   D ID RECEIVER AT INSTANCE           a ping's arrival at a listener ("added")
//   L CLIENT AT INSTANCE                a connection lost
//   R CLIENT AT INSTANCE                bound again after a loss (its listeners resume now)
//   P CLIENT SEQ                        the last presence write acknowledged to the client
//   E CLIENT LISTENER TEXT              a listener ended with an error
//   U COUNT                             requests of a worker never answered
//   G P50 P99 MAX                       a worker's gaps (ms) between passes of its 2 ms ticker
//   Z CLIENT STATE                      a client still away at the end, its connection's state
#include <QByteArray>
#include <QHash>
#include <QString>

#include <vector>

struct LoadTimeline {
    qint64 t0 = 0;
    qint64 kill = 0; // 0: nothing was killed
    qint64 end = 0;
};

struct LoadCounts {
    qint64 acknowledgedPings = 0;
    qint64 lostPings = 0;        // acknowledged, never delivered to the receiver's listener
    qint64 doubledDeliveries = 0; // deliveries beyond the first of one ping
    qint64 lostPresence = 0;     // acknowledged presence writes the database does not hold (-1: not checked)
    qint64 failedWrites = 0;     // answered with an error (not acknowledged)
    qint64 unanswered = 0;       // no answer at all by the end
    qint64 moved = 0;            // clients that lost their connection after the kill
    qint64 resumed = 0;          // of those, bound again on another instance
    qint64 listenedAfterResume = 0; // of those, their listener delivered a ping sent after that
    qint64 unacknowledgedDelivered = 0; // pings answered with an error that arrived anyway
    qint64 listenerErrors = 0;
    double writeP50Ms = 0, writeP99Ms = 0, writeMaxMs = 0;          // outside the failover window
    double deliveryP50Ms = 0, deliveryP99Ms = 0, deliveryMaxMs = 0; // every delivery outside the window
};

class LoadReport {
public:
    void add(const QByteArray& records);
    // The presence sequence each client's users document holds at the end.
    // Without it, presence writes are reported as not checked.
    void setStoredPresence(QHash<int, qint64> stored)
    {
        m_stored = std::move(stored);
        m_presenceChecked = true;
    }
    // Prints the figures; the counts for the caller's summary.
    LoadCounts print(const LoadTimeline& t) const;

private:
    struct Write {
        bool ping;
        int client;
        qint64 sent, ack;
        bool ok;
    };
    struct Ping {
        int sender, receiver;
        qint64 sent, ack;
        bool ok;
        int instance;
    };
    struct Delivery {
        QByteArray id;
        int receiver;
        qint64 at;
        int instance;
    };
    struct Link {
        int client;
        qint64 at;
        int instance;
    };
    std::vector<Write> m_writes;
    QHash<QByteArray, Ping> m_pings;
    std::vector<Delivery> m_deliveries;
    std::vector<Link> m_lost, m_bound;
    QHash<int, qint64> m_acked;
    QHash<int, qint64> m_stored;
    bool m_presenceChecked = false;
    QHash<int, int> m_awayStates; // client -> connection state, for clients still away at the end
    qint64 m_listenerErrors = 0;
    qint64 m_unanswered = 0;
    double m_tickP99 = 0, m_tickMax = 0; // the worst worker's
};
