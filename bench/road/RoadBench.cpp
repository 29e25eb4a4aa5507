// Two profiles of two friends, each a road_profile process, on one embedded cloud database.
// In alternating rounds: the floor (a document added by one process, seen by a listener in
// the other) and the road (sendMessage in one, the flash request in the other). Times come
// from CLOCK_MONOTONIC in both processes.
#include "cloud/RoadProcess.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/CloudStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

qint64 lastField(const QString& line)
{
    return line.section(QRegularExpression("[\t ]"), -1).toLongLong();
}

double percentile(QList<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[qMin<qsizetype>(v.size() - 1, qsizetype(p * (v.size() - 1) + 0.5))];
}

bool fail(const char* what)
{
    std::fprintf(stderr, "road_bench: %s\n", what);
    return false;
}

// sendMessage of `text` from ann to ben, to the flash request it makes there: the time between
// in ms; nothing (told on stderr) when the ping was lost or, with `over`, sent by another road.
std::optional<double> roadPing(RoadProcess& ann, RoadProcess& ben, const QString& benId, const QString& text,
                               const char* over, const char* lost)
{
    ann.send("send " + benId + " Ben 0 " + text);
    const qint64 t0 = lastField(ann.waitFor("T0 "));
    const QString got = ben.waitFor("FLASH ");
    const QString sent = ann.waitFor("SENT ");
    if (over && sent.section(' ', 2) != over)
        return fail("local ping not sent over the local network"), std::nullopt;
    if (got.isEmpty() || !got.contains("\t" + text + "\t"))
        return fail(lost), std::nullopt;
    return (lastField(got) - t0) / 1e6;
}

// The medians and 99th percentiles of the floor and the road, their ratios and differences.
void printAgainstFloor(const char* floor, const QList<double>& floorMs, const QList<double>& roadMs)
{
    const double f50 = percentile(floorMs, 0.5), f99 = percentile(floorMs, 0.99);
    const double r50 = percentile(roadMs, 0.5), r99 = percentile(roadMs, 0.99);
    const int width = int(std::strlen(floor)) + 3; // "(" floor "):"
    std::printf("  floor (%s): p50 %.3f ms  p99 %.3f ms\n", floor, f50, f99);
    std::printf("  road  %-*s p50 %.3f ms  p99 %.3f ms\n", width, "(sendMessage -> flash request):", r50, r99);
    std::printf("  ratio road/floor: p50 %.2f  p99 %.2f;  road minus floor: p50 %+.3f ms  p99 %+.3f ms (goal <= 2 ms)\n",
                r50 / f50, r99 / f99, r50 - f50, r99 - f99);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int perRound = 20;
    const int rounds = argc > 1 ? qMax(1, atoi(argv[1])) : 25;

    QTemporaryDir root;
    QDir().mkpath(root.path() + "/data/brelvo");
    RoadProcess ann(ROAD_PROFILE, root.path(), "ann");
    RoadProcess ben(ROAD_PROFILE, root.path(), "ben");
    if (ann.waitFor("READY").isEmpty() || ben.waitFor("READY").isEmpty())
        return fail("profiles did not start"), 1;
    ann.send("signup ann@example.com correct-horse-battery");
    ben.send("signup ben@example.com correct-horse-battery");
    const QString annId = ann.waitFor("UID ", 20000).mid(4);
    const QString benId = ben.waitFor("UID ", 20000).mid(4);
    if (annId.isEmpty() || benId.isEmpty())
        return fail("sign-up failed"), 1;
    {
        CloudSeeder seeder(root.path() + "/data/brelvo/cloud.sqlite");
        const CloudCollectionRef users = CloudStore::collection("users");
        seeder.setData(users.document(annId), {{"name", "Ann"}});
        seeder.setData(users.document(benId), {{"name", "Ben"}});
        seeder.setData(users.document(annId).collection("friends").document(benId), {{"friend_user_id", benId}});
        seeder.setData(users.document(benId).collection("friends").document(annId), {{"friend_user_id", annId}});
    }
    ann.send("lan off");
    ann.waitFor("OK");

    QList<double> floorMs;
    QList<double> roadMs;
    int seq = 0;
    // Short alternating blocks, so load from elsewhere on the machine falls on both alike.
    for (int r = 0; r < rounds + 1; ++r) { // the first round warms up and is not counted
        ben.send("raw-listen");
        ben.waitFor("OK");
        for (int i = 0; i < perRound; ++i) {
            const QString text = QString("floor-%1").arg(++seq);
            ann.send("raw-send " + benId + " " + text);
            const qint64 t0 = lastField(ann.waitFor("T0 "));
            const QString got = ben.waitFor("RAW " + text + " ");
            ann.waitFor("RAWSENT");
            if (got.isEmpty())
                return fail("floor ping lost"), 1;
            if (r > 0)
                floorMs.append((lastField(got) - t0) / 1e6);
        }
        ben.send("raw-stop");
        ben.waitFor("OK");
        ben.send("listen");
        for (int i = 0; i < perRound; ++i) {
            const std::optional<double> ms = roadPing(ann, ben, benId, QString("road-%1").arg(++seq), nullptr, "road ping lost");
            if (!ms)
                return 1;
            if (r > 0)
                roadMs.append(*ms);
        }
        ben.send("stop");
    }

    std::printf("road_bench: %lld pings per path and floor, times from sendMessage in one process\n",
                static_cast<long long>(roadMs.size()));
    std::printf("cloud (embedded store):\n");
    printAgainstFloor("store add -> listener in the other process", floorMs, roadMs);

    // The local path: needs a private Avahi (run the benchmark under tests/support/with-avahi).
    if (qEnvironmentVariableIsEmpty("WITH_AVAHI_DAEMON_PID")) {
        std::printf("local network: not measured (run under tests/support/with-avahi)\n");
        return 0;
    }
    ann.send("lan on");
    ben.send("lan on");
    ann.waitFor("OK");
    ben.waitFor("OK");
    ann.send("lan-start Ann");
    ben.send("lan-start Ben");
    ann.waitFor("OK");
    ben.waitFor("OK");
    if (ann.waitFor("CONNECTED " + benId, 30000).isEmpty())
        return fail("no local connection"), 1;
    ben.waitFor("CONNECTED " + annId, 10000);
    ben.send("tcp-listen");
    const QString port = ben.waitFor("PORT ").mid(5);
    ann.send("tcp-connect " + port);
    if (ann.waitFor("OK").isEmpty())
        return fail("tcp floor did not connect"), 1;

    QList<double> tcpMs;
    QList<double> lanMs;
    for (int r = 0; r < rounds + 1; ++r) {
        for (int i = 0; i < perRound; ++i) {
            const QString text = QString("tcp-%1").arg(++seq);
            ann.send("tcp-send " + text);
            const qint64 t0 = lastField(ann.waitFor("T0 "));
            const QString got = ben.waitFor("TCP " + text + " ");
            if (got.isEmpty())
                return fail("tcp line lost"), 1;
            if (r > 0)
                tcpMs.append((lastField(got) - t0) / 1e6);
        }
        ben.send("listen");
        for (int i = 0; i < perRound; ++i) {
            const std::optional<double> ms = roadPing(ann, ben, benId, QString("lan-%1").arg(++seq), "lan", "local ping lost");
            if (!ms)
                return 1;
            if (r > 0)
                lanMs.append(*ms);
        }
        ben.send("stop");
    }
    std::printf("local network (established connection):\n");
    printAgainstFloor("one line over bare TCP to the other process", tcpMs, lanMs);
    return 0;
}
