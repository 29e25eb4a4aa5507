/*
 * Tests the view model that lists the signed-in user's incoming pings, filters today's, and
 * deletes one or all of today's, against a store wrapped by a probe that records commits and can
 * inject failures. The current time is the fixture's now, read through a lambda, so a test moves
 * the clock by assigning it. seedPing writes documents straight through the seeder, and the
 * listener's results arrive asynchronously, so tests wait for them with waitUntil.
 */
#include "cloud/PingsViewModel.h"
#include "cloud/SocialFixture.h"

namespace {

// Local time on the given day of one fixed month.
QDateTime local(int day, int hour, int minute)
{
    return QDateTime(QDate(2026, 3, day), QTime(hour, minute));
}

class PingsViewModelTest : public SocialFixture {
protected:
    void SetUp() override
    {
        SocialFixture::SetUp();
        // Ten minutes before midnight, so a test can cross into the next day.
        now = local(10, 23, 50);
        // The lambda captures this, so later assignments to now are seen by the view model.
        vm = std::make_unique<PingsViewModel>(PingsViewModel::Environment{probe.get(), auth.get(), [this] { return now; }});
    }
    CloudCollectionRef pings() { return users().document(annUser.uid).collection("incoming_pings"); }
    void seedPing(const QString& id, const QDateTime& at, const CloudMap& extra = {})
    {
        // Default fields; keys in extra replace these, because insert overwrites an existing key.
        CloudMap data{{"message", "hi " + id}, {"sender_id", bobUser.uid}, {"sender_name", "Bob"}, {"read", false},
                      {"is_urgent", false}, {"timestamp", CloudTimestamp::fromDateTime(at)}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            data.insert(it.key(), it.value());
        ASSERT_TRUE(seeder->setData(pings().document(id), data).ok());
    }
    static QStringList ids(const QList<Ping>& list)
    {
        QStringList out;
        for (const Ping& p : list)
            out << p.id.value_or("?");
        return out;
    }
    QStringList stored()
    {
        QStringList out;
        for (const auto& d : all(pings()))
            out << d.documentId();
        return out;
    }

    QDateTime now;
    std::unique_ptr<PingsViewModel> vm;
};

TEST_F(PingsViewModelTest, TodayAcrossMidnight)
{
    seedPing("p-yesterday", local(9, 20, 0));
    seedPing("p-morning", local(10, 8, 0), {{"is_urgent", true}, {"read", true}});
    seedPing("p-late", local(10, 23, 40));
    vm->startListening();
    EXPECT_TRUE(vm->isLoading());
    ASSERT_TRUE(testutil::waitUntil([&] { return !vm->isLoading(); }));
    // Newest first, and p-yesterday is left out: the listener is bounded at the start of the day
    // it started on.
    EXPECT_EQ(ids(vm->pings()), (QStringList{"p-late", "p-morning"}));
    EXPECT_EQ(ids(vm->todayPings()), (QStringList{"p-late", "p-morning"}));
    const Ping morning = vm->pings()[1];
    EXPECT_EQ(morning.message, "hi p-morning");
    EXPECT_EQ(morning.senderId, bobUser.uid);
    EXPECT_EQ(morning.senderName, "Bob");
    EXPECT_EQ(morning.timestamp, local(10, 8, 0));
    EXPECT_TRUE(morning.read);
    EXPECT_TRUE(morning.isUrgent);

    // Past midnight the listener keeps its bound; today's list moves on at once.
    now = local(11, 0, 5);
    // todayPings filters by the current now, while pings keeps what the listener, still bounded at
    // the old day, delivers.
    EXPECT_TRUE(vm->todayPings().isEmpty());
    EXPECT_EQ(vm->pings().size(), 2);
    seedPing("p-night", local(11, 0, 1));
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->pings().size() == 3; }));
    EXPECT_EQ(ids(vm->pings()), (QStringList{"p-night", "p-late", "p-morning"}));
    EXPECT_EQ(ids(vm->todayPings()), QStringList{"p-night"});

    // Clearing deletes today's pings in one batch and leaves earlier days alone.
    bool sawLoading = false;
    // Records whether isLoading was true at any change while clearing.
    QObject::connect(vm.get(), &PingsViewModel::isLoadingChanged, [&] { sawLoading |= vm->isLoading(); });
    await(vm->clearAllPings());
    EXPECT_TRUE(sawLoading);
    EXPECT_FALSE(vm->isLoading());
    EXPECT_FALSE(vm->errorMessage());
    // One commit holding one write, because only p-night falls on the new day.
    ASSERT_EQ(probe->commits.size(), 1);
    EXPECT_EQ(probe->commits[0].writes().size(), 1);
    QStringList left = stored();
    left.sort();
    EXPECT_EQ(left, (QStringList{"p-late", "p-morning", "p-yesterday"}));
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->pings().size() == 2; }));

    // A new start takes the new day as its bound.
    vm->startListening();
    // The new bound is the start of day 11; p-night is deleted and the rest are older, so the list
    // is empty.
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->pings().isEmpty(); }));
    await(vm->clearAllPings()); // nothing today: an empty batch succeeds
    EXPECT_FALSE(vm->errorMessage());
    EXPECT_EQ(stored().size(), 3);
}

