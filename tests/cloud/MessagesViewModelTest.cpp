/*
 * Tests MessagesViewModel as it delivers pings to Bob either over the local link (a FakeLocalLink)
 * or as a ping document in the cloud store, using RoadFixture. SetUp signs in alice and builds the
 * view model from an Environment of store, prefs, toasts and link. The send helper mimics the
 * caller: it sets isSending and clears lastDeliveryMethod, then blocks on sendMessage. Tests vary
 * prefs (LAN switch, raw priority), the link (connected peers, send result, local identity) and
 * the sign-in state. They check log lines, lastDeliveryMethod, link.sent, Bob's ping documents and
 * the current toast. The last tests destroy the view model mid-send to check that the coroutine
 * still finishes.
 */
#include "cloud/MessagesViewModel.h"
#include "cloud/RoadFixture.h"
#include "services/ToastManager.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QUuid>

namespace {

// A sendFailed error that the view model logs as "LAN send error: Send failed: Broken pipe".
LANSendResult brokenPipe()
{
    return {LANConnectionError(LANConnectionError::Code::sendFailed, "Broken pipe"), std::nullopt};
}

class MessagesViewModelTest : public RoadFixture {
protected:
    void SetUp() override
    {
        RoadFixture::SetUp();
        // Alice is signed in for every test; CloudFailuresFailTheSend clears this so the store
        // refuses her.
        store->setSignedInUser({"alice", "alice@example.com"});
        toasts = std::make_unique<ToastManager>();
        vm = std::make_unique<MessagesViewModel>(
            MessagesViewModel::Environment{store.get(), prefs.get(), toasts.get(), &link});
    }

    // The flags are preset, so each test can check that sendMessage itself clears isSending and
    // records the method; the sender id is always "alice".
    void send(const QString& message, bool urgent = false, bool silent = false, PingEffect effect = PingEffect::none)
    {
        vm->setIsSending(true);
        vm->setLastDeliveryMethod(std::nullopt);
        QCoro::waitFor(vm->sendMessage(bob(), message, urgent, silent, effect, "alice"));
    }

