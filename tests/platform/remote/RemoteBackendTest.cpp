// The remote backends' own behaviour: the session decides the store's user, the session is
// restored and ended without the network, outages are no listener errors, and after a
// reconnect (or a server restart) every listener resumes without a missed or doubled change.
// The cases that need a server run beside tests/support/with-cloud-server and skip elsewhere.
#include "platform/auth/SessionStore.h"
#include "platform/cloud/CloudWire.h"
#include "platform/remote/CloudConnection.h"
#include "platform/remote/RemoteAuthService.h"
#include "platform/remote/RemoteCloudStore.h"
#include "platform/log/Log.h"
#include "RemoteTestSupport.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Nothing listens here: connects are refused at once.
const CloudServerSettings kNowhere{QUrl("wss://127.0.0.1:9/v1"), QString()};

using cloudservertest::server;
using namespace remotetest;

// A session record as the remote auth service keeps it, in a profile folder of its own.
void writeSession(const QString& profileDir, const QString& uid, const QString& email)
{
    const QJsonObject record{{"user", QJsonObject{{"uid", uid}, {"email", email}, {"display_name", "Ann"}, {"photo_url", QJsonValue()}}},
                             {"email_for_rules", email},
                             {"access_token", "access-secret"},
                             {"access_expires", CloudTimestamp::now().microsSinceEpoch() + 600'000'000LL},
                             {"refresh_token", "refresh-secret"}};
    SessionStore sessions(profileDir, nullptr);
    ASSERT_TRUE(await(sessions.save(StoredSession{"remote", uid, QJsonDocument(record).toJson(QJsonDocument::Compact)})));
}

} // namespace

TEST(RemoteSession, RestoredWithoutTheNetworkAndEndedLocallyAtOnce)
{
    QTemporaryDir profile;
    writeSession(profile.path(), "uid-ann", "ann@example.com");
    CloudConnection connection(kNowhere);
    RemoteAuthOptions options;
    options.profileDir = profile.path();
    RemoteAuthService auth(options, &connection);
    RemoteCloudStore store(&connection);

    // Restored at once, with no server to ask.
    ASSERT_TRUE(auth.currentUser().has_value());
    EXPECT_EQ(auth.currentUser()->uid, "uid-ann");
    EXPECT_EQ(auth.currentUser()->email, std::optional<QString>("ann@example.com"));
    EXPECT_EQ(store.signedInUser().uid, "uid-ann");

    // The store acts for the session's account only.
    store.setSignedInUser(CloudUser{"uid-mallory", "mallory@example.com"});
    EXPECT_EQ(store.signedInUser().uid, "uid-ann");
    store.setSignedInUser(CloudUser{"uid-ann", "ann@example.com"});
    EXPECT_EQ(store.signedInUser().uid, "uid-ann");

    // Sign-out is immediate and lasts, the server unreachable.
    int changes = 0;
    QObject::connect(&auth, &AuthService::currentUserChanged, [&] { ++changes; });
    EXPECT_FALSE(auth.signOut().has_value());
    EXPECT_FALSE(auth.currentUser().has_value());
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(connection.sessionUser().isSignedIn());
    EXPECT_FALSE(SessionStore(profile.path(), nullptr).load().has_value());
    CloudConnection again(kNowhere);
    RemoteAuthService restarted(options, &again);
    EXPECT_FALSE(restarted.currentUser().has_value());
}

TEST(RemoteOutage, RequestsFailUnavailableAndListenersHearNothing)
{
    QTemporaryDir profile;
    writeSession(profile.path(), "uid-ann", "ann@example.com");
    CloudConnection connection(kNowhere);
    connection.setWaitLimit(300);
    RemoteAuthOptions options;
    options.profileDir = profile.path();
    RemoteAuthService auth(options, &connection);
    RemoteCloudStore store(&connection);

    Seen seen;
    auto reg = store.addSnapshotListener(pingsOf("uid-ann"), seen.callback());
    auto r = await(store.getDocument(CloudDocumentRef::fromPath("users/uid-ann")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), CloudError::Code::Unavailable);
    EXPECT_EQ(r.error().message(), "The cloud server cannot be reached.");
    auto signingIn = await(auth.signInWithEmail("ann@example.com", "password1"));
    ASSERT_FALSE(signingIn.ok());
    EXPECT_EQ(signingIn.error().code, int(AuthServiceErrorCode::serverUnavailable));
    testutil::spin(300);
    EXPECT_TRUE(seen.deliveries.isEmpty()) << "an outage is no listener error";
    EXPECT_TRUE(reg.isActive());
}

