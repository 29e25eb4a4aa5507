/*
 * Drives a slice of simulated clients against the server instances, each with its own connection
 * and remote store, and appends one text line per event to m_records. connectAll() adds clients in
 * waves; each binds through bind(), which signs in or resumes, and then opens three listeners
 * whose first callbacks mark it ready. run() puts every client's presence and ping times on a
 * min-heap. A 2 ms ticker pops due entries and starts sendPresence or sendPing coroutines, and
 * m_outstanding counts those still awaiting an answer. Afterwards run() waits for stragglers and
 * writes summary lines.
 */
#include "LoadWorker.h"

#include "BenchSupport.h"

#include "platform/remote/CloudConnection.h"
#include "platform/remote/RemoteCloudStore.h"

#include <QJsonObject>

#include <cstdio>

using benchsupport::nowNs;
using benchsupport::waitFor;

namespace {

// Clients are added 50 at a time, and each wave gets up to 60 s to sign in and again to start its
// listeners.
constexpr int kWave = 50;
constexpr int kWaveTimeoutMs = 60000;

const QString kUsers = QStringLiteral("users");

} // namespace

// Pads to five digits without cutting longer numbers, which matches pg_temp.uid in the seed SQL,
// so seeded documents are found under these ids.
QString loadUid(int g)
{
    return QStringLiteral("load%1").arg(g, 5, 10, QLatin1Char('0'));
}

QString loadName(int g)
{
    return QStringLiteral("Load %1").arg(g);
}

QString loadEmail(int g)
{
    return QStringLiteral("load%1@example.com").arg(g);
}

// presenceSeq counts presence writes started, and ackedSeq is the highest of them acknowledged.
// pingsSent numbers the pings, which gives each ping its id and chooses its neighbour. Each
// listener's first callback sets its ready flag, even when that callback reports an error.
struct LoadWorker::Client {
    int global = 0;
    int home = 0;     // the instance it starts on
    int instance = 0; // the one it was last bound on
    std::unique_ptr<CloudConnection> connection;
    std::unique_ptr<RemoteCloudStore> store; // declared after: goes first
    QString accessToken;
    CloudListenerRegistration pings;
    CloudListenerRegistration friends;
    CloudListenerRegistration requests;
    bool pingsReady = false;
    bool friendsReady = false;
    bool requestsReady = false;
    bool bound = false;
    bool lost = false;
    int presenceSeq = 0;
    int ackedSeq = 0;
    int pingsSent = 0;
};

LoadWorker::LoadWorker(LoadPlan plan, QObject* parent) : QObject(parent), m_plan(std::move(plan))
{
    // tick() advances the schedule every 2 ms; run() starts and stops the ticker.
    m_ticker.setInterval(2);
    connect(&m_ticker, &QTimer::timeout, this, &LoadWorker::tick);
}

LoadWorker::~LoadWorker() = default;

void LoadWorker::record(const QByteArray& line)
{
    m_records += line;
    m_records += '\n';
}

void LoadWorker::add(int local)
{
    auto c = std::make_unique<Client>();
    c->global = m_plan.first + local;
    const int instances = int(m_plan.urls.size());
    // Example with 3 instances: global 7 has home 1, then urls[2] and urls[0] as the further URLs.
    c->home = c->instance = c->global % instances;
    // Home first (as a balancer would spread them), then the others; after a loss the client
    // itself starts at a random one of the rest.
    CloudServerSettings settings;
    settings.url = QUrl(m_plan.urls[c->home]);
    settings.caFile = m_plan.caFile;
    for (int k = 1; k < instances; ++k)
        settings.moreUrls << QUrl(m_plan.urls[(c->home + k) % instances]);
    c->connection = std::make_unique<CloudConnection>(settings);
    // The Client sits behind a unique_ptr, so raw keeps its address while m_clients grows.
    Client* raw = c.get();
    c->connection->setBinder([this, local]() { return bind(local); });
    // L and R lines bracket an outage: L names the instance lost, and R names the one reached on
    // recovery. R is written only after an L.
    connect(c->connection.get(), &CloudConnection::connectionLost, this, [this, raw] {
        raw->lost = true;
        record("L " + QByteArray::number(raw->global) + ' ' + QByteArray::number(nowNs()) + ' ' + QByteArray::number(raw->instance));
    });
    connect(c->connection.get(), &CloudConnection::ready, this, [this, raw] {
        if (const std::optional<CloudEndpoint> at = raw->connection->endpoint())
            raw->instance = int(m_plan.urls.indexOf(at->url.toString()));
        if (raw->lost)
            record("R " + QByteArray::number(raw->global) + ' ' + QByteArray::number(nowNs()) + ' ' + QByteArray::number(raw->instance));
        raw->lost = false;
    });
    c->store = std::make_unique<RemoteCloudStore>(c->connection.get());
    m_clients.push_back(std::move(c));
}

