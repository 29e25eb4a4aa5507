// Several brelvo-cloud processes on one database: writes through one reach listeners on the
// others, a listener that hops between them while many write through both sees every change
// once and in order, writes of one document through both lose nothing, a server killed mid-write loses nothing it acknowledged, and a server
// that fell behind the kept change log still brings its listeners up to date.
#include "ServerTestSupport.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QMap>

#include <libpq-fe.h>

#include <memory>

using namespace servertest;

namespace {

QJsonObject pingData(const QString& sender)
{
    return {{"message", text("Ping!")}, {"sender_id", text(sender)}, {"sender_name", text(sender)},
            {"timestamp", serverTime()}, {"read", boolean(false)}};
}

QJsonObject pingsQuery(const QString& uid)
{
    return {{"collection", "users/" + uid + "/incoming_pings"}};
}

QString pingPath(const QString& id)
{
    return "users/alice/incoming_pings/" + id;
}

// Generous limits: these tests send hundreds of requests on one connection.
QJsonObject roomyLimits(QJsonObject extra = {})
{
    extra.insert("limits", QJsonObject{{"requests_per_second", 100000}, {"burst", 100000}});
    return extra;
}

// alice's listener on her pings, as a client keeps it across connections: what it holds, the
// last position, every change in the order it came, and whether anything came twice or out
// of order.
struct HoppingListener {
    std::unique_ptr<RawClient> client;
    qint64 listener = 0;
    qint64 position = 0;
    qsizetype consumed = 0; // snapshots of the current connection already applied
    QSet<QString> held;
    QStringList order; // ids in the order they were first added
    QStringList faults;

    bool open(const ServerProcess& server)
    {
        client = std::make_unique<RawClient>(server);
        consumed = 0;
        ++listener;
        if (!client->connectNow() || !client->signInAs("alice"))
            return false;
        QJsonObject args{{"listener", double(listener)}, {"query", pingsQuery("alice")}};
        if (position > 0) {
            QJsonArray ids;
            for (const QString& id : std::as_const(held))
                ids << id;
            args.insert("resume", QJsonObject{{"position", double(position)}, {"ids", ids}});
        }
        return code(client->call("listen", args)) == "";
    }
    void apply()
    {
        if (!client)
            return;
        const QList<QJsonObject> snaps = client->snapshotsOf(listener);
        for (; consumed < snaps.size(); ++consumed) {
            const QJsonObject& snap = snaps[consumed];
            const qint64 p = qint64(snap.value("position").toDouble());
            if (p <= position && position > 0)
                faults << QString("position %1 after %2").arg(p).arg(position);
            position = p;
            for (const QJsonValue& v : snap.value("changes").toArray()) {
                const QJsonObject c = v.toObject();
                const QString id = c.value("id").toString();
                const QString type = c.value("type").toString();
                if (type == "removed") {
                    if (!held.remove(id))
                        faults << "removed but not held: " + id;
                } else if (type == "added") {
                    if (held.contains(id))
                        faults << "added twice: " + id;
                    held.insert(id);
                    order << id;
                } else if (!held.contains(id)) {
                    faults << "modified but not held: " + id;
                }
            }
        }
    }
    void close()
    {
        apply();
        if (client)
            client->close();
        client.reset();
    }
};

bool sql(const QString& dsn, const char* script)
{
    PGconn* c = PQconnectdb(dsn.toUtf8().constData());
    PGresult* r = PQexec(c, script);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    PQfinish(c);
    return ok;
}

class Servers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("BRELVO_PG_DSN"))
            GTEST_SKIP() << "needs tests/support/with-postgres";
    }
    // Two servers on one fresh database.
    void startTwo(const QJsonObject& extraA = roomyLimits(), const QJsonObject& extraB = roomyLimits())
    {
        a = std::make_unique<ServerProcess>(extraA);
        ASSERT_TRUE(a->start()) << a->log().toStdString();
        b = std::make_unique<ServerProcess>(*a, extraB);
        ASSERT_TRUE(b->start()) << b->log().toStdString();
    }
    std::unique_ptr<ServerProcess> a, b;
};

