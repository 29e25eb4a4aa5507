#include "arrival/RecentPingIds.h"

#include <gtest/gtest.h>

namespace {

// Each sender's ids are known for the keeping time, then forgotten; a ping without an id,
// or with one too long to keep, is always new.
TEST(RecentPingIds, KnowsEachSendersIdsForTheKeepingTime)
{
    qint64 now = 1000;
    RecentPingIds ids([&] { return now; });
    struct Step {
        qint64 advanceMs;
        const char* sender;
        QString id;
        bool first;
    } steps[] = {
        {0, "alice", "p1", true},
        {10, "alice", "p1", false},
        {0, "bob", "p1", true},          // another sender's id of the same text
        {0, "alice", "p2", true},
        {0, "1:alice", "p", true},       // no two pairs make one key
        {0, "1", ":alicep", true},
        {0, "alice", "", true},
        {0, "alice", "", true},
        {0, "alice", QString(RecentPingIds::kMaxIdLength + 1, 'x'), true},
        {0, "alice", QString(RecentPingIds::kMaxIdLength + 1, 'x'), true},
        {0, "alice", QString(RecentPingIds::kMaxIdLength, 'x'), true},
        {0, "alice", QString(RecentPingIds::kMaxIdLength, 'x'), false},
        {RecentPingIds::kKeepMs - 11, "alice", "p1", false}, // just inside the keeping time
        {1, "alice", "p1", true},                           // forgotten, and taken again
        {0, "alice", "p1", false},
    };
    for (const Step& s : steps) {
        now += s.advanceMs;
        EXPECT_EQ(ids.firstArrival(s.sender, s.id), s.first) << s.sender << " " << s.id.toStdString();
    }
}

// However many pings come, no more than the capacity is kept: the oldest go first.
TEST(RecentPingIds, KeepsAtMostItsCapacityOldestGoingFirst)
{
    qint64 now = 0;
    RecentPingIds ids([&] { return now; });
    for (int i = 0; i < 3 * RecentPingIds::kCapacity; ++i) {
        ++now;
        ASSERT_TRUE(ids.firstArrival("alice", QString::number(i)));
        ASSERT_LE(ids.size(), RecentPingIds::kCapacity);
    }
    const int oldestKept = 2 * RecentPingIds::kCapacity;
    EXPECT_FALSE(ids.firstArrival("alice", QString::number(oldestKept)));
    EXPECT_FALSE(ids.firstArrival("alice", QString::number(3 * RecentPingIds::kCapacity - 1)));
    EXPECT_TRUE(ids.firstArrival("alice", QString::number(oldestKept - 1)));
}

// One sender's flood fills only that sender's share: another's ids stay known, and senders
// heard from no more are forgotten once their ids are old.
TEST(RecentPingIds, OneSendersFloodLeavesAnothersIdsKnown)
{
    qint64 now = 0;
    RecentPingIds ids([&] { return now; });
    ASSERT_TRUE(ids.firstArrival("alice", "a1"));
    for (int i = 0; i < 3 * RecentPingIds::kCapacity; ++i) {
        ++now;
        ASSERT_TRUE(ids.firstArrival("carol", QString::number(i)));
    }
    EXPECT_FALSE(ids.firstArrival("alice", "a1"));
    EXPECT_EQ(ids.size(), RecentPingIds::kCapacity + 1);
    EXPECT_FALSE(ids.firstArrival("carol", QString::number(3 * RecentPingIds::kCapacity - 1)));
    EXPECT_TRUE(ids.firstArrival("carol", "0"));

    now += RecentPingIds::kKeepMs;
    EXPECT_TRUE(ids.firstArrival("dave", "d1"));
    EXPECT_EQ(ids.size(), 1) << "everyone else's ids are past the keeping time";
}

} // namespace
