#pragma once
// One load-generator process: a slice of the simulated clients, each the real remote store
// over its own connection, signed in as its own account. Every client writes its presence
// every few seconds, pings a friend once a period (its neighbours in the ring of all clients,
// whose home instances differ from its own) and listens on its unread pings, its friends and
// the friend requests waiting for it, as the application does. The connection's own failover and resume carry it over the loss of
// an instance.
//
// What it saw goes to a record file, one event a line, all times on the machine's monotonic
// clock (see LoadRecords.h); the coordinator joins the files of all workers.
#include "platform/cloud/CloudStore.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <memory>
#include <queue>
#include <vector>

class CloudConnection;
class RemoteCloudStore;

struct LoadPlan {
    QStringList urls; // the instances; client g's home is urls[g % urls.size()]
    QString caFile;
    QString adminToken;
    int totalClients = 0;
    int first = 0; // this worker's clients: first .. first + count - 1
    int count = 0;
    qint64 presenceNs = 5'000'000'000LL;
    qint64 pingNs = 60'000'000'000LL;
};

// The uid, display name and address of simulated client g.
QString loadUid(int g);
QString loadName(int g);
QString loadEmail(int g);

class LoadWorker : public QObject {
    Q_OBJECT
public:
    explicit LoadWorker(LoadPlan plan, QObject* parent = nullptr);
    ~LoadWorker() override;

    // Connects every client (in waves) and waits for their listeners' first snapshots.
    bool connectAll(QString* error);
    // Presence and pings from t0 until t0 + seconds; then waits for the answers still due.
    void run(qint64 t0, qint64 endNs);
    const QByteArray& records() const { return m_records; }

private:
    struct Client;
    struct Due {
        qint64 at;
        int client; // local index
        bool ping;
        bool operator>(const Due& o) const { return at > o.at; }
    };

    void add(int local);
    QCoro::Task<> bind(int local);
    void onPings(int local, const CloudResult<CloudQuerySnapshot>& result);
    QCoro::Task<> sendPresence(int local);
    QCoro::Task<> sendPing(int local);
    void tick();
    void record(const QByteArray& line);

    LoadPlan m_plan;
    std::vector<std::unique_ptr<Client>> m_clients;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> m_due;
    QTimer m_ticker;
    qint64 m_end = 0;
    int m_outstanding = 0;
    qint64 m_lastTick = 0;
    std::vector<double> m_tickGapsMs; // between passes of the 2 ms ticker
    QByteArray m_records;
};