TEST_F(Servers, AWriteThroughOneReachesListenersOnTheOther)
{
    startTwo();
    RawClient onB(*b), writerA(*a);
    ASSERT_TRUE(onB.connectNow() && writerA.connectNow());
    ASSERT_TRUE(onB.signInAs("alice") && writerA.admin());
    ASSERT_EQ(code(onB.call("listen", {{"listener", 1}, {"query", pingsQuery("alice")}})), "");
    ASSERT_TRUE(testutil::waitUntil([&] { return onB.snapshotsOf(1).size() == 1; }));

    ASSERT_EQ(code(writerA.call("set", {{"path", pingPath("p1")}, {"data", pingData("bob")}})), "");
    ASSERT_TRUE(testutil::waitUntil([&] { return onB.snapshotsOf(1).size() == 2; }));
    const QJsonObject snap = onB.snapshotsOf(1)[1];
    ASSERT_EQ(snap.value("changes").toArray().size(), 1);
    EXPECT_EQ(snap.value("changes")[0].toObject().value("id").toString(), "p1");
    EXPECT_EQ(snap.value("changes")[0].toObject().value("type").toString(), "added");
    // The position is the database's: resuming with it on A delivers nothing more.
    RawClient onA(*a);
    ASSERT_TRUE(onA.connectNow() && onA.signInAs("alice"));
    ASSERT_EQ(code(onA.call("listen", {{"listener", 1}, {"query", pingsQuery("alice")},
                                       {"resume", QJsonObject{{"position", snap.value("position")}, {"ids", QJsonArray{"p1"}}}}})),
              "");
    ASSERT_EQ(code(writerA.call("delete", {{"path", pingPath("p1")}})), "");
    ASSERT_TRUE(testutil::waitUntil([&] { return onA.snapshotsOf(1).size() == 1 && onB.snapshotsOf(1).size() == 3; }));
    EXPECT_EQ(onA.snapshotsOf(1)[0].value("changes")[0].toObject().value("type").toString(), "removed");
    EXPECT_EQ(onA.snapshotsOf(1)[0].value("position"), onB.snapshotsOf(1)[2].value("position"));
}

TEST_F(Servers, AListenerHoppingBetweenServersUnderConcurrentWritesSeesEachChangeOnceInOrder)
{
    startTwo();
    // Each commit waits a moment of its own once its positions are taken: were positions not in
    // commit order, a later one would often be visible before an earlier one.
    ASSERT_TRUE(sql(a->dsn(), "CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS "
                              "$$ BEGIN PERFORM pg_sleep(random() * 0.01); RETURN NULL; END $$;"
                              "CREATE TRIGGER slow_commit AFTER INSERT ON changes FOR EACH STATEMENT EXECUTE FUNCTION slow_commit()"));
    constexpr int kWritersPerServer = 3;
    constexpr int kRounds = 80, kPerRound = 2;
    std::vector<std::unique_ptr<RawClient>> writers;
    for (int i = 0; i < 2 * kWritersPerServer; ++i) {
        writers.push_back(std::make_unique<RawClient>(i % 2 ? *b : *a));
        ASSERT_TRUE(writers.back()->connectNow() && writers.back()->admin());
    }
    HoppingListener alice;
    ASSERT_TRUE(alice.open(*a));
    ASSERT_TRUE(testutil::waitUntil([&] { return !alice.client->snapshotsOf(alice.listener).isEmpty(); }));
    alice.apply();

    // Every writer sends its writes in order, a few at a time, while alice moves between the
    // servers; each writer's ids sort in the order it sent them.
    QList<QPair<int, qint64>> sent; // writer, request id
    QStringList sentIds;
    int hops = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int w = 0; w < int(writers.size()); ++w)
            for (int k = 0; k < kPerRound; ++k) {
                const QString id = QString("w%1-%2").arg(w).arg(round * kPerRound + k, 4, 10, QChar('0'));
                sent << QPair<int, qint64>{w, writers[w]->sendRequest("set", {{"path", pingPath(id)}, {"data", pingData("bob")}})};
                sentIds << id;
            }
        testutil::spin(5);
        if (round % 8 == 7) {
            alice.close();
            ASSERT_TRUE(alice.open(++hops % 2 ? *b : *a));
        }
        alice.apply();
    }
    for (const auto& [w, id] : sent)
        ASSERT_TRUE(writers[w]->waitReply(id).value("ok").toBool());
    const QSet<QString> expected(sentIds.cbegin(), sentIds.cend());
    testutil::waitUntil([&] {
        alice.apply();
        return alice.held.size() >= expected.size();
    }, 10000);
    alice.apply();
    EXPECT_TRUE(alice.faults.isEmpty()) << alice.faults.join("\n").toStdString();
    QStringList missing;
    for (const QString& id : sentIds)
        if (!alice.held.contains(id))
            missing << id;
    EXPECT_TRUE(missing.isEmpty()) << missing.size() << " never seen, e.g. " << missing.mid(0, 5).join(" ").toStdString();
    EXPECT_EQ(alice.held, expected);
    EXPECT_GE(hops, 5);
    // Each writer's changes came in the order it made them.
    QMap<QString, QString> lastOf;
    for (const QString& id : std::as_const(alice.order)) {
        const QString writer = id.section('-', 0, 0);
        EXPECT_LT(lastOf.value(writer), id) << "out of order";
        lastOf[writer] = id;
    }
}