// The connection calls this on every bind. The first call signs in with the admin request and
// keeps the access token; later calls resume with that token. A failed sign-in leaves the token
// empty, so the next bind tries to sign in again.
QCoro::Task<> LoadWorker::bind(int local)
{
    Client* c = m_clients[size_t(local)].get();
    // The QPointer becomes null if the connection is destroyed during the await, and the method
    // then returns without using it.
    QPointer<CloudConnection> connection = c->connection.get();
    CloudReply reply;
    if (c->accessToken.isEmpty()) {
        auto signingIn = connection->request(QStringLiteral("admin.sign_in_as"),
                                             QJsonObject{{QStringLiteral("token"), m_plan.adminToken},
                                                         {QStringLiteral("uid"), loadUid(c->global)},
                                                         {QStringLiteral("email"), loadEmail(c->global)},
                                                         {QStringLiteral("display_name"), loadName(c->global)}},
                                             CloudConnection::Phase::Binding);
        reply = co_await std::move(signingIn);
        if (reply.ok)
            c->accessToken = reply.frame.value(QStringLiteral("access_token")).toString();
    } else {
        // As a signed-in application does after a reconnect: the session goes on elsewhere.
        auto resuming = connection->request(QStringLiteral("auth.resume"), QJsonObject{{QStringLiteral("access_token"), c->accessToken}},
                                            CloudConnection::Phase::Binding);
        reply = co_await std::move(resuming);
    }
    if (!connection)
        co_return;
    if (!reply.ok) {
        if (!reply.frame.isEmpty())
            std::fprintf(stderr, "load worker: client %d could not bind: %s\n", c->global, qPrintable(reply.error.toString()));
        co_return;
    }
    connection->setSessionUser(CloudUser(loadUid(c->global), loadEmail(c->global), loadName(c->global)));
    c->store->setSignedInUser(connection->sessionUser());
    // connectAll() waits on this flag, and a failed bind leaves it false.
    c->bound = true;
}

// error must not be null; on a timeout it receives the range of clients that stalled.
bool LoadWorker::connectAll(QString* error)
{
    for (int i = 0; i < m_plan.count; i += kWave) {
        const int end = std::min(m_plan.count, i + kWave);
        for (int local = i; local < end; ++local)
            add(local);
        if (!waitFor([&] {
                for (int local = i; local < end; ++local)
                    if (!m_clients[size_t(local)]->bound)
                        return false;
                return true;
            }, kWaveTimeoutMs)) {
            *error = QStringLiteral("clients %1 to %2 did not sign in").arg(m_plan.first + i).arg(m_plan.first + end - 1);
            return false;
        }
        for (int local = i; local < end; ++local) {
            Client& c = *m_clients[size_t(local)];
            const CloudDocumentRef me = CloudStore::collection(kUsers).document(loadUid(c.global));
            // Only unread pings are listened for; onPings sets pingsReady on its first call.
            c.pings = c.store->addSnapshotListener(
                me.collection(QStringLiteral("incoming_pings")).whereEqualTo(QStringLiteral("read"), false),
                [this, local](const CloudResult<CloudQuerySnapshot>& r) { onPings(local, r); });
            Client* raw = &c;
            c.friends = c.store->addSnapshotListener(me.collection(QStringLiteral("friends")), [this, raw](const CloudResult<CloudQuerySnapshot>& r) {
                // An error still sets the ready flag after writing an E line, so a failing
                // listener does not stall the wave's wait.
                if (!r)
                    record("E " + QByteArray::number(raw->global) + " friends " + r.error().toString().toUtf8().replace('\n', ' '));
                raw->friendsReady = true;
            });
            // The requests waiting for this user's answer, as the application opens at sign-in.
            c.requests = c.store->addSnapshotListener(
                CloudStore::collection(QStringLiteral("friend_requests"))
                    .whereEqualTo(QStringLiteral("to_user_id"), loadUid(c.global))
                    .whereEqualTo(QStringLiteral("status"), QStringLiteral("pending")),
                [this, raw](const CloudResult<CloudQuerySnapshot>& r) {
                    if (!r)
                        record("E " + QByteArray::number(raw->global) + " requests " + r.error().toString().toUtf8().replace('\n', ' '));
                    raw->requestsReady = true;
                });
        }
        // Each of the wave's three listeners must have answered once before the next wave is
        // added.
        if (!waitFor([&] {
                for (int local = i; local < end; ++local)
                    if (!m_clients[size_t(local)]->pingsReady || !m_clients[size_t(local)]->friendsReady ||
                        !m_clients[size_t(local)]->requestsReady)
                        return false;
                return true;
            }, kWaveTimeoutMs)) {
            *error = QStringLiteral("the listeners of clients %1 to %2 did not start").arg(m_plan.first + i).arg(m_plan.first + end - 1);
            return false;
        }
    }
    return true;
}

