/*
 * Tests for two readers of a load run's output. LoadReport takes text records (S for a send, D a
 * delivery, L a loss and R a resume of a client, P acknowledged presence, W a write) and counts
 * the outcomes against kTimeline. ServerHistograms sums histogram text over its add calls and
 * gives counts, means and bucket-bound quantiles; since subtracts an earlier snapshot.
 */
#include "cloudserver/LoadReport.h"
#include "cloudserver/ServerMetrics.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Times in nanoseconds; the kill at 1000.
const LoadTimeline kTimeline{0, 1000, 5000};

struct PingCase {
    const char* name;
    QByteArray records; // ping "0-1" from client 0 to client 1, on instance 0
    // The counts print is expected to return for these records.
    qint64 lost, doubled, unacknowledgedDelivered;
};

class PingAccounting : public testing::TestWithParam<PingCase> {};

TEST_P(PingAccounting, CountsEachAcknowledgedPingOnceAtItsReceiver)
{
    LoadReport report;
    report.add(GetParam().records);
    const LoadCounts c = report.print(kTimeline);
    EXPECT_EQ(c.lostPings, GetParam().lost);
    EXPECT_EQ(c.doubledDeliveries, GetParam().doubled);
    EXPECT_EQ(c.unacknowledgedDelivered, GetParam().unacknowledgedDelivered);
}

// A delivery counts only at the ping's receiver: in AtAnotherClientOnly the delivery at client 2
// leaves ping 0-1 lost. In DeliveredTwice the second delivery is counted as doubled, not as a new
// one. A ping whose seventh field is 0 and that arrives anyway counts as unacknowledgedDelivered.
// In ReceiverNeverResumed, client 1 goes at 1001 and has no R record, so the ping sent at 1100 is
// lost.
INSTANTIATE_TEST_SUITE_P(
    LoadReport, PingAccounting,
    testing::Values(PingCase{"DeliveredOnce", "S 0-1 0 1 100 110 1 0\nD 0-1 1 120 1\n", 0, 0, 0},
                    PingCase{"NeverDelivered", "S 0-1 0 1 100 110 1 0\n", 1, 0, 0},
                    PingCase{"DeliveredTwice", "S 0-1 0 1 100 110 1 0\nD 0-1 1 120 1\nD 0-1 1 1300 2\n", 0, 1, 0},
                    PingCase{"AtAnotherClientOnly", "S 0-1 0 1 100 110 1 0\nD 0-1 2 120 1\n", 1, 0, 0},
                    PingCase{"RefusedButArrived", "S 0-1 0 1 100 110 0 0\nD 0-1 1 120 1\n", 0, 0, 1},
                    PingCase{"RefusedAndAbsent", "S 0-1 0 1 100 110 0 0\n", 0, 0, 0},
                    PingCase{"ReceiverNeverResumed", "S 0-1 0 1 1100 1110 1 0\nL 1 1001 1\n", 1, 0, 0}),
    [](const testing::TestParamInfo<PingCase>& info) { return std::string(info.param.name); });

// Client 2 goes at 500, before the kill at 1000, so only clients 1 and 3 count as moved. Client 1
// resumes at 1500, and ping 9-1 reaches it at 1620. Ping 8-3 goes to client 3, which never comes
// back, so it is the one lost ping.
TEST(LoadReport, FailoverCountsOnlyClientsLostAfterTheKill)
{
    LoadReport report;
    report.add("L 1 1010 1\nR 1 1500 2\n"   // moved and resumed
               "L 2 500 0\nR 2 600 0\n"     // a drop before the kill: not a move
               "L 3 1020 1\n"               // moved, never back
               "S 9-1 9 1 1600 1610 1 0\nD 9-1 1 1620 2\n"  // reached 1's resumed listener
               "S 8-3 8 3 1600 1610 1 0\n");
    const LoadCounts c = report.print(kTimeline);
    EXPECT_EQ(c.moved, 2);
    EXPECT_EQ(c.resumed, 1);
    EXPECT_EQ(c.listenedAfterResume, 1);
    EXPECT_EQ(c.lostPings, 1); // the one for client 3
}