TEST_F(Servers, WritesOfOneDocumentThroughBothServersTakeTurnsAndLoseNoField)
{
    startTwo();
    RawClient viaA(*a), viaB(*b);
    ASSERT_TRUE(viaA.connectNow() && viaB.connectNow() && viaA.admin() && viaB.admin());
    // A merge writes what it read plus its field: interleaved without turns, one server's
    // merge would drop fields the other had just written.
    QList<QPair<RawClient*, qint64>> sent;
    for (int i = 0; i < 150; ++i)
        for (auto [client, side] : {std::pair{&viaA, "a"}, std::pair{&viaB, "b"}})
            sent.append({client, client->sendRequest("set", {{"path", "shared/doc"}, {"merge", true},
                                                             {"data", QJsonObject{{QString("%1%2").arg(side).arg(i), integer(i)}}}})});
    for (const auto& [client, id] : sent)
        ASSERT_EQ(code(client->waitReply(id)), "");
    const QJsonObject doc = viaA.call("get", {{"path", "shared/doc"}});
    ASSERT_TRUE(doc.value("exists").toBool());
    const QJsonObject data = doc.value("data").toObject();
    QStringList missing;
    for (int i = 0; i < 150; ++i)
        for (const char* side : {"a", "b"})
            if (!data.contains(QString("%1%2").arg(side).arg(i)))
                missing << QString("%1%2").arg(side).arg(i);
    EXPECT_TRUE(missing.isEmpty()) << missing.size() << " fields lost, e.g. " << missing.mid(0, 5).join(" ").toStdString();
}

