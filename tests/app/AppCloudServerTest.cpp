// The real program on the remote backend: signed in on a cloud server (through the server's
// emulated provider), it restores its session at start, listens through the server and
// flashes a friend's ping sent through the server, also when the server's clock is 31 s
// behind this machine's.
#include "app/AppPair.h"

#include "platform/cloud/CloudWire.h"
#include "platform/remote/CloudConnection.h"
#include "platform/remote/RemoteAuthService.h"
#include "platform/remote/RemoteCloudStore.h"
#include "support/CloudServerTest.h"

#include <QJsonDocument>

namespace {

template<class T>
T await(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

using cloudservertest::server;

TEST(AppOnCloudServer, APingThroughTheServerFlashesOnTheRealProgram)
{
    if (!cloudservertest::available())
        GTEST_SKIP() << "no cloud server here";
    QTemporaryDir root;
    const QString benConfig = root.path() + "/config-ben/brelvo";
    QDir().mkpath(benConfig);
    {
        QFile f(benConfig + "/auth.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(QJsonObject{{"backend", "remote"},
                                          {"server_url", server().url.toString()},
                                          {"ca_file", server().caFile}})
                    .toJson());
    }

    // Ben signs in on his profile through the server's emulated Google, as the sign-in screen does.
    QString benId;
    {
        CloudConnection connection(server());
        RemoteAuthOptions options;
        options.profileDir = benConfig;
        RemoteAuthService auth(options, &connection);
        auto token = await(auth.emulatedToken("google.com", EmulatedAccount{"ben@example.com", "Ben", {}, {}}, std::nullopt));
        ASSERT_TRUE(token.has_value());
        auto user = await(auth.signIn(AuthCredential::googleCredential(QString::fromLatin1(*token), QString())));
        ASSERT_TRUE(user.ok()) << user.error().message.toStdString();
        benId = user->uid;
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
    const QString annId = "ann-" + QString::number(QDateTime::currentMSecsSinceEpoch());
    const auto set = [&](const QString& path, const CloudMap& data) {
        return await(admin.request("set", QJsonObject{{"path", path}, {"data", cloudwire::encodeMap(data)}})).ok;
    };
    ASSERT_TRUE(set("users/" + annId, {{"name", "Ann"}, {"email", "ann@example.com"}, {"profile_completed", true}}));
    ASSERT_TRUE(set("users/" + benId, {{"name", "Ben"}, {"email", "ben@example.com"}, {"profile_completed", true}}));
    ASSERT_TRUE(set("users/" + annId + "/friends/" + benId, {{"friend_user_id", benId}, {"name", "Ben"}}));
    ASSERT_TRUE(set("users/" + benId + "/friends/" + annId, {{"friend_user_id", annId}, {"name", "Ann"}}));

    AppProcess ben(root.path(), "ben");
    ben.writeSettings({"lan_enabled=false"});
    ben.start();
    ASSERT_GE(ben.waitForLine("IncomingMessageListener: Started listening for user " + benId), 0) << ben.output().toStdString();
    ASSERT_GE(ben.waitForLine("BrelvoApp: Ready"), 0);
    EXPECT_GE(ben.indexOf("Cloud: Using the cloud server at " + server().url.toString()), 0);
    testutil::spin(1000);
    ASSERT_TRUE(screenshots::take("app-cloud-server-before"));

    // Ann pings Ben through the server.
    auto* annConnection = new CloudConnection(server());
    RemoteCloudStore ann(annConnection);
    annConnection->setParent(&ann);
    const CloudUser annUser{annId, "ann@example.com", "Ann"};
    cloudservertest::bindAs(*annConnection, annUser);
    annConnection->start();
    ASSERT_TRUE(testutil::waitUntil([&] { return annConnection->isReady(); }, 15000));
    ann.setSignedInUser(annUser);
    const CloudMap ping{{"message", "Knock knock"}, {"sender_id", annId},  {"sender_name", "Ann"},
                        {"timestamp", CloudValue::serverTimestamp()}, {"read", false}, {"is_urgent", true},
                        {"is_silent", false}, {"effect", "none"}};
    auto sent = await(ann.addDocument(CloudStore::collection("users").document(benId).collection("incoming_pings"), ping));
    ASSERT_TRUE(sent.ok()) << sent.error().toString().toStdString();
    ASSERT_GE(ben.waitForLine("IncomingMessageListener: Received Firebase ping from Ann: Knock knock"), 0) << ben.output().toStdString();
    testutil::spin(1500); // the flash fades in
    ASSERT_TRUE(screenshots::take("app-cloud-server-flash"));
    EXPECT_GT(screenshots::differingPixels("app-cloud-server-before", "app-cloud-server-flash"), 1280 * 800 / 20);
    EXPECT_TRUE(ben.terminateAndWait()) << ben.output().toStdString();
}

} // namespace