// Client 4 acknowledged 0 and the database holds 0, so it counts as kept. Of the two W records,
// the one ending in 0 is the failed write.
TEST(LoadReport, PresenceIsLostWhenTheDatabaseHoldsLessThanWasAcknowledged)
{
    LoadReport report;
    report.add("P 1 5\nP 2 5\nP 3 3\nP 4 0\nW p 1 100 120 1\nW p 2 100 130 0\n");
    report.setStoredPresence({{1, 5}, {2, 4}, {4, 0}});
    const LoadCounts c = report.print(kTimeline);
    EXPECT_EQ(c.lostPresence, 2); // client 2 behind, client 3 missing
    EXPECT_EQ(c.failedWrites, 1);
}

// Without setStoredPresence there is nothing to compare with, and -1 marks presence as unchecked.
TEST(LoadReport, PresenceUncheckedWhenTheDatabaseCouldNotBeRead)
{
    LoadReport report;
    report.add("P 1 5\n");
    EXPECT_EQ(report.print(kTimeline).lostPresence, -1);
}

TEST(ServerHistograms, QuantilesAreBucketBoundsSummedOverInstancesAndScrapes)
{
    const QByteArray one = "# TYPE brelvo_request_duration_seconds histogram\n"
                           "brelvo_request_duration_seconds_bucket{op=\"set\",le=\"0.001\"} 50\n"
                           "brelvo_request_duration_seconds_bucket{op=\"set\",le=\"0.01\"} 98\n"
                           "brelvo_request_duration_seconds_bucket{op=\"set\",le=\"+Inf\"} 100\n"
                           "brelvo_request_duration_seconds_sum{op=\"set\"} 0.5\n"
                           "brelvo_delivery_latency_seconds_bucket{le=\"0.005\"} 10\n"
                           "brelvo_delivery_latency_seconds_bucket{le=\"+Inf\"} 10\n";
    // The buckets are cumulative, so the +Inf bucket gives the count of 100, and the mean is 0.5 /
    // 100 = 0.005. The 50th value falls in the 0.001 bucket and the 98th in the 0.01 bucket, so
    // both quantiles are bucket bounds. The 99th is only in +Inf. A series never seen gives -1.
    ServerHistograms first;
    first.add(one);
    const QString set = QStringLiteral("brelvo_request_duration_seconds{op=\"set\"}");
    EXPECT_EQ(first.count(set), 100u);
    EXPECT_DOUBLE_EQ(first.mean(set), 0.005);
    EXPECT_DOUBLE_EQ(first.quantile(set, 0.5), 0.001);
    EXPECT_DOUBLE_EQ(first.quantile(set, 0.98), 0.01);
    EXPECT_TRUE(std::isinf(first.quantile(set, 0.99)));
    EXPECT_DOUBLE_EQ(first.quantile(QStringLiteral("brelvo_delivery_latency_seconds"), 0.99), 0.005);
    EXPECT_EQ(first.quantile(QStringLiteral("brelvo_request_duration_seconds{op=\"add\"}"), 0.5), -1);

    ServerHistograms both = first;
    // Summed, the buckets become 50, 198 and 200. With 200 values the median is the 100th, which
    // falls past the 0.001 bucket, so it is 0.01.
    both.add("brelvo_request_duration_seconds_bucket{op=\"set\",le=\"0.001\"} 0\n"
             "brelvo_request_duration_seconds_bucket{op=\"set\",le=\"0.01\"} 100\n"
             "brelvo_request_duration_seconds_bucket{op=\"set\",le=\"+Inf\"} 100\n"
             "brelvo_request_duration_seconds_sum{op=\"set\"} 0.7\n");
    EXPECT_EQ(both.count(set), 200u);
    EXPECT_DOUBLE_EQ(both.mean(set), 0.006);
    EXPECT_DOUBLE_EQ(both.quantile(set, 0.5), 0.01);
    // since subtracts first's buckets and sum, leaving 0, 100, 100 and 0.7. The mean is checked
    // with a tolerance because 1.2 - 0.5 is inexact in floating point.
    const ServerHistograms later = both.since(first);
    EXPECT_EQ(later.count(set), 100u);
    EXPECT_NEAR(later.mean(set), 0.007, 1e-12);
    EXPECT_DOUBLE_EQ(later.quantile(set, 0.01), 0.01);
}

} // namespace