TEST_F(Servers, AServerKilledMidWriteLosesNothingItAcknowledgedAndListenersResumeOnAnother)
{
    startTwo();
    RawClient bobOnA(*a), carolOnB(*b);
    ASSERT_TRUE(bobOnA.connectNow() && carolOnB.connectNow() && bobOnA.admin() && carolOnB.admin());
    HoppingListener alice;
    ASSERT_TRUE(alice.open(*a));
    ASSERT_TRUE(testutil::waitUntil([&] { return !alice.client->snapshotsOf(alice.listener).isEmpty(); }));

    // Writes in flight on both; A dies without warning part-way.
    QList<qint64> onA, onB;
    for (int i = 0; i < 150; ++i) {
        onA << bobOnA.sendRequest("set", {{"path", pingPath(QString("a%1").arg(i, 3, 10, QChar('0')))}, {"data", pingData("bob")}});
        onB << carolOnB.sendRequest("set", {{"path", pingPath(QString("b%1").arg(i, 3, 10, QChar('0')))}, {"data", pingData("carol")}});
    }
    testutil::waitUntil([&] { return bobOnA.replyTo(onA[20]).has_value(); }, 5000);
    alice.apply();
    a->kill();
    testutil::waitUntil([&] { return !bobOnA.isConnected() && !alice.client->isConnected(); }, 5000);
    for (qint64 id : onB)
        ASSERT_TRUE(carolOnB.waitReply(id).value("ok").toBool());
    QSet<QString> acked;
    for (int i = 0; i < 150; ++i) {
        if (std::optional<QJsonObject> r = bobOnA.replyTo(onA[i]); r && r->value("ok").toBool())
            acked << QString("a%1").arg(i, 3, 10, QChar('0'));
        acked << QString("b%1").arg(i, 3, 10, QChar('0'));
    }
    ASSERT_GT(acked.size(), 150);

    // alice resumes on B from what she held when A died.
    alice.close();
    ASSERT_TRUE(alice.open(*b));
    RawClient check(*b);
    ASSERT_TRUE(check.connectNow() && check.admin());
    QSet<QString> stored;
    for (const QJsonValue& d : check.call("query", {{"query", pingsQuery("alice")}}).value("documents").toArray())
        stored.insert(d.toObject().value("id").toString());
    for (const QString& id : std::as_const(acked))
        EXPECT_TRUE(stored.contains(id)) << "acknowledged but lost: " << id.toStdString();
    testutil::waitUntil([&] {
        alice.apply();
        return alice.held == stored;
    }, 5000);
    EXPECT_EQ(alice.held, stored);
    EXPECT_TRUE(alice.faults.isEmpty()) << alice.faults.join("\n").toStdString();
}

TEST_F(Servers, AServerBehindTheKeptLogBringsItsListenersUpToDate)
{
    startTwo(roomyLimits({{"changes_kept", 100}}), roomyLimits({{"changes_kept", 100}}));
    constexpr int kWrites = 250;
    RawClient writer(*a);
    ASSERT_TRUE(writer.connectNow() && writer.admin());
    ASSERT_EQ(code(writer.call("set", {{"path", pingPath("early")}, {"data", pingData("bob")}})), "");
    ASSERT_EQ(code(writer.call("set", {{"path", pingPath("gone")}, {"data", pingData("bob")}})), "");
    HoppingListener onB;
    ASSERT_TRUE(onB.open(*b));
    ASSERT_TRUE(testutil::waitUntil([&] {
        onB.apply();
        return onB.held.size() == 2;
    }));
    const qint64 before = onB.position;

    // B sleeps while A writes far more than the log keeps (A trims it every 100 positions).
    b->pause(true);
    ASSERT_EQ(code(writer.call("delete", {{"path", pingPath("gone")}})), "");
    for (int i = 0; i < kWrites; ++i)
        ASSERT_EQ(code(writer.call("set", {{"path", pingPath(QString("n%1").arg(i, 4, 10, QChar('0')))}, {"data", pingData("bob")}})), "");
    b->pause(false);

    QSet<QString> expected{"early"};
    for (int i = 0; i < kWrites; ++i)
        expected << QString("n%1").arg(i, 4, 10, QChar('0'));
    testutil::waitUntil([&] {
        onB.apply();
        return onB.held == expected;
    }, 10000);
    EXPECT_EQ(onB.held, expected);
    EXPECT_TRUE(onB.faults.isEmpty()) << onB.faults.join("\n").toStdString();
    EXPECT_TRUE(b->log().contains("were trimmed before this server read them")) << b->log().toStdString();

    // A client resuming from before the kept window, on either server, gets the full comparison.
    for (ServerProcess* server : {a.get(), b.get()}) {
        HoppingListener late;
        late.held = {"early", "gone"};
        late.position = before;
        ASSERT_TRUE(late.open(*server));
        testutil::waitUntil([&] {
            late.apply();
            return late.held == expected;
        }, 5000);
        EXPECT_EQ(late.held, expected);
        EXPECT_TRUE(late.faults.isEmpty()) << late.faults.join("\n").toStdString();
    }
}

} // namespace