TEST(RemoteConnection, OnlyTlsUrlsAreUsed)
{
    CloudConnection plain(CloudServerSettings{QUrl("ws://127.0.0.1:9/v1"), QString()});
    CloudReply r = await(plain.request("get", QJsonObject{{"path", "users/x"}}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.code(), CloudError::Code::Unavailable);
    EXPECT_TRUE(r.error.message().contains("wss://")) << r.error.message().toStdString();

    // In a list, a plain URL is left out and the others are tried.
    QTcpServer plainServer;
    ASSERT_TRUE(plainServer.listen(QHostAddress::LocalHost));
    QStringList log;
    setLogSink([&](const QString& line) { log << line; });
    const QString plainUrl = QString("ws://127.0.0.1:%1/v1").arg(plainServer.serverPort());
    CloudConnection mixed(CloudServerSettings{QUrl(plainUrl), QString(), {kNowhere.url}});
    mixed.setWaitLimit(300);
    r = await(mixed.request("get", QJsonObject{{"path", "users/x"}}));
    setLogSink({});
    EXPECT_EQ(r.error.code(), CloudError::Code::Unavailable);
    EXPECT_EQ(r.error.message(), "The cloud server cannot be reached.");
    EXPECT_TRUE(log.contains("CloudConnection: The server URL must start with wss://; ignoring " + plainUrl)) << log.join("\n").toStdString();
    EXPECT_FALSE(plainServer.hasPendingConnections()) << "nothing goes to a plain URL";
}

TEST(RemoteServer, ACertificateOutsideTheTrustedOnesIsRefused)
{
    NEED_SERVER();
    // Without the test CA the server's certificate is not trusted: nothing is sent.
    CloudConnection untrusting(CloudServerSettings{server().url, QString()});
    untrusting.setWaitLimit(2000);
    QStringList log;
    setLogSink([&](const QString& line) { log << line; });
    CloudReply r = await(untrusting.request("get", QJsonObject{{"path", "users/x"}}));
    setLogSink({});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.code(), CloudError::Code::Unavailable);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) {
        return l.startsWith("CloudConnection: The server's certificate is refused");
    })) << log.join("\n").toStdString();
}

TEST(RemoteServer, TheStoreActsForTheSessionOnly)
{
    NEED_SERVER();
    Admin admin;
    Account alice("alice");
    ASSERT_TRUE(alice.ready());
    alice.store->setSignedInUser(CloudUser{"bob", "bob@example.com"});
    EXPECT_EQ(alice.store->signedInUser().uid, "alice");
    // Writing as bob is refused by the server's rules, whatever the caller claims.
    auto w = await(alice.store->setData(CloudDocumentRef::fromPath("users/bob"), {{"name", "Mallory"}}, true));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().code(), CloudError::Code::PermissionDenied);
    EXPECT_TRUE(await(alice.store->setData(CloudDocumentRef::fromPath("users/alice"), {{"name", "Alice"}}, true)).ok());
    // The server's clock is known: on one machine it agrees with ours, unless it was shifted.
    const qint64 skewMicros = qEnvironmentVariableIntValue("BRELVO_CLOUD_CLOCK_OFFSET_MS") * 1000LL;
    EXPECT_LT(std::abs(alice.connection->clockOffsetMicros() - skewMicros), 1'000'000);
}

TEST(RemoteServer, TooLargeARequestIsAClearErrorAndLosesNothing)
{
    NEED_SERVER();
    Admin admin;
    Account alice("alice");
    ASSERT_TRUE(alice.ready());
    const CloudDocumentRef me = CloudDocumentRef::fromPath("users/alice");
    ASSERT_TRUE(await(alice.store->setData(me, {{"name", "Alice"}}, true)).ok());
    const QString huge(int(alice.connection->maxMessageBytes()), QChar('x'));
    auto r = await(alice.store->setData(me, {{"name", huge}}, true));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), CloudError::Code::ResourceExhausted);
    EXPECT_TRUE(r.error().message().contains("larger than the cloud server accepts")) << r.error().message().toStdString();
    auto got = await(alice.store->getDocument(me));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->field<QString>("name", ""), "Alice");
}

