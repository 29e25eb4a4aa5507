// The real program on the remote backend: signed in on a cloud server (through the server's
// emulated provider), it restores its session at start, listens through the server and
// flashes a friend's ping sent through the server, also when the server's clock is 31 s
// behind this machine's, and when the first of its two servers has been killed.
#include "app/AppPair.h"

#include "platform/cloud/CloudWire.h"
#include "platform/remote/CloudConnection.h"
#include "platform/remote/RemoteAuthService.h"
#include "platform/remote/RemoteCloudStore.h"
#include "support/CloudServerTest.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <csignal>

namespace {

template<class T>
T await(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

using cloudservertest::server;

// Ben's profile on the remote backend (`urls` in auth.json), signed in through the server's
// emulated Google, and Ann, his friend on the server; both made through `server()`.
struct CloudFriends {
    QTemporaryDir root;
    QString benId;
    QString annId;
};

void makeFriends(CloudFriends& f, const QJsonValue& urls)
{
    const QString benConfig = f.root.path() + "/config-ben/brelvo";
    QDir().mkpath(benConfig);
    {
        QFile file(benConfig + "/auth.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"backend", "remote"}, {"server_url", urls}, {"ca_file", server().caFile}}).toJson());
    }

    // Ben signs in on his profile through the server's emulated Google, as the sign-in screen does.
    {
        CloudConnection connection(server());
        RemoteAuthOptions options;
        options.profileDir = benConfig;
        RemoteAuthService auth(options, &connection);
        auto token = await(auth.emulatedToken("google.com", EmulatedAccount{"ben@example.com", "Ben", {}, {}}, std::nullopt));
        ASSERT_TRUE(token.has_value());
        auto user = await(auth.signIn(AuthCredential::googleCredential(QString::fromLatin1(*token), QString())));
        ASSERT_TRUE(user.ok()) << user.error().message.toStdString();
        f.benId = user->uid;
    }

    // Ann and Ben are friends on the server.
    CloudConnection admin(server());
    cloudservertest::bindAsAdmin(admin);
    admin.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return admin.isReady(); }, 15000));
    // A server whose clock runs apart from this machine's (31 s behind in one run): the
    // offset is learned, so the ping below is not taken for a stale one.
    const qint64 skewMicros = qEnvironmentVariableIntValue("BRELVO_CLOUD_CLOCK_OFFSET_MS") * 1000LL;
    EXPECT_NEAR(double(admin.clockOffsetMicros()), double(skewMicros), 1e6);
    f.annId = "ann-" + QString::number(QDateTime::currentMSecsSinceEpoch());
    const auto set = [&](const QString& path, const CloudMap& data) {
        return await(admin.request("set", QJsonObject{{"path", path}, {"data", cloudwire::encodeMap(data)}})).ok;
    };
    const QString& annId = f.annId;
    const QString& benId = f.benId;
    ASSERT_TRUE(set("users/" + annId, {{"name", "Ann"}, {"email", "ann@example.com"}, {"profile_completed", true}}));
    ASSERT_TRUE(set("users/" + benId, {{"name", "Ben"}, {"email", "ben@example.com"}, {"profile_completed", true}}));
    ASSERT_TRUE(set("users/" + annId + "/friends/" + benId, {{"friend_user_id", benId}, {"name", "Ben"}}));
    ASSERT_TRUE(set("users/" + benId + "/friends/" + annId, {{"friend_user_id", annId}, {"name", "Ann"}}));
}

// Ann, bound on `settings`, pings Ben.
void annPings(const CloudFriends& f, const CloudServerSettings& settings)
{
    auto* annConnection = new CloudConnection(settings);
    RemoteCloudStore ann(annConnection);
    annConnection->setParent(&ann);
    const CloudUser annUser{f.annId, "ann@example.com", "Ann"};
    cloudservertest::bindAs(*annConnection, annUser);
    annConnection->start();
    ASSERT_TRUE(testutil::waitUntil([&] { return annConnection->isReady(); }, 15000));
    ann.setSignedInUser(annUser);
    const CloudMap ping{{"message", "Knock knock"}, {"sender_id", f.annId},  {"sender_name", "Ann"},
                        {"timestamp", CloudValue::serverTimestamp()}, {"read", false}, {"is_urgent", true},
                        {"is_silent", false}, {"effect", "none"}};
    auto sent = await(ann.addDocument(CloudStore::collection("users").document(f.benId).collection("incoming_pings"), ping));
    ASSERT_TRUE(sent.ok()) << sent.error().toString().toStdString();
}

