// lan_stranger_bench: what short connections from a stranger cost the accepting side.
// Rounds of 1,000 connections that open and go at once (1, 10 and 30 rounds); after each round
// the manager must hold nothing. Reports the heap in use (glibc's count of allocated bytes)
// after the first round and its growth over the rounds after it (the goal: no growth that
// scales with the connections), and the same for the resident size, which also holds what
// the allocator keeps for reuse.
#include "QuietBench.h"
#include "RunUntil.h"

#include "lan/LANConnectionManager.h"
#include "lan/LANIdentity.h"
#include "lan/LANTrustValidator.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/SqliteCloudStore.h"
#include "platform/log/Log.h"
#include "platform/net/TcpConnection.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <malloc.h>
#include <memory>
#include <unistd.h>

namespace {

qint64 residentKb()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() > 1 ? parts[1].toLongLong() * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

qint64 heapInUseKb()
{
    return qint64(mallinfo2().uordblks / 1024);
}

bool runUntil(const std::function<bool()>& done, int ms)
{
    return lanbench::runUntil(done, ms, 10);
}

void BM_ShortStrangerConnections(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString db = dir.filePath("cloud.sqlite");
    CloudSeeder(db).setData(CloudStore::document("users/me"), {{"name", "me"}});
    SqliteCloudStore store(db);
    store.setSignedInUser(CloudUser{"me", "me@example.com"});
    LANIdentity identity(&store, LANIdentity::generate(), QStringLiteral("bench_me"));
    LANTrustValidator validator(&store, nullptr, &identity);
    LANConnectionManager::Options o;
    o.handshakeTimeoutMs = 2000;
    LANConnectionManager manager(nullptr, &validator, nullptr, &identity, o);
    manager.currentUserId = QStringLiteral("me");
    manager.currentUserName = QStringLiteral("me");
    constexpr int perRound = 1000;
    TlsServer server;
    server.setMaxPendingConnections(2 * perRound);
    // Room for a whole round in the kernel's queue: none of its connections waits for a
    // retried SYN, and each is accepted before the round is judged.
    server.setListenBacklogSize(2 * perRound);
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        state.SkipWithError("cannot listen");
        return;
    }
    const QSslConfiguration tls = identity.tlsConfiguration();
    qint64 accepted = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            ++accepted;
            manager.handleIncomingConnection(new TcpConnection(s, tls));
        }
    });
    auto empty = [&] {
        return manager.activeConnectionIds().isEmpty() && manager.connectionStates().isEmpty()
            && manager.findChildren<NetConnection*>().isEmpty();
    };
    const int rounds = int(state.range(0));
    qint64 afterFirst = 0, last = 0, heapAfterFirst = 0, heapLast = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            std::vector<std::unique_ptr<QTcpSocket>> sockets;
            for (int n = 0; n < perRound; ++n) {
                sockets.push_back(std::make_unique<QTcpSocket>());
                sockets.back()->connectToHost(QHostAddress::LocalHost, server.serverPort());
            }
            // Connected on the client's side is not yet accepted: the round ends only once the
            // manager has taken every connection of it.
            const qint64 expected = accepted + perRound;
            const bool connected = runUntil([&] {
                return accepted == expected && std::all_of(sockets.begin(), sockets.end(), [](const auto& s) {
                    return s->state() == QAbstractSocket::ConnectedState;
                });
            }, 20000);
            if (!connected) {
                state.SkipWithError("not every connection was accepted");
                return;
            }
            for (auto& s : sockets)
                s->abort();
            if (!runUntil(empty, 20000)) {
                state.SkipWithError("connections left behind");
                return;
            }
            runUntil([] { return false; }, 50);
            last = residentKb();
            heapLast = heapInUseKb();
            if (round == 0) {
                afterFirst = last;
                heapAfterFirst = heapLast;
            }
        }
    }
    state.counters["heap_kb_after_first_1000"] = double(heapAfterFirst);
    state.counters["heap_kb_growth_after"] = double(heapLast - heapAfterFirst);
    state.counters["rss_kb_after_first_1000"] = double(afterFirst);
    state.counters["rss_kb_growth_after"] = double(last - afterFirst);
    state.counters["states_left"] = double(manager.connectionStates().size());
}

BENCHMARK(BM_ShortStrangerConnections)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(1)->Arg(10)->Arg(30);

} // namespace

// --benchmark_filter=/1/ runs the one round alone.
int main(int argc, char** argv)
{
    return runQuietBenchmarks(argc, argv);
}
