// The embedded store's write-ahead log: copied into the database and started over while the
// store is idle, and kept bounded for a writer that never is.
#include "CloudTestSupport.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QFileInfo>

using namespace cloudtest;

namespace {

qint64 logBytes(const QString& path)
{
    return QFileInfo(path + "-wal").size();
}

} // namespace

TEST(CloudLog, ABurstOfPingsLeavesTheLogStartedOverOnceTheStoreIsIdle)
{
    CloudFixture fx;
    fx.befriend("alice", "bob");
    auto bob = fx.store("bob");
    // Each add commits on its own, several pages each: well past the size that calls for a
    // checkpoint.
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(await(bob->addDocument(pingsOf("alice"), pingData("bob", false, QString("#%1").arg(i)))).ok());
    EXPECT_GT(logPages(fx.path()), 1000) << "nothing is copied inside the writes themselves";

    // Idle, the store copies the log and starts it over; what it held is all still there.
    EXPECT_TRUE(testutil::waitUntil([&] { return logPages(fx.path()) >= 0 && logPages(fx.path()) < 10; }, 10000))
        << "log pages: " << logPages(fx.path());
    auto alice = fx.store("alice");
    auto all = await(alice->getDocuments(pingsOf("alice")));
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->count(), 400);
}

TEST(CloudLog, AWriterThatIsNeverIdleStillKeepsTheLogBounded)
{
    // The seeder has no worker to be idle in: its writes copy the log themselves once it
    // grows too long. 100 batches of 50 documents of 8 KiB write about 40 MiB in all.
    CloudFixture fx;
    const QString filler(8192, QLatin1Char('x'));
    for (int b = 0; b < 100; ++b) {
        CloudWriteBatch batch;
        for (int i = 0; i < 50; ++i)
            batch.setData(doc(QString("users/u%1_%2").arg(b).arg(i)), {{"name", filler}});
        ASSERT_TRUE(fx.seeder().commit(batch).ok());
    }
    EXPECT_LT(logBytes(fx.path()), qint64(24) << 20);
    EXPECT_EQ(fx.seeder().getDocument(doc("users/u99_49"))->field<QString>("name", ""), filler);
}