TEST_F(PingsViewModelTest, DeleteOne)
{
    seedPing("p1", local(10, 9, 0));
    seedPing("p2", local(10, 10, 0));
    vm->startListening();
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->pings().size() == 2; }));
    // pings()[1] is p1, the older of the two, since the list runs newest first.
    await(vm->deletePing(vm->pings()[1]));
    EXPECT_FALSE(vm->errorMessage());
    EXPECT_EQ(stored(), QStringList{"p2"});
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->pings().size() == 1; }));

    // A default Ping has no id and is refused as invalid.
    Ping noId;
    await(vm->deletePing(noId));
    EXPECT_EQ(vm->errorMessage(), std::optional<QString>("Invalid ping"));

    // Both the single delete and the batch commit fail, so neither call removes p2.
    probe->fail = [](const QString& op, const QString&) {
        return op == "delete" || op == "commit" ? std::optional(ProbeStore::injected()) : std::nullopt;
    };
    await(vm->deletePing(vm->pings()[0]));
    EXPECT_EQ(vm->errorMessage(), std::optional<QString>("Failed to delete ping: Injected failure"));
    await(vm->clearAllPings());
    // One ping is left, so the count reads in the singular.
    EXPECT_EQ(vm->errorMessage(), std::optional<QString>("Failed to clear pings: Injected failure (1 ping left)"));
    EXPECT_FALSE(vm->isLoading());
    EXPECT_EQ(stored(), QStringList{"p2"});
}

// More of today's pings than one batch may hold (the server takes at most 500 writes in one):
// they go in batches of at most 500. When a later batch fails, what the earlier ones deleted
// stays deleted and the error says how many are left.
TEST_F(PingsViewModelTest, ClearAllGoesInBatchesTheServerTakes)
{
    // Ids are zero-padded to four digits (p0000 to p1200), one second apart from 09:00.
    for (int i = 0; i < 1201; ++i)
        seedPing(QString("p%1").arg(i, 4, 10, QChar('0')), local(10, 9, 0).addSecs(i));
    vm->startListening();
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->todayPings().size() == 1201; }, 15000));
    // The second batch is refused, as by a server that has had enough.
    int commits = 0;
    probe->fail = [&](const QString& op, const QString&) {
        // Only the second commit fails; the first batch of 500 goes through, leaving 1201 - 500 =
        // 701.
        return op == "commit" && ++commits == 2 ? std::optional(ProbeStore::injected()) : std::nullopt;
    };
    await(vm->clearAllPings());
    EXPECT_EQ(vm->errorMessage(), std::optional<QString>("Failed to clear pings: Injected failure (701 pings left)"));
    EXPECT_FALSE(vm->isLoading());
    EXPECT_EQ(stored().size(), 701);
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->todayPings().size() == 701; }, 15000));

    probe->fail = {};
    probe->commits.clear();
    await(vm->clearAllPings());
    EXPECT_EQ(stored().size(), 0);
    // The retry over 701 pings splits into 500 and 201 writes.
    ASSERT_EQ(probe->commits.size(), 2);
    EXPECT_EQ(probe->commits[0].writes().size(), 500);
    EXPECT_EQ(probe->commits[1].writes().size(), 201);
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->todayPings().isEmpty(); }, 15000));
}

TEST_F(PingsViewModelTest, SignedOut)
{
    // A counting probe: zero calls at the end shows that signed-out calls never reach the store.
    ProbeStore counting(store.get());
    PingsViewModel nobody(PingsViewModel::Environment{&counting, signedOut.get(), [this] { return now; }});
    nobody.startListening();
    EXPECT_EQ(nobody.errorMessage(), std::optional<QString>("Not logged in"));
    EXPECT_FALSE(nobody.isLoading());
    Ping p;
    p.id = "p1";
    await(nobody.deletePing(p));
    // Even with an id, the signed-out delete reports "Invalid ping".
    EXPECT_EQ(nobody.errorMessage(), std::optional<QString>("Invalid ping"));
    await(nobody.clearAllPings());
    EXPECT_EQ(nobody.errorMessage(), std::optional<QString>("Not logged in"));
    EXPECT_FALSE(nobody.isLoading());
    EXPECT_EQ(counting.calls, 0);
}

TEST_F(PingsViewModelTest, MakePingDefaults)
{
    const CloudDocumentRef ref = pings().document("x");
    // Fields of the wrong type fall back: a string timestamp gives now, "no" and 1 give false, a
    // numeric sender_name gives "Unknown", and missing text fields give "".
    const Ping p = PingsViewModel::makePing(
        CloudDocumentSnapshot(ref, CloudMap{{"timestamp", "yesterday"}, {"read", "no"}, {"is_urgent", 1}, {"sender_name", 5}}), now);
    EXPECT_EQ(p.id, std::optional<QString>("x"));
    EXPECT_EQ(p.message, "");
    EXPECT_EQ(p.senderId, "");
    EXPECT_EQ(p.senderName, "Unknown");
    EXPECT_EQ(p.timestamp, now);
    EXPECT_FALSE(p.read);
    EXPECT_FALSE(p.isUrgent);
}

} // namespace
