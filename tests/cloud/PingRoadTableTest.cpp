// A ping from the composer's click to the friend's flash request, over both roads: the local
// link (the real framing between the two ends) and the cloud (two stores over one file).
#include "arrival/IncomingMessageListener.h"
#include "cloud/MessagesViewModel.h"
#include "cloud/RoadFixture.h"
#include "lan/LANMessageProtocol.h"
#include "platform/cloud/CloudClock.h"
#include "services/ToastManager.h"
#include "support/TestUtil.h"

#include <QTimer>

namespace {

using Flash = FlashRequest;

// Alice's end of the link: each message is framed, read back from the bytes as the friend's
// connection would, and handed to the friend's receiver on a later turn of the loop.
class FramingLink : public FakeLocalLink {
public:
    explicit FramingLink(FakeLocalLink* peer) : m_peer(peer) {}

    QCoro::Task<LANSendResult> send(LANMessage message, QString peerId) override
    {
        sent.append({message, peerId});
        const LANProtocolResult<QByteArray> framed = LANMessageProtocol::frame(message);
        if (!framed.ok())
            co_return LANSendResult{std::nullopt, framed.error()};
        frames.append(*framed);
        LANReceiveBuffer buffer;
        buffer.append(*framed);
        const LANProtocolResult<QList<LANMessage>> read = buffer.extractMessages();
        EXPECT_TRUE(read.ok());
        FakeLocalLink* peer = m_peer;
        for (const LANMessage& m : read.ok() ? *read : QList<LANMessage>{})
            QTimer::singleShot(0, [peer, m] {
                if (peer->receiver)
                    peer->receiver(m, m.senderId);
            });
        co_return LANSendResult{};
    }

    QList<QByteArray> frames;

private:
    FakeLocalLink* m_peer;
};

class PingRoadTableTest : public RoadFixture {
protected:
    void SetUp() override
    {
        RoadFixture::SetUp();
        store->setSignedInUser({"alice", "alice@example.com"});
        bobStore = std::make_unique<SqliteCloudStore>(cloudPath());
        bobStore->setSignedInUser({"bob", "bob@example.com"});
        prefs->setLanEnabled(true);
        toasts = std::make_unique<ToastManager>();
        vm = std::make_unique<MessagesViewModel>(
            MessagesViewModel::Environment{store.get(), prefs.get(), toasts.get(), &aliceLink});

        IncomingMessageListener::Environment env;
        env.db = bobStore.get();
        env.currentUserId = []() -> std::optional<QString> { return QStringLiteral("bob"); };
        env.dndEnabled = [] { return false; };
        env.shouldQueue = [] { return false; };
        env.showFlash = [this](const QString& m, const QString& s, bool u, PingEffect e, std::optional<double> d) {
            flashes.append({m, s, u, e, d.has_value()});
        };
        env.localLink = [this] { return &link; };
        env.now = [] { return cloudclock::now(); };
        listener = std::make_unique<IncomingMessageListener>(env);
        listener->startListening();
    }
    void TearDown() override
    {
        listener.reset();
        vm.reset();
    }

    std::unique_ptr<SqliteCloudStore> bobStore;
    FramingLink aliceLink{&link}; // `link` is Bob's end
    std::unique_ptr<ToastManager> toasts;
    std::unique_ptr<MessagesViewModel> vm;
    std::unique_ptr<IncomingMessageListener> listener;
    QList<Flash> flashes;
};

QString flag(bool b)
{
    return b ? "true" : "false";
}

// Each mode the composer sends in (casual with each effect), over each road: what goes on
// the wire or into the document, the lines on both ends, and the flash Bob's screen is asked
// for (none for a silent ping).
TEST_F(PingRoadTableTest, EachModeAndEffectOverBothRoads)
{
    struct Case {
        PingUrgencyMode mode;
        PingEffect effect;
    };
    QList<Case> cases = {{PingUrgencyMode::silent, PingEffect::none}, {PingUrgencyMode::urgent, PingEffect::none}};
    for (PingEffect e : PingEffects::allCases())
        cases.append({PingUrgencyMode::casual, e});

    for (const bool overLink : {true, false}) {
        aliceLink.connected = overLink ? QStringList{"bob"} : QStringList{};
        const QString road = overLink ? "LAN" : "Firebase";
        for (const Case& c : cases) {
            const QString text = PingUrgencyModes::rawValue(c.mode) + " " + PingEffects::caseName(c.effect) + " " + road;
            SCOPED_TRACE(text.toStdString());
            const bool urgent = c.mode == PingUrgencyMode::urgent;
            const bool silent = c.mode == PingUrgencyMode::silent;
            const QString flags = " (urgent: " + flag(urgent) + ", silent: " + flag(silent)
                + ", effect: " + PingEffects::caseName(c.effect) + ")";
            const QString received = "IncomingMessageListener: Received " + road + " ping from Alice: " + text + flags;
            const qsizetype framesBefore = aliceLink.frames.size();
            const qsizetype flashesBefore = flashes.size();
            LogLines log;

            vm->setIsSending(true);
            vm->setLastDeliveryMethod(std::nullopt);
            QCoro::waitFor(vm->sendMessage(bob(), PingRequest::compose(text, c.mode, c.effect, "alice")));
            ASSERT_TRUE(testutil::waitUntil([&] { return log.lines.contains(received); }))
                << log.lines.join("\n").toStdString();
            testutil::spin(20); // a flash is asked for on a later turn of the loop

            // Over the cloud Bob may hear of the document before Alice hears the add is done.
            QStringList lines = log.lines;
            lines.sort();
            QStringList expected{"Message sent via " + road + " to Bob: " + text + flags, received};
            expected.sort();
            EXPECT_EQ(lines.join("\n").toStdString(), expected.join("\n").toStdString());
            EXPECT_EQ(vm->lastDeliveryMethod(), overLink ? MessageDeliveryMethod::lan : MessageDeliveryMethod::firebase);
            if (overLink) {
                ASSERT_EQ(aliceLink.frames.size(), framesBefore + 1);
                const QByteArray frame = aliceLink.frames.last();
                EXPECT_TRUE(frame.contains("\"isUrgent\":" + flag(urgent).toLatin1())) << frame.constData();
                EXPECT_TRUE(frame.contains("\"isSilent\":" + flag(silent).toLatin1())) << frame.constData();
                EXPECT_TRUE(frame.contains("\"effect\":\"" + PingEffects::rawValue(c.effect).toLatin1() + "\""));
            } else {
                EXPECT_EQ(aliceLink.frames.size(), framesBefore);
                const QList<CloudDocumentSnapshot> docs = pingsOf("bob");
                const auto doc = std::find_if(docs.begin(), docs.end(), [&](const CloudDocumentSnapshot& d) {
                    return d.data()["message"] == CloudValue(text);
                });
                ASSERT_NE(doc, docs.end());
                EXPECT_EQ(doc->data()["is_urgent"], CloudValue(urgent));
                EXPECT_EQ(doc->data()["is_silent"], CloudValue(silent));
                EXPECT_EQ(doc->data()["effect"], CloudValue(PingEffects::rawValue(c.effect)));
            }
            const QList<Flash> asked = flashes.mid(flashesBefore);
            if (silent)
                EXPECT_TRUE(asked.isEmpty());
            else
                EXPECT_EQ(asked, (QList<Flash>{Flash{text, "Alice", urgent, c.effect, false}}));
        }
    }
}

} // namespace
