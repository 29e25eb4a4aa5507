// Several processes on one database file: listeners see the others' writes, a process killed
// inside a batch leaves all of it or none, and concurrent writers lose nothing.
#include "CloudTestSupport.h"

#include "platform/cloud/CloudCodec.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <sqlite3.h>

#include <csignal>
#include <memory>

using namespace cloudtest;

namespace {

// Starts this same test executable again with "--child" ahead of args, so each mode name and its
// arguments pick the child's behaviour. It returns without waiting for the start; callers wait
// through readLine or waitForFinished.
std::unique_ptr<QProcess> startChild(const QStringList& args)
{
    auto p = std::make_unique<QProcess>();
    // The child's stderr goes straight to ours so its diagnostics show in the test log, while
    // stdout stays a pipe that readLine reads from.
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QCoreApplication::applicationFilePath(), QStringList{"--child"} + args);
    return p;
}

// Waits for the child's next line on the event loop.
QString readLine(QProcess& p, int timeoutMs = 20000)
{
    // Waiting also stops when the child has ended, so a child that dies silently fails the
    // caller's comparison at once instead of after the full timeout. In that case readLine returns
    // whatever is left, possibly a partial line or nothing. On timeout the result is empty, which
    // never equals an expected line.
    if (!testutil::waitUntil([&] { return p.canReadLine() || p.state() == QProcess::NotRunning; }, timeoutMs))
        return QString();
    return QString::fromUtf8(p.readLine()).trimmed();
}

QString integrity(const QString& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return "cannot open";
    QString out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        out += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// As AliceAndBob, with a listener on alice's incoming pings that has had its first delivery.
class CloudProcessesListening : public AliceAndBob {
protected:
    // Waiting for the first delivery means every test starts with got.all holding only the initial
    // snapshot, so later size checks count just the changes that follow. An ASSERT failing here
    // aborts the test before its body runs.
    void SetUp() override
    {
        AliceAndBob::SetUp();
        reg = store->addSnapshotListener(pingsOf("alice"), got.callback());
        ASSERT_TRUE(testutil::waitUntil([&] { return got.all.size() == 1; }));
    }
    // Removes the listener that SetUp registered.
    void TearDown() override { reg.remove(); }
    // Every delivery in arrival order; all[0] is the initial snapshot. Being declared before reg,
    // it is destroyed after reg.
    Deliveries got;
    CloudListenerRegistration reg;
};

} // namespace

TEST_F(CloudProcessesListening, AnotherProcessesAddUpdateDeleteReachAListener)
{
    // alice has no pings yet, so the initial snapshot is successful and empty.
    ASSERT_TRUE(got.all[0].ok());
    EXPECT_TRUE(got.last().isEmpty());

    // In "steps" mode the child prints one line after each write, then waits for "next" on its
    // stdin before doing the next write.
    auto child = startChild({"steps", fx.path()});
    // The expected outcome of each step: the count is 1 after the add, still 1 after the update,
    // and 0 after the delete.
    const struct {
        const char* line;
        CloudDocumentChange::Type type;
        int count;
    } steps[] = {
        {"added", CloudDocumentChange::Type::Added, 1},
        {"updated", CloudDocumentChange::Type::Modified, 1},
        {"deleted", CloudDocumentChange::Type::Removed, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.line);
        // Waiting for growth beyond this size ignores deliveries that came before the step.
        const auto before = got.all.size();
        ASSERT_EQ(readLine(*child), s.line);
        ASSERT_TRUE(testutil::waitUntil([&] { return got.all.size() > before; }));
        ASSERT_TRUE(got.all.last().ok()) << got.all.last().error().toString().toStdString();
        ASSERT_EQ(got.last().documentChanges().size(), 1);
        EXPECT_EQ(got.last().documentChanges()[0].type, s.type);
        EXPECT_EQ(got.last().count(), s.count);
        if (s.type == CloudDocumentChange::Type::Modified) {
            EXPECT_TRUE(got.last().documents()[0].field<bool>("read", false));
        }
        // The child is released only after the listener has seen this step, so each delivery
        // carries exactly one change.
        child->write("next\n");
    }
    // After the third "next" the child may already have exited.
    ASSERT_TRUE(child->state() == QProcess::NotRunning || child->waitForFinished(10000));
    EXPECT_EQ(child->exitCode(), 0);
}

