/*
 * Tests PresenceManager through the fixture: the status raw values, the online write made on
 * start, the 30 s away threshold, the 5 s tick, return from away through the armed input watch,
 * stop, no signed-in user, the Do Not Disturb republish, and a refused write. Each test builds the
 * manager with make(), passing either the fake input source or none, in which case idleness comes
 * from the clock alone. Setting clock.nowMs moves time without firing ticks, so checkPresence is
 * then called by hand. clock.advance fires the ticks themselves. Writes are checked through
 * recording as they are issued, and the stored document is read through seeder only after
 * settle().
 */
#include "cloud/PresenceFixture.h"

#include <QRegularExpression>

#include <QSignalSpy>

namespace {

using Status = PresenceManager::UserStatus;

class PresenceTest : public PresenceFixture {
protected:
    // Passing nullptr leaves the manager with no input source, so idleness is measured from the
    // clock since tracking started.
    void make(bool withInput = true) { makePresence(withInput ? &input : nullptr); }
    CloudMap aliceDocument()
    {
        // Reads through seeder, bypassing the recording, so the check sees what actually landed in
        // the store.
        auto r = seeder->getDocument(CloudStore::collection("users").document("alice"));
        EXPECT_TRUE(r.ok() && r->exists());
        // Returns an empty map after a failed expectation, so a missing document fails the test
        // without a crash.
        return r.ok() && r->exists() ? r->data() : CloudMap{};
    }
    QStringList presenceLines(const LogLines& log) const { return log.lines.filter(QRegularExpression("^PresenceManager: ")); }