void LoadWorker::onPings(int local, const CloudResult<CloudQuerySnapshot>& result)
{
    Client& c = *m_clients[size_t(local)];
    // This is set before the error check so that the wave's wait ends even on failure.
    c.pingsReady = true;
    // Taken once, so every ping in one snapshot gets the same delivery time.
    const qint64 now = nowNs();
    if (!result) {
        record("E " + QByteArray::number(c.global) + " pings " + result.error().toString().toUtf8().replace('\n', ' '));
        return;
    }
    for (const CloudDocumentChange& change : result->documentChanges()) {
        if (change.type != CloudDocumentChange::Type::Added)
            continue;
        const QString id = change.document.field<QString>(QStringLiteral("load_id"), QString());
        // The D line carries the load_id from the sender's S line, so the two can be joined.
        record("D " + id.toUtf8() + ' ' + QByteArray::number(c.global) + ' ' + QByteArray::number(now) + ' ' +
               QByteArray::number(c.instance));
    }
}

void LoadWorker::run(qint64 t0, qint64 endNs)
{
    m_end = endNs;
    const int n = m_plan.totalClients;
    for (int local = 0; local < int(m_clients.size()); ++local) {
        const int g = m_clients[size_t(local)]->global;
        // Spread over the period, so the load is even rather than in bursts.
        m_due.push({t0 + m_plan.presenceNs * g / n, local, false});
        m_due.push({t0 + m_plan.pingNs * ((qint64(g) * 7919) % n) / n, local, true});
    }
    m_ticker.start();
    // The timeout is the time left plus one second, so the wait outlasts endNs.
    waitFor([&] { return nowNs() >= m_end; }, int((m_end - nowNs()) / 1'000'000) + 1000);
    m_ticker.stop();
    // Answers still due: a request waits at most the connection's wait limit (20 s).
    waitFor([&] { return m_outstanding == 0; }, 30000);
    // Deliveries of the last pings.
    waitFor([] { return false; }, 3000);
    // P gives each client's highest acknowledged presence sequence and Z the connection state of
    // clients still lost. U gives requests never answered, and G the tick gaps' p50, p99 and max
    // in ms.
    for (const auto& c : m_clients) {
        record("P " + QByteArray::number(c->global) + ' ' + QByteArray::number(c->ackedSeq));
        if (c->lost)
            record("Z " + QByteArray::number(c->global) + ' ' + QByteArray::number(int(c->connection->state())));
    }
    record("U " + QByteArray::number(m_outstanding));
    const benchsupport::Stats gaps = benchsupport::stats(m_tickGapsMs);
    record("G " + QByteArray::number(gaps.p50, 'f', 2) + ' ' + QByteArray::number(gaps.p99, 'f', 2) + ' ' +
           QByteArray::number(gaps.max, 'f', 2));
}

