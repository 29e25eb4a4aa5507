/*
 * Sets up one cloud database for two friends, alice and bob, in a temporary folder. SetUp opens a
 * seeder and a store on the same file, then seeds both users documents and a friends entry on each
 * side. Tests read a user's incoming_pings back through the seeder with pingsOf. FakeLocalLink
 * stands in for the local network: it reports a peer as connected only when that peer is listed,
 * records every send and returns a result the test chooses. LogLines captures log output only
 * while it exists.
 */
#pragma once
// An embedded cloud store in a private folder with two users who are friends, a fake local
// link, preferences in a private file and a log capture.
#include "lan/LocalPingLink.h"
#include "model/Friend.h"
#include "model/PingEffect.h"
#include "model/UserPreferences.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/SqliteCloudStore.h"
#include "platform/log/Log.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <memory>

// send records each message with its peer and returns sendResult. A test can call the stored
// receiver to inject an incoming message.
class FakeLocalLink : public LocalPingLink {
public:
    bool isConnected(const QString& peerId) const override { return connected.contains(peerId); }
    std::optional<QString> currentUserId() const override { return userId; }
    std::optional<QString> currentUserName() const override { return userName; }
    QCoro::Task<LANSendResult> send(LANMessage message, QString peerId) override
    {
        // The send is recorded before the result is returned, so a test that sets an error still
        // sees the attempt.
        sent.append({message, peerId});
        co_return sendResult;
    }
    void setOnMessageReceived(Receiver r) override { receiver = std::move(r); }

    QStringList connected;
    std::optional<QString> userId = QStringLiteral("alice");
    std::optional<QString> userName = QStringLiteral("Alice");
    LANSendResult sendResult; // success unless a test sets an error
    QList<std::pair<LANMessage, QString>> sent;
    Receiver receiver;
};

// Bob as Alice's friends list has him.
inline Friend bob()
{
    Friend f;
    f.name = "Bob";
    f.userId = "bob";
    return f;
}

// One request for a flash, as the listener makes it.
struct FlashRequest {
    QString message;
    QString senderName;
    bool isUrgent = false;
    PingEffect effect = PingEffect::none;
    bool hasDuration = false;
    // Defaulted equality compares all five fields member by member, so a duration flag that
    // differs fails an EXPECT_EQ.
    friend bool operator==(const FlashRequest&, const FlashRequest&) = default;
};

class LogLines {
public:
    // The sink captures this, so the destructor must install an empty sink; otherwise later log
    // lines would be written into a destroyed object.
    LogLines() { setLogSink([this](const QString& line) { lines << line; }); }
    ~LogLines() { setLogSink({}); }
    QStringList lines;
};

class RoadFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // If the temporary folder could not be made, every path below would point nowhere, so the
        // test stops here.
        ASSERT_TRUE(root.isValid());
        seeder = std::make_unique<CloudSeeder>(cloudPath());
        // The seeder and the store open the same file: data seeded in one is stored in the
        // database the other reads.
        store = std::make_unique<SqliteCloudStore>(cloudPath());
        prefs = std::make_unique<UserPreferences>(root.path() + "/settings.ini");
        const CloudCollectionRef users = CloudStore::collection("users");
        ASSERT_TRUE(seeder->setData(users.document("alice"), {{"name", "Alice"}, {"email", "alice@example.com"}}).ok());
        ASSERT_TRUE(seeder->setData(users.document("bob"), {{"name", "Bob"}, {"email", "bob@example.com"}}).ok());
        // Each friends document is keyed by the friend's uid and repeats it in friend_user_id,
        // once for each direction.
        ASSERT_TRUE(seeder->setData(users.document("alice").collection("friends").document("bob"),
                                    {{"friend_user_id", "bob"}, {"name", "Bob"}}).ok());
        ASSERT_TRUE(seeder->setData(users.document("bob").collection("friends").document("alice"),
                                    {{"friend_user_id", "alice"}, {"name", "Alice"}}).ok());
    }

    QString cloudPath() const { return root.path() + "/cloud.sqlite"; }

    QList<CloudDocumentSnapshot> pingsOf(const QString& uid)
    {
        auto r = seeder->getDocuments(CloudStore::collection("users").document(uid).collection("incoming_pings"));
        EXPECT_TRUE(r.ok());
        // On a failed read the EXPECT records a non-fatal failure and an empty list is returned,
        // so the test goes on.
        return r.ok() ? r->documents() : QList<CloudDocumentSnapshot>{};
    }

    QTemporaryDir root;
    std::unique_ptr<CloudSeeder> seeder;
    std::unique_ptr<SqliteCloudStore> store;
    std::unique_ptr<UserPreferences> prefs;
    FakeLocalLink link;
};