TEST(CloudProcesses, AProcessKilledInsideABatchLeavesAllOrNothing)
{
    // 400 pings, each carrying 400 filler characters, make the batch touch a great deal of data.
    constexpr int kPings = 400;
    CloudFixture fx;
    fx.seeder().setData(doc("friend_requests/r1"),
                        {{"from_user_id", "carol"}, {"to_user_id", "alice"}, {"to_email", "alice@example.com"}, {"status", "pending"}});
    CloudWriteBatch seed;
    const QString filler(400, QLatin1Char('x')); // enough data that the transaction spills to the log
    for (int i = 0; i < kPings; ++i) {
        CloudMap ping = pingData("bob");
        ping.insert("message", filler);
        seed.setData(doc(QString("users/alice/incoming_pings/p%1").arg(i)), ping);
    }
    // Judging by the checks after the uninterrupted run, the child's batch accepts r1, writes both
    // friends documents and deletes every ping.
    ASSERT_TRUE(fx.seeder().commit(seed).ok());

    // With "die", the child prints "in-commit" from inside its commit. SIGKILL cannot be caught,
    // so the child gets no chance to roll back, and the next opener has to do the recovery.
    auto child = startChild({"batch", fx.path(), QString::number(kPings), "die"});
    ASSERT_EQ(readLine(*child), "in-commit");
    ::kill(pid_t(child->processId()), SIGKILL);
    ASSERT_TRUE(child->waitForFinished(10000));

    // Nothing of the batch landed, and the file is sound.
    auto store = fx.store("alice");
    EXPECT_EQ(await(store->getDocument(doc("friend_requests/r1")))->field<QString>("status", ""), "pending");
    EXPECT_FALSE(await(store->getDocument(doc("users/alice/friends/carol")))->exists());
    EXPECT_EQ(await(store->getDocuments(pingsOf("alice")))->count(), kPings);
    EXPECT_EQ(integrity(fx.path()), "ok");

    // The same batch, not interrupted: all of it.
    auto again = startChild({"batch", fx.path(), QString::number(kPings)});
    ASSERT_EQ(readLine(*again), "committed");
    ASSERT_TRUE(again->state() == QProcess::NotRunning || again->waitForFinished(10000));
    EXPECT_EQ(await(store->getDocument(doc("friend_requests/r1")))->field<QString>("status", ""), "accepted");
    EXPECT_TRUE(await(store->getDocument(doc("users/alice/friends/carol")))->exists());
    EXPECT_TRUE(fx.seeder().getDocument(doc("users/carol/friends/alice"))->exists());
    EXPECT_EQ(await(store->getDocuments(pingsOf("alice")))->count(), 0);
}

TEST(CloudProcesses, PingsAcknowledgedToAWriterKilledRightAfterSurviveIt)
{
    // The log is copied into the database only when the writer's worker is idle; until then
    // the acknowledged pings live in the log alone, and the next opener must find them all.
    constexpr int kPings = 300;
    CloudFixture fx;
    fx.befriend("alice", "bob");
    // With "hold" the child keeps running after "done", so the kill lands before it closes the
    // file.
    auto child = startChild({"writer", fx.path(), "bob", QString::number(kPings), "hold"});
    // The 60 s timeout allows for 300 separate writes.
    ASSERT_EQ(readLine(*child, 60000), "done");
    ::kill(pid_t(child->processId()), SIGKILL);
    ASSERT_TRUE(child->waitForFinished(10000));

    auto store = fx.store("alice");
    auto all = await(store->getDocuments(pingsOf("alice")));
    ASSERT_TRUE(all.ok()) << all.error().toString().toStdString();
    QSet<QString> messages;
    for (const auto& d : all->documents())
        messages.insert(d.field<QString>("message", ""));
    // Counting distinct messages catches lost pings; "bob #299" is the last one written before
    // "done".
    EXPECT_EQ(messages.size(), kPings);
    EXPECT_TRUE(messages.contains(QString("bob #%1").arg(kPings - 1)));
    EXPECT_EQ(integrity(fx.path()), "ok");
}

TEST(CloudProcesses, AWriterThatEndsRightAfterItsPingsLeavesTheLogCopied)
{
    // Closing is no checkpoint while another process has the file open, and this writer is
    // never idle: it copies the log as it ends.
    CloudFixture fx;
    fx.befriend("alice", "bob");
    auto alice = fx.store("alice");
    // This read keeps the file open in this process while the child writes. That is the condition
    // under which, as noted above, closing is no checkpoint.
    ASSERT_TRUE(await(alice->getDocuments(pingsOf("alice"))).ok());
    auto child = startChild({"writer", fx.path(), "bob", "300"});
    ASSERT_EQ(readLine(*child, 60000), "done");
    // Unlike the killed writers, this one is awaited until it actually exits, so its exit-time
    // copy has happened.
    ASSERT_TRUE(child->waitForFinished(30000));
    EXPECT_EQ(child->exitCode(), 0);
    // Fewer than 10 log pages left means the child copied the log into the database before ending.
    EXPECT_LT(logPages(fx.path()), 10);
    EXPECT_EQ(await(alice->getDocuments(pingsOf("alice")))->count(), 300);
}