void LoadWorker::tick()
{
    const qint64 now = nowNs();
    // How late this process's event loop comes round: its own share of the latencies.
    if (m_lastTick > 0)
        m_tickGapsMs.push_back(double(now - m_lastTick) / 1e6);
    m_lastTick = now;
    // std::greater makes m_due a min-heap on at, so the earliest entry is on top.
    while (!m_due.empty() && m_due.top().at <= now) {
        Due d = m_due.top();
        m_due.pop();
        // Entries due at or after the end are not pushed again, so the heap drains once every
        // schedule passes m_end.
        if (d.at >= m_end)
            continue;
        // The send tasks are not awaited; m_outstanding is how run() knows they have finished.
        if (d.ping)
            sendPing(d.client);
        else
            sendPresence(d.client);
        // The next due time comes from the entry's own due time, not from now. A late pass
        // therefore sends the missed ones in the same loop, and the rate over the run holds.
        d.at += d.ping ? m_plan.pingNs : m_plan.presenceNs;
        m_due.push(d);
    }
}

QCoro::Task<> LoadWorker::sendPresence(int local)
{
    Client* c = m_clients[size_t(local)].get();
    // seq is fixed before the await, so overlapping writes carry increasing numbers. The max below
    // keeps ackedSeq from going back when answers arrive out of order.
    const int seq = ++c->presenceSeq;
    const CloudMap data{{QStringLiteral("status"), QStringLiteral("online")},
                        {QStringLiteral("is_dnd"), false},
                        {QStringLiteral("last_ping"), CloudValue::serverTimestamp()},
                        {QStringLiteral("load_seq"), qint64(seq)}};
    ++m_outstanding;
    const qint64 sent = nowNs();
    auto writing = c->store->setData(CloudStore::collection(kUsers).document(loadUid(c->global)), data, true);
    const CloudResult<void> r = co_await std::move(writing);
    const qint64 ack = nowNs();
    --m_outstanding;
    if (r)
        c->ackedSeq = std::max(c->ackedSeq, seq);
    record("W p " + QByteArray::number(c->global) + ' ' + QByteArray::number(sent) + ' ' + QByteArray::number(ack) + ' ' +
           (r ? "1" : "0"));
}

QCoro::Task<> LoadWorker::sendPing(int local)
{
    Client* c = m_clients[size_t(local)].get();
    const int n = m_plan.totalClients;
    const int nth = ++c->pingsSent;
    // The two neighbours in turn.
    const int to = (nth % 2 ? c->global + 1 : c->global - 1 + n) % n;
    // The id global-nth is unique per sender and is stored as load_id for the receiver's D line.
    const QString id = QStringLiteral("%1-%2").arg(c->global).arg(nth);
    // The instance is read before the await, so the S line names the instance the ping left
    // through.
    const int instance = c->instance;
    const qint64 sent = nowNs();
    const CloudMap data{{QStringLiteral("message"), QStringLiteral("Load ping")},
                        {QStringLiteral("sender_id"), loadUid(c->global)},
                        {QStringLiteral("sender_name"), loadName(c->global)},
                        {QStringLiteral("timestamp"), CloudValue::serverTimestamp()},
                        {QStringLiteral("read"), false},
                        {QStringLiteral("load_id"), id}};
    ++m_outstanding;
    auto adding = c->store->addDocument(CloudStore::collection(kUsers).document(loadUid(to)).collection(QStringLiteral("incoming_pings")), data);
    const CloudResult<CloudDocumentRef> r = co_await std::move(adding);
    const qint64 ack = nowNs();
    --m_outstanding;
    const QByteArray ok = r ? "1" : "0";
    record("W g " + QByteArray::number(c->global) + ' ' + QByteArray::number(sent) + ' ' + QByteArray::number(ack) + ' ' + ok);
    record("S " + id.toUtf8() + ' ' + QByteArray::number(c->global) + ' ' + QByteArray::number(to) + ' ' + QByteArray::number(sent) +
           ' ' + QByteArray::number(ack) + ' ' + ok + ' ' + QByteArray::number(instance));
}