// Writes while alice's connection is down reach her listener once each after the reconnect;
// with the server restarted as well when the wrapper can do it.
class RemoteResume : public ::testing::TestWithParam<bool> {};

TEST_P(RemoteResume, ListenersResumeWithoutMissedOrDoubledChanges)
{
    NEED_SERVER();
    const bool restart = GetParam();
    if (restart && !ServerRestart::possible())
        GTEST_SKIP() << "the wrapper cannot restart the server";
    ServerRestart server;
    Admin admin;
    Account alice("alice");
    Account bob("bob");
    ASSERT_TRUE(alice.ready());
    ASSERT_TRUE(bob.ready());
    befriend(admin, "alice", "bob");
    for (int i = 0; i < 3; ++i) {
        auto added = await(bob.store->addDocument(pingsOf("alice"), ping("bob", i)));
        ASSERT_TRUE(added.ok()) << added.error().toString().toStdString();
    }

    Seen seen;
    auto reg = alice.store->addSnapshotListener(pingsOf("alice").whereEqualTo("read", false), seen.callback());
    ASSERT_TRUE(testutil::waitUntil([&] { return seen.held.size() == 3; }, 10000));
    const QStringList before(seen.held.begin(), seen.held.end());

    int lost = 0;
    QObject::connect(alice.connection, &CloudConnection::connectionLost, [&] { ++lost; });
    QStringList acknowledged;
    if (restart) {
        ASSERT_TRUE(server.stop());
        ASSERT_TRUE(testutil::waitUntil([&] { return lost > 0; }, 10000));
        ASSERT_TRUE(server.start());
    } else {
        alice.connection->dropForTest();
        ASSERT_TRUE(testutil::waitUntil([&] { return lost > 0; }, 5000));
    }
    // While alice is away (or reconnecting): two new pings, one read, one deleted.
    for (int i = 3; i < 5; ++i) {
        auto added = await(bob.store->addDocument(pingsOf("alice"), ping("bob", i)));
        ASSERT_TRUE(added.ok()) << added.error().toString().toStdString();
        acknowledged << added->id();
    }
    ASSERT_TRUE(testutil::waitUntil([&] { return alice.connection->isReady(); }, 15000));
    ASSERT_TRUE(await(alice.store->updateData(pingsOf("alice").document(before[0]), {{"read", true}})).ok());
    ASSERT_TRUE(await(alice.store->deleteDocument(pingsOf("alice").document(before[1]))).ok());

    QSet<QString> expected(before.begin(), before.end());
    expected.remove(before[0]);
    expected.remove(before[1]);
    for (const QString& id : acknowledged)
        expected.insert(id);
    ASSERT_TRUE(testutil::waitUntil([&] { return seen.held == expected; }, 15000))
        << "held " << QStringList(seen.held.begin(), seen.held.end()).join(",").toStdString();
    testutil::spin(300);
    EXPECT_EQ(seen.held, expected);
    EXPECT_TRUE(seen.doubled.isEmpty()) << seen.doubled.join(",").toStdString();
    EXPECT_EQ(seen.errors(), 0) << "an outage is no listener error";
    EXPECT_TRUE(reg.isActive());
    // Every write the server acknowledged is there.
    auto all = await(alice.store->getDocuments(pingsOf("alice")));
    ASSERT_TRUE(all.ok());
    QStringList stored;
    for (const auto& d : all->documents())
        stored << d.documentId();
    for (const QString& id : acknowledged)
        EXPECT_TRUE(stored.contains(id)) << id.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Outages, RemoteResume, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ServerRestarted" : "ConnectionDropped"; });

// Beside a server with a low request rate: the client's own burst waits for the rate instead of
// meeting the limit, what waits longer than the wait limit fails with a clear error, what landed
// stays, and a listener is not ended by the limit.
TEST(RemoteLimits, RequestsOverTheRateWaitTheirTurnAndLoseNothing)
{
    if (!cloudservertest::available() || qEnvironmentVariableIsEmpty("BRELVO_CLOUD_LIMITS"))
        GTEST_SKIP() << "needs a cloud server with low limits (BRELVO_CLOUD_LIMITS)";
    Admin admin;
    Account alice("alice", server(), [](CloudConnection& c) { c.setWaitLimit(4000); });
    ASSERT_TRUE(alice.ready());
    testutil::spin(3000); // the burst refills
    const CloudDocumentRef me = CloudDocumentRef::fromPath("users/alice");
    // At 2 a second with a burst of 5, about 11 go within the 4 s wait; the rest wait too long.
    std::vector<QCoro::Task<CloudResult<void>>> writes;
    for (int i = 0; i < 15; ++i)
        writes.push_back(alice.store->setData(me, {{QString("f%1").arg(i), i}}, true));
    QStringList landed;
    int refused = 0;
    for (int i = 0; i < int(writes.size()); ++i) {
        const CloudResult<void> r = await(std::move(writes[i]));
        if (r.ok()) {
            EXPECT_EQ(refused, 0) << "in order: none lands after one that waited too long";
            landed << QString("f%1").arg(i);
        } else {
            ++refused;
            EXPECT_EQ(r.error().code(), CloudError::Code::ResourceExhausted) << r.error().toString().toStdString();
            EXPECT_TRUE(r.error().message().startsWith("Too many requests at once"))
                << r.error().toString().toStdString();
        }
    }
    EXPECT_GT(refused, 0);
    ASSERT_FALSE(landed.isEmpty());
    Seen seen;
    auto reg = alice.store->addSnapshotListener(pingsOf("alice"), seen.callback());
    ASSERT_TRUE(testutil::waitUntil([&] { return !seen.deliveries.isEmpty(); }, 15000));
    EXPECT_EQ(seen.errors(), 0) << "a listener is not ended by the request limit";
    EXPECT_TRUE(reg.isActive());
    auto got = await(alice.store->getDocument(me));
    for (int i = 0; !got.ok() && i < 20; ++i) { // the read may meet the limit too
        testutil::spin(500);
        got = await(alice.store->getDocument(me));
    }
    ASSERT_TRUE(got.ok()) << got.error().toString().toStdString();
    QStringList stored = got->data().keys();
    stored.sort();
    landed.sort();
    EXPECT_EQ(stored, landed);
}

// A listen refused for a limit the request itself hits (here one listener more than a
// connection may hold) can never succeed: the listener ends with the server's error, the
// refusal is logged once, and nothing is asked again. The listeners held go on.
TEST(RemoteServer, AListenerRefusedForALimitOfItsOwnEndsAndIsNotAskedAgain)
{
    NEED_SERVER();
    Admin admin;
    Account alice("alice");
    ASSERT_TRUE(alice.ready());
    QStringList log;
    setLogSink([&](const QString& line) { log << line; });
    std::vector<CloudListenerRegistration> held;
    std::vector<std::unique_ptr<Seen>> seen;
    std::optional<CloudError> refused;
    for (int i = 0; i < 400 && !refused; ++i) {
        seen.push_back(std::make_unique<Seen>());
        held.push_back(alice.store->addSnapshotListener(pingsOf("alice"), seen.back()->callback()));
        // One at a time, so the request rate never refuses any.
        ASSERT_TRUE(testutil::waitUntil([&] { return !seen.back()->deliveries.isEmpty(); }, 15000)) << i;
        if (!seen.back()->deliveries.last().ok())
            refused = seen.back()->deliveries.last().error();
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code(), CloudError::Code::ResourceExhausted);
    EXPECT_FALSE(held.back().isActive());
    testutil::spin(2500);
    setLogSink({});
    const QString line = "RemoteCloudStore: Listener on users/alice/incoming_pings refused (" + refused->toString()
        + "); not asked again";
    EXPECT_EQ(log.count(line), 1) << log.join('\n').toStdString();
    EXPECT_EQ(seen.back()->deliveries.size(), 1);
    EXPECT_TRUE(held.front().isActive());
    EXPECT_EQ(seen.front()->errors(), 0);
}