TEST(CloudProcesses, FourWritersAtOnceLoseNothingAndNeverFailBusy)
{
    constexpr int kEach = 150;
    const QStringList writers{"bob", "carol", "dave", "erin"};
    CloudFixture fx;
    for (const QString& w : writers)
        fx.befriend("alice", w);
    auto store = fx.store("alice");
    Deliveries got;
    // Listening for unread pings while the four writers run checks that concurrent writes reach a
    // listener too.
    auto reg = store->addSnapshotListener(pingsOf("alice").whereEqualTo("read", false),
                                          got.callback());

    std::vector<std::unique_ptr<QProcess>> children;
    for (const QString& w : writers)
        children.push_back(startChild({"writer", fx.path(), w, QString::number(kEach)}));
    // The children are read in order; the others keep running meanwhile, and their output waits in
    // the pipes.
    for (auto& c : children) {
        EXPECT_EQ(readLine(*c, 60000), "done");
        ASSERT_TRUE(c->state() == QProcess::NotRunning || c->waitForFinished(30000));
        // A crash or a nonzero exit code from any writer fails the test.
        EXPECT_EQ(c->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(c->exitCode(), 0);
    }

    auto all = await(store->getDocuments(pingsOf("alice")));
    ASSERT_TRUE(all.ok());
    // 4 writers × 150 pings = 600 documents.
    ASSERT_EQ(all->count(), writers.size() * kEach);
    QSet<QString> messages;
    for (const auto& d : all->documents())
        messages.insert(d.field<QString>("message", ""));
    EXPECT_EQ(messages.size(), writers.size() * kEach) << "every ping is there once";

    // The listener caught up with all of them, each reported as added exactly once.
    ASSERT_TRUE(testutil::waitUntil([&] { return !got.all.isEmpty() && got.all.last().ok() && got.last().count() == writers.size() * kEach; }, 20000));
    QSet<QString> added;
    int addedChanges = 0;
    // alice has no pings at the start, so every change in every delivery should be Added. 600
    // changes over 600 distinct ids means none was reported twice.
    for (const auto& r : got.all) {
        ASSERT_TRUE(r.ok());
        for (const auto& c : r.value().documentChanges()) {
            EXPECT_EQ(c.type, CloudDocumentChange::Type::Added);
            added.insert(c.document.documentId());
            ++addedChanges;
        }
    }
    EXPECT_EQ(added.size(), writers.size() * kEach);
    EXPECT_EQ(addedChanges, writers.size() * kEach);
    reg.remove();
}

TEST_F(CloudProcessesListening, AWriteWithoutChangeNoticeStillReachesTheListener)
{
    // A writer that leaves no notice (another program on the file, say) is caught by the
    // slow poll.
    sqlite3* db = nullptr;
    // Writes straight through SQLite into the docs and changes tables, bypassing the store's own
    // write path.
    ASSERT_EQ(sqlite3_open(QFile::encodeName(fx.path()).constData(), &db), SQLITE_OK);
    const QByteArray blob = cloudcodec::encode(pingData("bob"));
    sqlite3_stmt* st = nullptr;
    // data holds the blob cloudcodec::encode produces. SQLITE_STATIC is enough because blob
    // outlives the statement, which is finalized before blob goes out of scope.
    sqlite3_prepare_v2(db, "INSERT INTO docs(parent, id, data) VALUES('users/alice/incoming_pings', 'quiet', ?1)", -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, blob.constData(), int(blob.size()), SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO changes(parent, id) VALUES('users/alice/incoming_pings', 'quiet')", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    // Size 2 means the initial snapshot plus this one insert. The 15 s timeout gives the slow poll
    // time to run.
    ASSERT_TRUE(testutil::waitUntil([&] { return got.all.size() == 2; }, 15000));
    ASSERT_TRUE(got.all[1].ok());
    ASSERT_EQ(got.last().documentChanges().size(), 1);
    EXPECT_EQ(got.last().documentChanges()[0].document.documentId(), "quiet");
}