    FakeInputSource input;
};

TEST(UserStatusTest, RawValues)
{
    // Matching is exact: case, surrounding spaces and unknown words all give no status. Only valid
    // values are round-tripped through rawValue.
    const QList<std::pair<QString, std::optional<Status>>> cases = {
        {"online", Status::online}, {"away", Status::away},  {"offline", Status::offline},
        {"Online", std::nullopt},   {"", std::nullopt},       {"busy", std::nullopt},
        {" away", std::nullopt},
    };
    for (const auto& [raw, status] : cases) {
        EXPECT_EQ(PresenceManager::userStatusFromRawValue(raw), status) << raw.toStdString();
        if (status) {
            EXPECT_EQ(PresenceManager::rawValue(*status), raw);
        }
    }
}

// The start writes online as a merge of exactly three fields; other fields of the document stay.
TEST_F(PresenceTest, StartWritesOnlineIntoTheUsersDocument)
{
    make();
    // The status is offline before any start.
    EXPECT_EQ(presence->currentStatus(), Status::offline);
    LogLines log;
    presence->startTracking();
    EXPECT_EQ(presence->currentStatus(), Status::online);
    EXPECT_EQ(presenceLines(log), QStringList{"PresenceManager: Starting presence tracking"});
    // The write is recorded synchronously inside startTracking, although it lands in the store
    // later.
    ASSERT_EQ(recording->writes.size(), 1);
    const RecordingStore::Write& w = recording->writes[0];
    EXPECT_EQ(w.path, "users/alice");
    EXPECT_TRUE(w.merge);
    EXPECT_EQ(w.data.keys(), (QStringList{"is_dnd", "last_ping", "status"}));
    EXPECT_EQ(w.data.value("status"), CloudValue("online"));
    EXPECT_TRUE(w.data.value("last_ping").isServerTimestamp());
    EXPECT_EQ(w.data.value("is_dnd"), CloudValue(false));

    // The document is read only after the write has landed.
    settle();
    const CloudMap doc = aliceDocument();
    // The name field survives, showing that the write merged rather than replaced.
    EXPECT_EQ(doc.value("name"), CloudValue("Alice"));
    EXPECT_EQ(doc.value("status"), CloudValue("online"));
    EXPECT_TRUE(doc.value("last_ping").isTimestamp());
}

// Idle 30.000 s is still online, 30.001 s is away: from the clock alone and from the input source.
TEST_F(PresenceTest, AwayBoundary)
{
    struct Case {
        const char* name;
        bool withInput;
        qint64 sinceStartMs;
        std::optional<qint64> sourceIdleMs;
        Status expected;
    };
    const QList<Case> cases = {
        {"clock 30.000", false, 30'000, std::nullopt, Status::online},
        {"clock 30.001", false, 30'001, std::nullopt, Status::away},
        {"source 30.000", true, 600'000, 30'000, Status::online},
        {"source 30.001", true, 600'000, 30'001, Status::away},
        {"source unreadable", true, 30'001, std::nullopt, Status::away},
        // The source cannot make the last input older than the start of tracking.
        {"source older than start", true, 10'000, 3'600'000, Status::online},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a fresh manager, replacing the previous one.
        make(c.withInput);
        input.idleMs = c.sourceIdleMs;
        presence->startTracking();
        // Moving nowMs directly fires no tick, so the only check is the explicit checkPresence
        // call.
        clock.nowMs += c.sinceStartMs;
        LogLines log;
        presence->checkPresence();
        EXPECT_EQ(presence->currentStatus(), c.expected);
        EXPECT_EQ(recording->statuses().last(), PresenceManager::rawValue(c.expected));
        if (c.expected == Status::away)
            EXPECT_EQ(presenceLines(log), QStringList{"PresenceManager: Status changed to away"});
        else
            EXPECT_TRUE(presenceLines(log).isEmpty());
        // Stops, settles and clears so the next case's statuses().last() comes from its own
        // writes.
        presence->stopTracking();
        settle();
        recording->writes.clear();
    }
}

// Every tick writes, changed or not; only a change is logged; passive presence keeps online.
TEST_F(PresenceTest, TicksWriteEveryFiveSecondsAndPassiveKeepsOnline)
{
    make(false);
    presence->startTracking();
    // One repeating timer with a 5000 ms period.
    EXPECT_EQ(clock.period(), 5000);
    LogLines log;
    clock.advance(60'000);
    QStringList expected{"online"};
    // Ticks at 5 to 60 s, twelve in all, follow the start write. Idle 30 s at t = 30 is still
    // online, and from t = 35 the status is away. That gives 1 + 6 online + 6 away = 13 entries.
    for (int t = 5; t <= 60; t += 5)
        expected << (t <= 30 ? "online" : "away");
    EXPECT_EQ(recording->statuses(), expected);
    EXPECT_EQ(presenceLines(log), QStringList{"PresenceManager: Status changed to away"});

    // The next tick reports online although more than 60 s have passed without input.
    passive = true;  // a video plays
    clock.advance(5'000);
    EXPECT_EQ(presence->currentStatus(), Status::online);
    clock.advance(600'000);
    EXPECT_EQ(presence->currentStatus(), Status::online);
    EXPECT_EQ(recording->statuses().last(), "online");
    EXPECT_EQ(presenceLines(log),
              (QStringList{"PresenceManager: Status changed to away", "PresenceManager: Status changed to online"}));
}

// The first input after away writes online at once and logs once; input while online writes nothing.
TEST_F(PresenceTest, ReturnFromAwayIsWrittenAtOnce)
{
    make();
    // A high idle time is set first, so the source has a value when start asks.
    input.idleMs = 40'000;
    presence->startTracking();
    clock.nowMs += 40'000;
    input.input();  // online: nothing is armed, nothing written
    EXPECT_EQ(recording->writes.size(), 1);
    // The tick that is overdue at 40000 fires once at 40000 and again at 45000. Both see 40 s
    // idle, go away and arm the watch.
    input.idleMs = 40'000;
    clock.advance(5'000);
    ASSERT_EQ(presence->currentStatus(), Status::away);
    EXPECT_TRUE(input.armed);
    const int before = int(recording->writes.size());

    LogLines log;
    // Moving nowMs directly keeps this between ticks, so only the input can cause the write.
    clock.nowMs += 1'234;  // between two ticks
    input.input();
    EXPECT_EQ(presence->currentStatus(), Status::online);
    ASSERT_EQ(int(recording->writes.size()), before + 1);
    EXPECT_EQ(recording->statuses().last(), "online");
    // The activity time is the clock value at the moment of the input.
    EXPECT_EQ(presence->lastActivityTime(), clock.nowMs);
    // The first input disarmed the watch, so this one emits nothing and writes nothing.
    input.input();
    EXPECT_EQ(int(recording->writes.size()), before + 1);
    EXPECT_EQ(presenceLines(log), QStringList{"PresenceManager: User returned from away"});
}

// A second start replaces the timer and the input monitor: one tick, one write per return.
TEST_F(PresenceTest, TwoStartsLeaveOneTimerAndOneMonitor)
{
    make();
    presence->startTracking();
    presence->startTracking();
    // The second start writes again, but the first timer's handle is gone, leaving one.
    EXPECT_EQ(clock.timerCount(), 1);
    EXPECT_EQ(recording->writes.size(), 2);
    input.idleMs = 31'000;
    clock.nowMs += 31'000;
    presence->checkPresence();
    EXPECT_EQ(recording->writes.size(), 3);
    ASSERT_EQ(presence->currentStatus(), Status::away);
    LogLines log;
    // Exactly one extra write shows that only one monitor reacts to the input.
    input.input();
    EXPECT_EQ(recording->writes.size(), 4);
    EXPECT_EQ(presenceLines(log), QStringList{"PresenceManager: User returned from away"});
}

// Stop writes offline while the user is still signed in; nothing is written afterwards.
TEST_F(PresenceTest, StopWritesOfflineAndNothingAfter)
{
    make();
    presence->startTracking();
    // Settling first makes the pending write seen after stop the offline one.
    settle();
    QSignalSpy settled(presence.get(), &PresenceManager::writesSettled);
    LogLines log;
    presence->stopTracking();
    EXPECT_EQ(presenceLines(log), QStringList{"PresenceManager: Stopping presence tracking"});
    EXPECT_EQ(presence->currentStatus(), Status::offline);
    EXPECT_EQ(recording->statuses(), (QStringList{"online", "offline"}));
    // Still pending right after the stop, because the store answers later.
    EXPECT_TRUE(presence->hasPendingWrite());
    EXPECT_EQ(clock.timerCount(), 0);
    EXPECT_FALSE(presence->hasActivityMonitors());
    EXPECT_FALSE(input.armed);

    // writesSettled fires once, when the offline write completes.
    ASSERT_TRUE(testutil::waitUntil([&] { return settled.count() == 1; }));
    EXPECT_FALSE(presence->hasPendingWrite());
    EXPECT_EQ(aliceDocument().value("status"), CloudValue("offline"));

    input.idleMs = 60'000;
    // With no timer and no armed watch, neither ticks nor input reach the store.
    clock.advance(120'000);
    input.input();
    EXPECT_EQ(recording->writes.size(), 2);
    // Gives queued events a chance to run, so a stray second settle would be counted.
    testutil::spin(50);
    EXPECT_EQ(settled.count(), 1);
}

// A tick that finds nobody signed in stops tracking without a write; a start without a user does nothing.
TEST_F(PresenceTest, NobodySignedIn)
{
    make();
    presence->startTracking();
    // From here currentUserId returns an empty optional.
    userId.reset();
    LogLines log;
    clock.advance(5'000);
    EXPECT_EQ(presenceLines(log), QStringList{"PresenceManager: Stopping presence tracking"});
    EXPECT_EQ(presence->currentStatus(), Status::offline);
    EXPECT_FALSE(presence->isTracking());
    // No offline write is made when tracking stops for lack of a user.
    EXPECT_EQ(recording->statuses(), QStringList{"online"});

    presence->startTracking();
    EXPECT_EQ(presenceLines(log), (QStringList{"PresenceManager: Stopping presence tracking",
                                               "PresenceManager: No user signed in, skipping presence start"}));
    EXPECT_FALSE(presence->isTracking());
    EXPECT_EQ(clock.timerCount(), 0);
    EXPECT_EQ(presence->currentStatus(), Status::offline);
    // Without tracking, an explicit update writes nothing.
    presence->updatePresence(Status::online);
    EXPECT_EQ(recording->writes.size(), 1);
}

// The Do Not Disturb switch republishes the current status with the new "is_dnd".
TEST_F(PresenceTest, RepublishCarriesDoNotDisturb)
{
    make();
    presence->startTracking();
    input.idleMs = 45'000;
    clock.nowMs += 45'000;
    presence->checkPresence();
    ASSERT_EQ(presence->currentStatus(), Status::away);
    prefs->setDndEnabled(true);
    // The test calls updatePresence itself, as the preference switch would. The status stays away,
    // and only is_dnd changes.
    presence->updatePresence(presence->currentStatus());
    EXPECT_EQ(presence->currentStatus(), Status::away);
    const RecordingStore::Write& w = recording->writes.last();
    EXPECT_EQ(w.data.value("status"), CloudValue("away"));
    EXPECT_EQ(w.data.value("is_dnd"), CloudValue(true));
    settle();
    EXPECT_EQ(aliceDocument().value("is_dnd"), CloudValue(true));
}

// A refused write is logged, not retried, and still settles.
TEST_F(PresenceTest, FailedWriteIsLogged)
{
    store->setSignedInUser({"bob", "bob@example.com"});  // alice's document is not bob's to write
    make();
    QSignalSpy settled(presence.get(), &PresenceManager::writesSettled);
    LogLines log;
    presence->startTracking();
    // writesSettled is still emitted after the failure.
    ASSERT_TRUE(testutil::waitUntil([&] { return settled.count() == 1; }));
    const QStringList lines = presenceLines(log);
    // One line for the start and one for the error.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].startsWith("PresenceManager: Error updating presence - ")) << lines[1].toStdString();
    // The error text after the prefix is not empty.
    EXPECT_GT(lines[1].size(), QString("PresenceManager: Error updating presence - ").size());
    // Still one write, so the failure is not retried.
    EXPECT_EQ(recording->writes.size(), 1);
}

} // namespace