    std::unique_ptr<ToastManager> toasts;
    std::unique_ptr<MessagesViewModel> vm;
};

TEST_F(MessagesViewModelTest, OffersTheSevenQuickMessagesInOrder)
{
    const QStringList texts{"Turn around!", "Come to my desk", "Need you urgently!", "Quick sync?",
                            "Check your messages", "Meeting starting!", "Let's grab coffee"};
    ASSERT_EQ(vm->predefinedMessages().size(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        // Ids are 1-based strings while sortOrder is 0-based: "Quick sync?" has id "4" and
        // sortOrder 3.
        EXPECT_EQ(vm->predefinedMessages()[i].id, QString::number(i + 1));
        EXPECT_EQ(vm->predefinedMessages()[i].text, texts[i]);
        EXPECT_EQ(vm->predefinedMessages()[i].sortOrder, i);
    }
    // The fresh view model is idle and has no delivery method yet.
    EXPECT_FALSE(vm->isLoading());
    EXPECT_FALSE(vm->isSending());
    EXPECT_FALSE(vm->lastDeliveryMethod());
}

// The channel table: switch, priority and connection decide; a failed local send falls back.
TEST_F(MessagesViewModelTest, ChannelTable)
{
    struct Case {
        const char* name;
        bool lanEnabled;
        QString priority;
        bool connected;
        bool localFails;
        MessageDeliveryMethod expected;
        bool localTried;
        QStringList lines; // the log lines of the send, in order (prefixes)
    };
    const QString lanSent = "Message sent via LAN to Bob: hi (urgent: false, silent: false, effect: none)";
    const QString cloudSent = "Message sent via Firebase to Bob: hi (urgent: false, silent: false, effect: none)";
    const QString fallback = "LAN send failed, falling back to Firebase";
    const QString sendError = "LAN send error: Send failed: Broken pipe";
    // From the table, LAN is tried only with the switch on, a priority other than "firebase" and
    // Bob connected. "FIREBASE" counts as unknown, so the LAN is tried first. Under "ask", a
    // failed local send goes to the cloud without the fallback line.
    const QList<Case> cases = {
        {"switch off, connected", false, "lan_first", true, false, MessageDeliveryMethod::firebase, false, {cloudSent}},
        {"firebase priority, connected", true, "firebase", true, false, MessageDeliveryMethod::firebase, false, {cloudSent}},
        {"lan_first, connected", true, "lan_first", true, false, MessageDeliveryMethod::lan, true, {lanSent}},
        {"ask, connected", true, "ask", true, false, MessageDeliveryMethod::lan, true, {lanSent}},
        {"unknown priority, connected", true, "carrier-pigeon", true, false, MessageDeliveryMethod::lan, true, {lanSent}},
        {"lan_first, not connected", true, "lan_first", false, false, MessageDeliveryMethod::firebase, false, {cloudSent}},
        {"lan_first, local fails", true, "lan_first", true, true, MessageDeliveryMethod::firebase, true,
         {sendError, fallback, cloudSent}},
        {"unknown priority, local fails", true, "FIREBASE", true, true, MessageDeliveryMethod::firebase, true,
         {sendError, fallback, cloudSent}},
        {"ask, local fails", true, "ask", true, true, MessageDeliveryMethod::firebase, true, {sendError, cloudSent}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefs->setLanEnabled(c.lanEnabled);
        prefs->setLanPriorityRawValue(c.priority);
        // Bob counts as reachable locally only when he is in the link's connected list.
        link.connected = c.connected ? QStringList{"bob"} : QStringList{};
        link.sendResult = c.localFails ? brokenPipe() : LANSendResult{};
        link.sent.clear();
        // Pings pile up across cases, so the check uses the count before this send.
        const qsizetype pingsBefore = pingsOf("bob").size();

        LogLines log;
        send("hi");
        EXPECT_EQ(log.lines, c.lines);
        EXPECT_EQ(vm->lastDeliveryMethod(), c.expected);
        EXPECT_FALSE(vm->isSending());
        EXPECT_EQ(link.sent.isEmpty(), !c.localTried);
        // A cloud document is written only when the cloud delivered; a successful local send
        // writes none.
        EXPECT_EQ(pingsOf("bob").size() - pingsBefore, c.expected == MessageDeliveryMethod::firebase ? 1 : 0);
        // The same success toast follows either route, including a fallback.
        ASSERT_TRUE(toasts->currentToast());
        EXPECT_EQ(toasts->currentToast()->message, "Pinged!");
        EXPECT_EQ(toasts->currentToast()->icon, "checkmark.circle.fill");
    }
}

TEST_F(MessagesViewModelTest, LocalMessageCarriesTheSenderAndThePing)
{
    prefs->setLanEnabled(true);
    link.connected = {"bob"};
    LogLines log;
    send("door", true, false, PingEffect::doorKnock);
    ASSERT_EQ(link.sent.size(), 1);
    const LANMessage& m = link.sent[0].first;
    EXPECT_EQ(link.sent[0].second, "bob");
    EXPECT_EQ(m.type, LANMessage::MessageType::ping);
    EXPECT_EQ(m.senderId, "alice");
    EXPECT_EQ(m.senderName, "Alice");
    // The timestamp must be within a minute of now.
    EXPECT_LE(qAbs(m.timestamp.msecsTo(QDateTime::currentDateTimeUtc())), 60000);
    const auto* ping = m.payload.asPingContent();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->message, "door");
    EXPECT_TRUE(ping->isUrgent);
    EXPECT_FALSE(ping->isSilent);
    EXPECT_EQ(ping->effect, PingEffect::doorKnock);
    // The log names the effect doorKnock, while the cloud document stores it as door_knock.
    EXPECT_EQ(log.lines, QStringList{"Message sent via LAN to Bob: door (urgent: true, silent: false, effect: doorKnock)"});
}

// Without a current user on the connection manager the local send fails before sending.
TEST_F(MessagesViewModelTest, MissingLocalIdentityFallsBackToTheCloud)
{
    prefs->setLanEnabled(true);
    link.connected = {"bob"};
    // Pass 0 leaves the user id unset and pass 1 the user name; either one alone stops the local
    // send before anything is sent.
    for (int missing = 0; missing < 2; ++missing) {
        link.userId = missing == 0 ? std::nullopt : std::optional<QString>("alice");
        link.userName = missing == 1 ? std::nullopt : std::optional<QString>("Alice");
        link.sent.clear();
        LogLines log;
        send("hi");
        EXPECT_TRUE(link.sent.isEmpty());
        ASSERT_EQ(log.lines.size(), 3);
        EXPECT_EQ(log.lines[0], "LAN send error: Not connected to peer");
        EXPECT_EQ(log.lines[1], "LAN send failed, falling back to Firebase");
        EXPECT_TRUE(log.lines[2].startsWith("Message sent via Firebase to Bob"));
        EXPECT_EQ(vm->lastDeliveryMethod(), MessageDeliveryMethod::firebase);
    }
}

// The eight fields every ping document holds, and the ping's id.
TEST_F(MessagesViewModelTest, CloudDocumentHasTheEightFieldsAndTheId)
{
    LogLines log;
    const CloudTimestamp before = CloudTimestamp::now();
    send("knock knock", true, true, PingEffect::doorKnock);
    const auto pings = pingsOf("bob");
    ASSERT_EQ(pings.size(), 1);
    const CloudMap& d = pings[0].data();
    // Nine keys: the eight ping fields plus ping_id.
    EXPECT_EQ(d.keys(), (QStringList{"effect", "is_silent", "is_urgent", "message", "ping_id", "read", "sender_id",
                                     "sender_name", "timestamp"}));
    // The ping id must parse as a UUID.
    EXPECT_FALSE(QUuid::fromString(d["ping_id"].toText()).isNull()) << d["ping_id"].toText().toStdString();
    EXPECT_EQ(d["message"], CloudValue("knock knock"));
    EXPECT_EQ(d["sender_id"], CloudValue("alice"));
    EXPECT_EQ(d["sender_name"], CloudValue("Alice"));
    EXPECT_EQ(d["read"], CloudValue(false));
    EXPECT_EQ(d["is_urgent"], CloudValue(true));
    EXPECT_EQ(d["is_silent"], CloudValue(true));
    EXPECT_EQ(d["effect"], CloudValue("door_knock"));
    ASSERT_TRUE(d["timestamp"].isTimestamp()); // the store's own clock
    // Allows five seconds of skew between the store's clock and the test's.
    EXPECT_GE(d["timestamp"].toTimestamp(), CloudTimestamp(before.microsSinceEpoch() - 5'000'000));
    EXPECT_EQ(log.lines,
              QStringList{"Message sent via Firebase to Bob: knock knock (urgent: true, silent: true, effect: doorKnock)"});
}

// A ping that fails over the local link goes through the cloud under the id it had there
// (the friend may have read it already); each new ping has an id of its own.
TEST_F(MessagesViewModelTest, APingKeepsItsIdOnBothRoads)
{
    prefs->setLanEnabled(true);
    link.connected = {"bob"};
    // Every local send fails, so both pings fall back to the cloud.
    link.sendResult = {LANConnectionError(LANConnectionError::Code::sendFailed, "the friend did not acknowledge it"),
                       std::nullopt};
    send("one");
    send("two");
    ASSERT_EQ(link.sent.size(), 2);
    QMap<QString, QString> cloudIds; // message -> id
    for (const CloudDocumentSnapshot& p : pingsOf("bob"))
        cloudIds.insert(p.data()["message"].toText(), p.data()["ping_id"].toText());
    ASSERT_EQ(cloudIds.size(), 2);
    const QString first = link.sent[0].first.payload.asPingContent()->pingId;
    const QString second = link.sent[1].first.payload.asPingContent()->pingId;
    // 36 characters is the textual UUID form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(first.size(), 36);
    EXPECT_EQ(cloudIds["one"], first);
    EXPECT_EQ(cloudIds["two"], second);
    EXPECT_NE(first, second);
}

TEST_F(MessagesViewModelTest, SenderWithoutATextNameIsSomeone)
{
    const CloudDocumentRef alice = CloudStore::collection("users").document("alice");
    // None of the three gives a text name, so each must produce "Someone".
    const QList<std::pair<const char*, std::optional<CloudMap>>> senders = {
        {"no document", std::nullopt},
        {"no name", CloudMap{{"email", "alice@example.com"}}},
        {"number as name", CloudMap{{"name", 7}}},
    };
    for (const auto& [what, doc] : senders) {
        SCOPED_TRACE(what);
        if (doc)
            ASSERT_TRUE(seeder->setData(alice, *doc).ok());
        else
            ASSERT_TRUE(seeder->deleteDocument(alice).ok());
        // Bob's pings are cleared so that each pass finds exactly the one it sent.
        for (const auto& p : pingsOf("bob"))
            ASSERT_TRUE(seeder->deleteDocument(p.reference()).ok());
        send("hi");
        const auto pings = pingsOf("bob");
        ASSERT_EQ(pings.size(), 1);
        EXPECT_EQ(pings[0].data()["sender_name"], CloudValue("Someone"));
    }
}

// A read or add the store refuses: nothing written, failure toast, no delivery method.
TEST_F(MessagesViewModelTest, CloudFailuresFailTheSend)
{
    {
        // Signed out, the cloud send fails with a "Firebase send error: " line and then a failure
        // line.
        store->clearSignedInUser();
        LogLines log;
        send("hi");
        ASSERT_EQ(log.lines.size(), 2);
        EXPECT_TRUE(log.lines[0].startsWith("Firebase send error: "));
        EXPECT_EQ(log.lines[1], "Failed to send message to Bob");
        EXPECT_TRUE(pingsOf("bob").isEmpty());
    }
    {
        // Signed in, but not a friend of the receiver: the add is refused.
        store->setSignedInUser({"alice", "alice@example.com"});
        // Without Bob's friend entry for Alice, the store refuses the add.
        ASSERT_TRUE(seeder->deleteDocument(CloudStore::document("users/bob/friends/alice")).ok());
        LogLines log;
        send("hi");
        ASSERT_EQ(log.lines.size(), 2);
        EXPECT_TRUE(log.lines[0].startsWith("Firebase send error: "));
        EXPECT_EQ(log.lines[1], "Failed to send message to Bob");
        EXPECT_TRUE(pingsOf("bob").isEmpty());
    }
    // After both failures no delivery method is recorded, and the failure toast is current.
    EXPECT_FALSE(vm->lastDeliveryMethod());
    EXPECT_FALSE(vm->isSending());
    ASSERT_TRUE(toasts->currentToast());
    EXPECT_EQ(toasts->currentToast()->message, "Failed to send");
    EXPECT_EQ(toasts->currentToast()->icon, "exclamationmark.triangle.fill");
}

// The owner may go while a send is under way: the ping still goes, nothing crashes.
TEST_F(MessagesViewModelTest, SendOutlivesItsViewModel)
{
    vm->setIsSending(true);
    // The task is started but not awaited before the view model is destroyed, so its completion
    // must not need the view model.
    auto sending = vm->sendMessage(bob(), "bye", false, false, PingEffect::none, "alice");
    vm.reset();
    QCoro::waitFor(std::move(sending));
    const auto pings = pingsOf("bob");
    ASSERT_EQ(pings.size(), 1);
    EXPECT_EQ(pings[0].data()["message"], CloudValue("bye"));
}

// A local send that fails after the panel (and its view model) has gone still falls back to
// the cloud and reports its outcome: the ping is not lost.
TEST_F(MessagesViewModelTest, LocalFailureAfterTheViewModelWentStillFallsBack)
{
    // Records the message, waits 30 ms, then fails, so the view model is gone before the failure
    // arrives.
    struct SlowFailingLink : FakeLocalLink {
        QCoro::Task<LANSendResult> send(LANMessage message, QString peerId) override
        {
            sent.append({message, peerId});
            auto waiting = QCoro::sleepFor(std::chrono::milliseconds(30));
            co_await std::move(waiting);
            co_return LANSendResult{LANConnectionError(LANConnectionError::Code::sendFailed, "connection reset"),
                                    std::nullopt};
        }
    } slow;
    slow.connected = {"bob"};
    vm = std::make_unique<MessagesViewModel>(MessagesViewModel::Environment{store.get(), prefs.get(), toasts.get(), &slow});
    LogLines log;
    vm->setIsSending(true);
    auto sending = vm->sendMessage(bob(), "still here?", true, false, PingEffect::rain, "alice");
    // The existing comment's reason aside, the reset happens while the 30 ms wait is pending.
    vm.reset(); // the floating panel closed while the local send was under way
    QCoro::waitFor(std::move(sending));
    ASSERT_EQ(slow.sent.size(), 1);
    const auto pings = pingsOf("bob");
    ASSERT_EQ(pings.size(), 1);
    EXPECT_EQ(pings[0].data()["message"], CloudValue("still here?"));
    // The fallback reuses the pingId of the local attempt.
    EXPECT_EQ(pings[0].data()["ping_id"], CloudValue(slow.sent[0].first.payload.asPingContent()->pingId));
    EXPECT_EQ(pings[0].data()["effect"], CloudValue("rain"));
    EXPECT_EQ(log.lines, (QStringList{"LAN send error: Send failed: connection reset",
                                      "LAN send failed, falling back to Firebase",
                                      "Message sent via Firebase to Bob: still here? (urgent: true, silent: false, effect: rain)"}));
    ASSERT_TRUE(toasts->currentToast());
    EXPECT_EQ(toasts->currentToast()->message, "Pinged!");
}

// A local send that succeeds after the view model went is not sent a second time.
TEST_F(MessagesViewModelTest, LocalSuccessAfterTheViewModelWentIsNotRepeated)
{
    // Same as the failing link, but the delayed result is a success.
    struct SlowLink : FakeLocalLink {
        QCoro::Task<LANSendResult> send(LANMessage message, QString peerId) override
        {
            sent.append({message, peerId});
            auto waiting = QCoro::sleepFor(std::chrono::milliseconds(30));
            co_await std::move(waiting);
            co_return LANSendResult{};
        }
    } slow;
    slow.connected = {"bob"};
    vm = std::make_unique<MessagesViewModel>(MessagesViewModel::Environment{store.get(), prefs.get(), toasts.get(), &slow});
    auto sending = vm->sendMessage(bob(), "hi", false, false, PingEffect::none, "alice");
    vm.reset();
    QCoro::waitFor(std::move(sending));
    EXPECT_EQ(slow.sent.size(), 1);
    // No cloud ping is written, because the local send succeeded.
    EXPECT_TRUE(pingsOf("bob").isEmpty());
    ASSERT_TRUE(toasts->currentToast());
    EXPECT_EQ(toasts->currentToast()->message, "Pinged!");
}

// The toasts stay for their own durations: 1.5 s after a success, 3 s after a failure.
TEST_F(MessagesViewModelTest, ToastDurations)
{
    // Records each delay and returns a counting handle without ever running the callback, so
    // toasts never expire here; cancel does nothing.
    struct Recording : ToastScheduler {
        Handle schedule(qint64 delayMs, std::function<void()>) override
        {
            durations.append(delayMs);
            return Handle(durations.size());
        }
        void cancel(Handle) override {}
        QList<qint64> durations;
    };
    // ToastManager takes ownership through unique_ptr; rec stays valid while toasts lives.
    auto* rec = new Recording;
    toasts = std::make_unique<ToastManager>(std::unique_ptr<ToastScheduler>(rec));
    vm = std::make_unique<MessagesViewModel>(MessagesViewModel::Environment{store.get(), prefs.get(), toasts.get(), &link});
    // The successful send schedules 1500 ms; after sign-out, the failed send schedules 3000 ms.
    send("hi");
    store->clearSignedInUser();
    send("hi");
    EXPECT_EQ(rec->durations, (QList<qint64>{1500, 3000}));
}

} // namespace
