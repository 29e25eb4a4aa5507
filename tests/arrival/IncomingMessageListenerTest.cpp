#include "arrival/IncomingMessageListener.h"
#include "arrival/PingQueueManager.h"
#include "arrival/FocusFakes.h"
#include "lan/LANMessageProtocol.h"
#include "platform/cloud/CloudClock.h"
#include "cloud/ProbeStore.h"
#include "lan/LANKeptFriends.h"
#include "cloud/RoadFixture.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Flash = FlashRequest;

const CloudTimestamp kNow(1'800'000'000'000'000);

class ListenerTest : public RoadFixture {
protected:
    void SetUp() override
    {
        RoadFixture::SetUp();
        store->setSignedInUser({"bob", "bob@example.com"});
        queue = std::make_unique<PingQueueManager>(
            focus.manager.get(), [this](const QString& m, const QString& s, bool u, PingEffect e, std::optional<double> d) {
                queuedFlashes.append({m, s, u, e, d.has_value()});
            });
        env.db = store.get();
        env.currentUserId = [this]() -> std::optional<QString> { return userId; };
        env.dndEnabled = [this] { return prefs->dndEnabled(); };
        env.shouldQueue = [this] { return focus.manager->shouldQueue(); };
        env.enqueue = [this](const QueuedPing& p) { queue->enqueue(p); };
        env.showFlash = [this](const QString& m, const QString& s, bool u, PingEffect e, std::optional<double> d) {
            flashes.append({m, s, u, e, d.has_value()});
        };
        env.localLink = [this] { return &link; };
        env.now = [] { return kNow; };
        env.prepareFlash = [this] { ++preparations; };
        listener = std::make_unique<IncomingMessageListener>(env);
    }
    void TearDown() override { listener.reset(); }

    CloudCollectionRef bobsPings() const
    {
        return CloudStore::collection("users").document("bob").collection("incoming_pings");
    }
    // A ping as the sender writes it, `ageMicros` old.
    CloudMap ping(const QString& message, qint64 ageMicros = 10'000'000)
    {
        return {{"message", message},        {"sender_id", "alice"}, {"sender_name", "Alice"},
                {"timestamp", CloudTimestamp(kNow.microsSinceEpoch() - ageMicros)},
                {"read", false},             {"is_urgent", false},   {"is_silent", false},
                {"effect", "none"}};
    }
    QString add(const CloudMap& data)
    {
        auto r = seeder->addDocument(bobsPings(), data);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->id() : QString();
    }
    bool isRead(const QString& id)
    {
        auto r = seeder->getDocument(bobsPings().document(id));
        return r.ok() && r->exists() && cloudField<bool>(r->data(), "read", false);
    }
    bool allRead(const QStringList& ids)
    {
        for (const QString& id : ids)
            if (!isRead(id))
                return false;
        return true;
    }
    // Starts, waits until every given document is marked read and one more loop turn.
    void startAndDrain(const QStringList& ids)
    {
        listener->startListening();
        ASSERT_TRUE(testutil::waitUntil([&] { return allRead(ids); }));
        testutil::spin(50);
    }
    static LANMessage lanPing(const QString& message, bool urgent, bool silent, PingEffect effect)
    {
        return LANMessage(LANMessage::MessageType::ping, "alice", "Alice",
                          QDateTime::currentDateTimeUtc().addSecs(-120),
                          LANMessage::MessagePayload::pingContent(message, urgent, silent, effect));
    }

    IncomingMessageListener::Environment env;
    FocusFixture focus;
    std::unique_ptr<PingQueueManager> queue;
    std::unique_ptr<IncomingMessageListener> listener;
    std::optional<QString> userId = QStringLiteral("bob");
    QList<Flash> flashes;
    QList<Flash> queuedFlashes;
    int preparations = 0;
};

TEST_F(ListenerTest, StartAndStopLogAndSetTheLocalSlot)
{
    LogLines log;
    listener->startListening();
    listener->startListening();
    EXPECT_EQ(preparations, 1) << "the first flash is prepared once, at the first start";
    EXPECT_TRUE(listener->isListening());
    EXPECT_TRUE(bool(link.receiver));
    listener->stopListening();
    EXPECT_FALSE(listener->isListening());
    EXPECT_FALSE(bool(link.receiver));
    userId.reset();
    listener->startListening();
    EXPECT_FALSE(listener->isListening());
    EXPECT_EQ(log.lines, (QStringList{"IncomingMessageListener: Stopped listening",
                                      "IncomingMessageListener: Started listening for user bob",
                                      "IncomingMessageListener: Stopped listening",
                                      "IncomingMessageListener: Started listening for user bob",
                                      "IncomingMessageListener: Stopped listening",
                                      "IncomingMessageListener: No user logged in"}));
}

// Without an injected clock the age is taken on the cloud's clock: a machine running 31 s
// fast (the server 31 s behind it) still shows a ping the server stamped 5 s ago.
TEST_F(ListenerTest, AgeIsMeasuredOnTheCloudsClock)
{
    struct OffsetGuard {
        ~OffsetGuard() { cloudclock::setOffsetMicros(0); }
    } guard;
    cloudclock::setOffsetMicros(-31'000'000);
    listener.reset();
    IncomingMessageListener::Environment cloudClock = env;
    cloudClock.now = nullptr;
    listener = std::make_unique<IncomingMessageListener>(cloudClock);
    const qint64 serverNow = CloudTimestamp::now().microsSinceEpoch() - 31'000'000;
    CloudMap fresh = ping("fresh on the server");
    fresh.insert("timestamp", CloudTimestamp(serverNow - 5'000'000));
    CloudMap old = ping("old on the server");
    old.insert("timestamp", CloudTimestamp(serverNow - 40'000'000));
    const QStringList ids{add(fresh), add(old)};
    startAndDrain(ids);
    ASSERT_EQ(flashes.size(), 1);
    EXPECT_EQ(flashes[0].message, "fresh on the server");
}

// 30 s exactly is fresh; 1 ms more is only marked read. Future and missing timestamps pass.
TEST_F(ListenerTest, StalenessBoundary)
{
    CloudMap noTime = ping("no time");
    noTime.remove("timestamp");
    const QStringList ids{add(ping("exactly 30", 30'000'000)), add(ping("stale", 30'001'000)),
                          add(ping("future", -60'000'000)), add(noTime), add(ping("just over", 30'000'001))};
    LogLines log;
    startAndDrain(ids);
    QStringList shown;
    for (const Flash& f : flashes)
        shown << f.message;
    EXPECT_EQ(shown.size(), 3);
    for (const char* m : {"exactly 30", "future", "no time"})
        EXPECT_TRUE(shown.contains(m)) << m;
    for (const QString& line : log.lines) {
        EXPECT_FALSE(line.contains("stale")) << line.toStdString();
        EXPECT_FALSE(line.contains("just over")) << line.toStdString();
    }
}

// Every field absent or of another type takes its default; the ping is still shown.
TEST_F(ListenerTest, WrongTypedFieldsTakeTheirDefaults)
{
    struct Case {
        const char* name;
        CloudMap data;
        Flash expected;
        QString line;
    };
    const QString p = "IncomingMessageListener: Received Firebase ping from ";
    const QList<Case> cases = {
        {"all absent", {{"read", false}}, {"Ping!", "Someone", false, PingEffect::none},
         p + "Someone: Ping! (urgent: false, silent: false, effect: none)"},
        {"wrong types",
         {{"read", false}, {"message", 42}, {"sender_name", true}, {"timestamp", "yesterday"},
          {"is_urgent", "true"}, {"is_silent", 1}, {"effect", 3}},
         {"Ping!", "Someone", false, PingEffect::none},
         p + "Someone: Ping! (urgent: false, silent: false, effect: none)"},
        {"unknown effect", {{"read", false}, {"message", "hey"}, {"effect", "sparkles"}, {"is_urgent", true}},
         {"hey", "Someone", true, PingEffect::none}, p + "Someone: hey (urgent: true, silent: false, effect: none)"},
        {"door knock", {{"read", false}, {"message", "knock"}, {"sender_name", "Alice"}, {"effect", "door_knock"}},
         {"knock", "Alice", false, PingEffect::doorKnock},
         p + "Alice: knock (urgent: false, silent: false, effect: doorKnock)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flashes.clear();
        const QString id = add(c.data);
        LogLines log;
        startAndDrain({id});
        listener->stopListening();
        ASSERT_EQ(flashes.size(), 1);
        EXPECT_EQ(flashes[0].message, c.expected.message);
        EXPECT_EQ(flashes[0].senderName, c.expected.senderName);
        EXPECT_EQ(flashes[0].isUrgent, c.expected.isUrgent);
        EXPECT_EQ(flashes[0].effect, c.expected.effect);
        EXPECT_FALSE(flashes[0].hasDuration);
        EXPECT_TRUE(log.lines.contains(c.line)) << log.lines.join("\n").toStdString();
    }
}

// Silent pings and anything under Do Not Disturb are logged, marked read and lost.
TEST_F(ListenerTest, SilentAndDoNotDisturb)
{
    CloudMap silentUrgent = ping("silent");
    silentUrgent["is_silent"] = true;
    silentUrgent["is_urgent"] = true;
    const QString silentId = add(silentUrgent);
    LogLines log;
    startAndDrain({silentId});
    EXPECT_TRUE(flashes.isEmpty());
    EXPECT_TRUE(log.lines.contains(
        "IncomingMessageListener: Received Firebase ping from Alice: silent (urgent: true, silent: true, effect: none)"));

    prefs->setDndEnabled(true);
    const QString dndId = add(ping("during dnd"));
    ASSERT_TRUE(testutil::waitUntil([&] { return isRead(dndId); }));
    link.receiver(lanPing("lan during dnd", false, false, PingEffect::none), "alice");
    testutil::spin(50);
    EXPECT_TRUE(flashes.isEmpty());
    EXPECT_EQ(queue->queueCount(), 0);
}

// While the assertions file names Do Not Disturb pings are queued without their effect,
// and shown as one flash when the file goes away.
TEST_F(ListenerTest, QueuedUnderFocusAndFlushedWhenItEnds)
{
    focus.stage(assertionsNaming({"com.apple.donotdisturb.mode.default"}));
    focus.manager->checkProtection();
    ASSERT_TRUE(focus.manager->shouldQueue());

    CloudMap fireworks = ping("boom");
    fireworks["effect"] = "fireworks";
    fireworks["is_urgent"] = true;
    const QString id = add(fireworks);
    startAndDrain({id});
    link.receiver(lanPing("over lan", false, false, PingEffect::snow), "alice");
    ASSERT_TRUE(testutil::waitUntil([&] { return queue->queueCount() == 2; }));
    EXPECT_TRUE(flashes.isEmpty());
    EXPECT_EQ(queue->queuedPings()[0].source, QueuedPing::PingSource::firebase);
    EXPECT_EQ(queue->queuedPings()[0].senderId, "alice");
    EXPECT_TRUE(queue->queuedPings()[0].isUrgent);
    EXPECT_EQ(queue->queuedPings()[1].source, QueuedPing::PingSource::lan);

    focus.unstage();
    focus.manager->checkProtection();
    ASSERT_TRUE(testutil::waitUntil([&] { return !queuedFlashes.isEmpty(); }));
    EXPECT_EQ(queuedFlashes[0].message, "2 pings while you were away");
    EXPECT_EQ(queuedFlashes[0].senderName, "Alice");
    EXPECT_TRUE(queuedFlashes[0].isUrgent);
    EXPECT_EQ(queuedFlashes[0].effect, PingEffect::none);
}

TEST_F(ListenerTest, OneQueuedPingFlushesAsItself)
{
    focus.stage(assertionsNaming({"com.apple.donotdisturb.mode.default"}));
    focus.manager->checkProtection();
    const QString id = add(ping("only one"));
    startAndDrain({id});
    focus.unstage();
    focus.manager->checkProtection();
    ASSERT_TRUE(testutil::waitUntil([&] { return !queuedFlashes.isEmpty(); }));
    EXPECT_EQ(queuedFlashes[0].message, "only one");
    EXPECT_EQ(queuedFlashes[0].senderName, "Alice");
}

TEST_F(ListenerTest, LocalPingsHaveNoAgeLimitAndOtherPayloadsAreIgnored)
{
    listener->startListening();
    LogLines log;
    link.receiver(LANMessage(LANMessage::MessageType::presence, "alice", "Alice", QDateTime::currentDateTimeUtc(),
                             LANMessage::MessagePayload::presenceContent("online")),
                  "alice");
    link.receiver(lanPing("old but shown", true, false, PingEffect::love), "alice");
    EXPECT_TRUE(flashes.isEmpty()); // requested on a later turn of the loop
    ASSERT_TRUE(testutil::waitUntil([&] { return !flashes.isEmpty(); }));
    EXPECT_EQ(log.lines, QStringList{"IncomingMessageListener: Received LAN ping from Alice: old but shown "
                                     "(urgent: true, silent: false, effect: love)"});
    EXPECT_EQ(flashes[0].message, "old but shown");
    EXPECT_TRUE(flashes[0].isUrgent);
    EXPECT_EQ(flashes[0].effect, PingEffect::love);
}

// A friend's frame names whoever it likes; the flash shows the name the friend's own users
// document holds. Someone without a readable users document keeps the frame's name.
TEST_F(ListenerTest, LocalPingShowsTheFriendsOwnNameNotTheFramesName)
{
    listener->startListening();
    LogLines log;
    const auto posing = [](const QString& sender, const QString& claimedName, const QString& text) {
        return LANMessage(LANMessage::MessageType::ping, sender, claimedName, QDateTime::currentDateTimeUtc(),
                          LANMessage::MessagePayload::pingContent(text, false, false, PingEffect::none));
    };
    link.receiver(posing("alice", "Carol", "first"), "alice");
    ASSERT_TRUE(testutil::waitUntil([&] { return flashes.size() == 1; }));
    EXPECT_EQ(flashes[0].senderName, "Alice");
    // Known now: shown at once under the same name, whatever the frame claims.
    link.receiver(posing("alice", "Bob", "second"), "alice");
    ASSERT_TRUE(testutil::waitUntil([&] { return flashes.size() == 2; }));
    EXPECT_EQ(flashes[1].senderName, "Alice");
    link.receiver(posing("dave", "Dave", "not listed"), "dave");
    ASSERT_TRUE(testutil::waitUntil([&] { return flashes.size() == 3; }));
    EXPECT_EQ(flashes[2].senderName, "Dave");
    EXPECT_TRUE(log.lines.contains("IncomingMessageListener: Received LAN ping from Alice: second "
                                   "(urgent: false, silent: false, effect: none)"));
}

// The first snapshot reports every unread ping, in the snapshot's order (by id); read
// ones are not reported.
TEST_F(ListenerTest, UnreadPingsAtStartInSnapshotOrder)
{
    QMap<QString, QString> byId;
    for (const char* m : {"one", "two", "three", "four"})
        byId[add(ping(m))] = m;
    CloudMap done = ping("already read");
    done["read"] = true;
    add(done);
    startAndDrain(byId.keys());
    QStringList shown;
    for (const Flash& f : flashes)
        shown << f.message;
    EXPECT_EQ(shown, QStringList(byId.values()));
}

TEST_F(ListenerTest, SnapshotErrorAndFailedMarkAreLogged)
{
    {
        store->clearSignedInUser(); // the query is refused
        LogLines log;
        listener->startListening();
        ASSERT_TRUE(testutil::waitUntil([&] {
            return log.lines.size() > 2 && log.lines[2].startsWith("IncomingMessageListener Firebase error: ");
        }));
        listener->stopListening();
    }
    {
        store->setSignedInUser({"bob", "bob@example.com"});
        listener->startListening();
        testutil::spin(100);
        store->clearSignedInUser();
        LogLines log;
        CloudDocumentSnapshot doc(bobsPings().document("abc"), ping("x"));
        listener->handlePingDocument(doc);
        ASSERT_TRUE(testutil::waitUntil([&] {
            for (const QString& l : log.lines)
                if (l.startsWith("Error marking message as read: "))
                    return true;
            return false;
        }));
    }
}

} // namespace

// A ping that came by the local link and again through the cloud (the sender could not
// tell the link had carried it) carries one id on both roads and is shown once, in either
// order and also while the local copy still waits for the sender's name; the cloud copy is
// marked read all the same. Another sender's ping with the same id, and pings without an id
// (older senders), are shown each time.
TEST_F(ListenerTest, APingThatCameByBothRoadsIsShownOnce)
{
    const auto withId = [](CloudMap data, const QString& pingId, const QString& sender = "alice") {
        data.insert("ping_id", pingId);
        data.insert("sender_id", sender);
        return data;
    };
    const auto lanWithId = [](const QString& text, const QString& pingId, const QString& sender = "alice") {
        return LANMessage(LANMessage::MessageType::ping, sender, sender, QDateTime::currentDateTimeUtc(),
                          LANMessage::MessagePayload::pingContent(text, false, false, PingEffect::none, pingId));
    };
    const auto shown = [&] {
        QStringList texts;
        for (const Flash& f : flashes)
            texts << f.message;
        return texts;
    };
    listener->startListening();
    LogLines log;

    // Local first (the sender's name is read before it shows), then the cloud copy.
    link.receiver(lanWithId("local then cloud", "id-1"), "alice");
    QStringList ids{add(withId(ping("local then cloud"), "id-1"))};
    ASSERT_TRUE(testutil::waitUntil([&] { return allRead(ids) && flashes.size() == 1; }));
    EXPECT_TRUE(log.lines.contains(
        "IncomingMessageListener: Ping id-1 from alice already received, not shown again (Firebase)"));

    // Cloud first.
    ids << add(withId(ping("cloud then local"), "id-2"));
    ASSERT_TRUE(testutil::waitUntil([&] { return allRead(ids) && flashes.size() == 2; }));
    link.receiver(lanWithId("cloud then local", "id-2"), "alice");
    EXPECT_TRUE(log.lines.contains(
        "IncomingMessageListener: Ping id-2 from alice already received, not shown again (LAN)"));

    // The same id from someone else is their own ping; without an id nothing is known.
    link.receiver(lanWithId("dave's id-1", "id-1", "dave"), "dave");
    link.receiver(lanPing("no id", false, false, PingEffect::none), "alice");
    ids << add(ping("no id"));
    ASSERT_TRUE(testutil::waitUntil([&] { return allRead(ids) && flashes.size() == 5; }));
    testutil::spin(100);
    QStringList expected{"local then cloud", "cloud then local", "dave's id-1", "no id", "no id"};
    QStringList got = shown();
    std::sort(expected.begin() + 2, expected.end());
    std::sort(got.begin() + 2, got.end());
    EXPECT_EQ(got, expected);
}

// An urgent and silent ping, as any sender may write it (no composer sends one): both flags
// are kept as read and logged, and nothing is shown or queued, from a document (marked read)
// and from a local frame alike.
TEST_F(ListenerTest, UrgentAndSilentByDocumentAndByFrameIsLoggedWithBothFlagsAndNotShown)
{
    CloudMap both = ping("both by document");
    both["is_urgent"] = true;
    both["is_silent"] = true;
    both["effect"] = "door_knock";
    const QByteArray frameJson = R"({"type":"ping","senderId":"alice","senderName":"Alice",)"
                                 R"("timestamp":"2024-05-01T09:30:00Z","payload":{"type":"ping",)"
                                 R"("message":"both by frame","isUrgent":true,"isSilent":true,"effect":"door_knock"}})";
    const LANProtocolResult<QByteArray> frame = LANMessageProtocol::frame(frameJson);
    ASSERT_TRUE(frame.ok());
    LANReceiveBuffer buffer;
    buffer.append(*frame);
    const LANProtocolResult<QList<LANMessage>> messages = buffer.extractMessages();
    ASSERT_TRUE(messages.ok());
    ASSERT_EQ(messages->size(), 1);

    for (const bool underFocus : {false, true}) {
        SCOPED_TRACE(underFocus ? "under focus protection" : "free");
        if (underFocus) {
            focus.stage(assertionsNaming({"com.apple.donotdisturb.mode.default"}));
            focus.manager->checkProtection();
            ASSERT_TRUE(focus.manager->shouldQueue());
        }
        LogLines log;
        const QString id = add(both);
        startAndDrain({id});
        link.receiver(messages->first(), "alice");
        ASSERT_TRUE(testutil::waitUntil([&] { return log.lines.size() >= 4; })) << log.lines.join("\n").toStdString();
        testutil::spin(50);
        EXPECT_TRUE(log.lines.contains("IncomingMessageListener: Received Firebase ping from Alice: both by document "
                                       "(urgent: true, silent: true, effect: doorKnock)"))
            << log.lines.join("\n").toStdString();
        EXPECT_TRUE(log.lines.contains("IncomingMessageListener: Received LAN ping from Alice: both by frame "
                                       "(urgent: true, silent: true, effect: doorKnock)"))
            << log.lines.join("\n").toStdString();
        EXPECT_TRUE(isRead(id));
        EXPECT_TRUE(flashes.isEmpty());
        EXPECT_EQ(queue->queueCount(), 0);
    }
}

// A friend's flood costs the receiver one read of the sender's name, however many pings come;
// while the cloud gives no answer, at most one read per sender is in flight, and the pings
// waiting for a first name go under the frame's name once the wait is over.
TEST_F(ListenerTest, AFloodCostsOneNameReadPerSenderAndOneInFlight)
{
    ProbeStore probe(store.get());
    IncomingMessageListener::Environment counted = env;
    counted.db = &probe;
    IncomingMessageListener flooded(counted);
    LogLines quiet;
    flooded.startListening();
    const auto silentFrom = [](const QString& sender, int n) {
        return LANMessage(LANMessage::MessageType::ping, sender, "Frame " + sender, QDateTime::currentDateTimeUtc(),
                          LANMessage::MessagePayload::pingContent("flood", false, true, PingEffect::none,
                                                                  QString("%1-%2").arg(sender).arg(n)));
    };
    const auto readsOf = [&](const QString& uid) { return probe.log.count("get users/" + uid); };
    for (int i = 0; i < 20'000; ++i) {
        link.receiver(silentFrom("alice", i), "alice");
        if (i % 1000 == 0)
            testutil::spin(1);
    }
    testutil::spin(200);
    EXPECT_EQ(readsOf("alice"), 1);

    // The cloud gives no answer for carol's document: one read waits, the others never start.
    probe.hold = [](const QString& path) { return path == "users/carol"; };
    const auto pingFrom = [](const QString& sender, int n) {
        return LANMessage(LANMessage::MessageType::ping, sender, "Frame Carol", QDateTime::currentDateTimeUtc(),
                          LANMessage::MessagePayload::pingContent(QString("c%1").arg(n), false, false,
                                                                  PingEffect::none, QString("c-%1").arg(n)));
    };
    for (int i = 0; i < 1000; ++i)
        link.receiver(pingFrom("carol", i), "carol");
    ASSERT_TRUE(testutil::waitUntil([&] { return flashes.size() == 1000; }, IncomingMessageListener::kNameWaitMs + 3000));
    EXPECT_EQ(readsOf("carol"), 1);
    for (const Flash& f : flashes)
        ASSERT_EQ(f.senderName, "Frame Carol") << "carol is not known at all: the frame's name";
    probe.hold = {};
    testutil::spin(100);
    EXPECT_EQ(readsOf("carol"), 1);
}

// Each received line keeps the ping's first 200 characters, then "…" and the length: a ping
// of 1,000,000 characters costs the log what a short one does, by either road.
TEST_F(ListenerTest, ReceivedLinesAreBoundedByEitherRoad)
{
    const QString huge(1'000'000, QChar('x'));
    listener->startListening();
    LogLines log;
    link.receiver(LANMessage(LANMessage::MessageType::ping, "alice", "Alice", QDateTime::currentDateTimeUtc(),
                             LANMessage::MessagePayload::pingContent(huge, false, true, PingEffect::none)),
                  "alice");
    const QString id = add(ping(huge));
    ASSERT_TRUE(testutil::waitUntil([&] { return isRead(id) && log.lines.size() >= 2; }));
    const QString bounded = QString(200, QChar('x')) + QString::fromUtf8("\u2026 (1000000 characters)")
        + " (urgent: false, silent: ";
    QStringList received;
    for (const QString& l : log.lines)
        if (l.startsWith("IncomingMessageListener: Received "))
            received << l;
    ASSERT_EQ(received.size(), 2) << log.lines.join("\n").left(2000).toStdString();
    for (const QString& l : received) {
        EXPECT_LE(l.size(), 400);
        EXPECT_TRUE(l.contains(bounded)) << l.toStdString();
    }
    EXPECT_TRUE(received.contains("IncomingMessageListener: Received LAN ping from Alice: " + bounded
                                  + "true, effect: none)"));
}

// One friend's flood of silent pings does not push out another friend's remembered ids: her
// ping that came by both roads is still shown once.
TEST_F(ListenerTest, AnotherFriendsFloodDoesNotMakeAPingShowTwice)
{
    listener->startListening();
    link.receiver(LANMessage(LANMessage::MessageType::ping, "alice", "Alice", QDateTime::currentDateTimeUtc(),
                             LANMessage::MessagePayload::pingContent("both roads", false, false, PingEffect::none,
                                                                     "alice-1")),
                  "alice");
    ASSERT_TRUE(testutil::waitUntil([&] { return flashes.size() == 1; }));
    for (int i = 0; i < 600; ++i)
        link.receiver(LANMessage(LANMessage::MessageType::ping, "carol", "Carol", QDateTime::currentDateTimeUtc(),
                                 LANMessage::MessagePayload::pingContent("flood", false, true, PingEffect::none,
                                                                         QString("carol-%1").arg(i))),
                      "carol");
    CloudMap copy = ping("both roads");
    copy.insert("ping_id", "alice-1");
    const QString id = add(copy);
    ASSERT_TRUE(testutil::waitUntil([&] { return isRead(id); }));
    testutil::spin(100);
    EXPECT_EQ(flashes.size(), 1);
}

// The stale pings found at a start are marked read together, in batches of at most 500.
TEST_F(ListenerTest, StalePingsAreMarkedReadInBatches)
{
    ProbeStore probe(store.get());
    IncomingMessageListener::Environment counted = env;
    counted.db = &probe;
    IncomingMessageListener marking(counted);
    QStringList ids;
    for (int i = 0; i < 1001; ++i)
        ids << add(ping(QString("old %1").arg(i), 60'000'000));
    marking.startListening();
    ASSERT_TRUE(testutil::waitUntil([&] { return allRead(ids); }, 20000));
    EXPECT_TRUE(flashes.isEmpty());
    ASSERT_EQ(probe.commits.size(), 3);
    for (const CloudWriteBatch& b : probe.commits)
        EXPECT_LE(b.writes().size(), IncomingMessageListener::kMarkBatch);
    EXPECT_EQ(probe.log.count("update " + bobsPings().path() + "/" + ids.first()), 0) << "no update one by one";
}

// The name shown is the friend's own also while the cloud is unreachable, after a restart
// too: the name last read is kept in the profile, and a read that answers refreshes it.
TEST_F(ListenerTest, TheNameStaysTheFriendsWithTheCloudUnreachable)
{
    LANKeptFriends kept(root.path() + "/profile");
    kept.setOwner("bob");
    kept.setFriends({"alice"});
    kept.setName("alice", "Alice");
    ProbeStore probe(store.get());
    bool unreachable = true;
    probe.hold = [&](const QString& path) { return unreachable && path == "users/alice"; };
    IncomingMessageListener::Environment withKept = env;
    withKept.db = &probe;
    withKept.kept = &kept;
    IncomingMessageListener restarted(withKept);
    restarted.startListening();
    const auto posing = [](const QString& text) {
        return LANMessage(LANMessage::MessageType::ping, "alice", "Carol Smith", QDateTime::currentDateTimeUtc(),
                          LANMessage::MessagePayload::pingContent(text, false, false, PingEffect::none));
    };
    link.receiver(posing("first"), "alice");
    link.receiver(posing("second"), "alice");
    ASSERT_TRUE(testutil::waitUntil([&] { return flashes.size() == 2; }, IncomingMessageListener::kNameWaitMs + 2000));
    EXPECT_EQ(flashes[0].senderName, "Alice");
    EXPECT_EQ(flashes[1].senderName, "Alice");

    // The cloud answers again: what it holds is kept for the next outage.
    ASSERT_TRUE(seeder->setData(CloudStore::collection("users").document("alice"), {{"name", "Alice B."}}, true).ok());
    unreachable = false;
    ASSERT_TRUE(testutil::waitUntil([&] { return kept.name("alice") == "Alice B."; }));
    LANKeptFriends again(root.path() + "/profile");
    again.setOwner("bob");
    EXPECT_EQ(again.name("alice"), "Alice B.");
}