TEST(AppOnCloudServer, APingThroughTheServerFlashesOnTheRealProgram)
{
    if (!cloudservertest::available())
        GTEST_SKIP() << "no cloud server here";
    CloudFriends friends;
    makeFriends(friends, server().url.toString());
    if (HasFatalFailure())
        return;
    const QString& benId = friends.benId;
    // The skewed run goes beside the plain one: its screenshots have names of their own.
    const QString shot = qEnvironmentVariableIntValue("BRELVO_CLOUD_CLOCK_OFFSET_MS") ? "app-cloud-server-skewed" : "app-cloud-server";

    AppProcess ben(friends.root.path(), "ben");
    ben.writeSettings({"lan_enabled=false"});
    ben.start();
    ASSERT_GE(ben.waitForLine("IncomingMessageListener: Started listening for user " + benId), 0) << ben.output().toStdString();
    ASSERT_GE(ben.waitForLine("BrelvoApp: Ready"), 0);
    EXPECT_GE(ben.indexOf("Cloud: Using the cloud server at " + server().url.toString()), 0);
    testutil::spin(1000);
    ASSERT_TRUE(screenshots::take(shot + "-before"));

    // Ann pings Ben through the server.
    annPings(friends, server());
    if (HasFatalFailure())
        return;
    ASSERT_GE(ben.waitForLine("IncomingMessageListener: Received Firebase ping from Ann: Knock knock"), 0) << ben.output().toStdString();
    testutil::spin(1500); // the flash fades in
    ASSERT_TRUE(screenshots::take(shot + "-flash"));
    EXPECT_GT(screenshots::differingPixels(shot + "-before", shot + "-flash"), 1280 * 800 / 20);
    EXPECT_TRUE(ben.terminateAndWait()) << ben.output().toStdString();
}

// Ben's program has two servers; the first is killed under it. It moves to the second, and
// Ann's ping sent through that one still flashes.
TEST(AppOnCloudServer, APingFlashesAfterTheFirstServerWasKilled)
{
    const QStringList urls = qEnvironmentVariable("BRELVO_CLOUD_URLS").split(' ', Qt::SkipEmptyParts);
    const QStringList pids = qEnvironmentVariable("BRELVO_CLOUD_PIDS").split(' ', Qt::SkipEmptyParts);
    if (!cloudservertest::available() || urls.size() < 2 || pids.size() != urls.size())
        GTEST_SKIP() << "needs two cloud servers (BRELVO_CLOUD_INSTANCES=2)";
    CloudFriends friends;
    makeFriends(friends, QJsonArray{urls[0], urls[1]});
    if (HasFatalFailure())
        return;

    AppProcess ben(friends.root.path(), "ben");
    ben.writeSettings({"lan_enabled=false"});
    ben.start();
    ASSERT_GE(ben.waitForLine("IncomingMessageListener: Started listening for user " + friends.benId), 0) << ben.output().toStdString();
    ASSERT_GE(ben.waitForLine("BrelvoApp: Ready"), 0);
    EXPECT_GE(ben.indexOf("Cloud: Using the cloud server at " + urls[0] + ", " + urls[1]), 0) << ben.output().toStdString();
    const int from = ben.waitForLine("CloudConnection: Connected to " + urls[0]) + 1;
    ASSERT_GT(from, 0) << ben.output().toStdString();

    // The first server dies as in a crash; Ben's program binds on the second.
    ASSERT_EQ(::kill(pid_t(pids[0].toInt()), SIGKILL), 0);
    ASSERT_GE(ben.waitForLine("CloudConnection: Connected to " + urls[1], 20000, from), 0) << ben.output().toStdString();
    testutil::spin(1000);
    ASSERT_TRUE(screenshots::take("app-cloud-failover-before"));

    CloudServerSettings second = server();
    second.url = QUrl(urls[1]);
    annPings(friends, second);
    if (HasFatalFailure())
        return;
    ASSERT_GE(ben.waitForLine("IncomingMessageListener: Received Firebase ping from Ann: Knock knock"), 0) << ben.output().toStdString();
    testutil::spin(1500); // the flash fades in
    ASSERT_TRUE(screenshots::take("app-cloud-failover-flash"));
    EXPECT_GT(screenshots::differingPixels("app-cloud-failover-before", "app-cloud-failover-flash"), 1280 * 800 / 20);
    EXPECT_TRUE(ben.terminateAndWait()) << ben.output().toStdString();
}

} // namespace
