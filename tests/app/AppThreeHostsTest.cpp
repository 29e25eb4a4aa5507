// Two real programs on two hosts (network namespaces of their own, sharing no files) and a
// cloud server on a third, joined by a bridge: both sign in through the server's emulated
// providers, become friends through a request and its acceptance, ping each other through
// the server (Ann from her panel), and hold a local connection over their own link, its handshake checked
// against the friendship read from the server.
#include "app/AppPair.h"
#include "app/XWindows.h"

#include "platform/remote/CloudConnection.h"
#include "platform/remote/RemoteAuthService.h"
#include "platform/remote/RemoteCloudStore.h"
#include "support/CloudServerTest.h"

#include <QColor>
#include <QImage>
#include <QJsonDocument>

namespace {

template<class T>
T await(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

using cloudservertest::server;

// One host's person: a profile of the real program in a folder of its own, with its own copy
// of the server's certificate.
struct Person {
    QString name;
    QString email;
    QTemporaryDir root;
    QString uid;
    std::unique_ptr<AppProcess> app;

    QString profileDir() const { return root.path() + "/config-" + name + "/brelvo"; }

    // Signs in through the server's emulated Google, as the sign-in screen does.
    ::testing::AssertionResult signIn()
    {
        QDir().mkpath(profileDir());
        const QString ca = profileDir() + "/server-ca.pem";
        if (!QFile::copy(server().caFile, ca))
            return ::testing::AssertionFailure() << "cannot copy the certificate";
        QFile f(profileDir() + "/auth.json");
        if (!f.open(QIODevice::WriteOnly))
            return ::testing::AssertionFailure() << "cannot write auth.json";
        f.write(QJsonDocument(QJsonObject{{"backend", "remote"}, {"server_url", server().url.toString()}, {"ca_file", ca}})
                    .toJson());
        f.close();
        CloudConnection connection(CloudServerSettings{server().url, ca});
        RemoteAuthOptions options;
        options.profileDir = profileDir();
        RemoteAuthService auth(options, &connection);
        auto token = await(auth.emulatedToken("google.com", EmulatedAccount{email, name, {}, {}}, std::nullopt));
        if (!token)
            return ::testing::AssertionFailure() << "no token from the emulated provider";
        auto user = await(auth.signIn(AuthCredential::googleCredential(QString::fromLatin1(*token), QString())));
        if (!user.ok())
            return ::testing::AssertionFailure() << user.error().message.toStdString();
        uid = user->uid;
        return ::testing::AssertionSuccess();
    }

    // A store acting for this person on the server (its access rules apply).
    std::unique_ptr<RemoteCloudStore> store()
    {
        auto* connection = new CloudConnection(server());
        auto s = std::make_unique<RemoteCloudStore>(connection);
        connection->setParent(s.get());
        const CloudUser who{uid, email, name};
        cloudservertest::bindAs(*connection, who);
        connection->start();
        if (!testutil::waitUntil([&] { return connection->isReady(); }, 20000))
            return nullptr;
        s->setSignedInUser(who);
        return s;
    }
};

CloudMap pingFrom(const Person& p, const QString& text)
{
    return {{"message", text}, {"sender_id", p.uid}, {"sender_name", p.name}, {"timestamp", CloudValue::serverTimestamp()},
            {"read", false}, {"is_urgent", true}, {"is_silent", false}, {"effect", "none"}};
}

// One pixel of a window as it is on the screen now.
QColor pixelOf(const XWindow& w, QPoint at)
{
    const QString file = screenshots::path("app-three-hosts-probe");
    QProcess p;
    p.start("import", {"-window", w.id, file});
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return {};
    return QImage(file).pixelColor(at);
}

// In panel coordinates: the first friend row, the first quick message of the composer and
// its casual send button.
constexpr QPoint kFirstFriendRow(120, 185);
constexpr QPoint kFirstQuickMessage(60, 181);
constexpr QPoint kCasualButton(195, 181);

TEST(AppOnThreeHosts, SignInFriendshipCloudPingsAndLocalHandshake)
{
    if (!cloudservertest::available() || qEnvironmentVariableIsEmpty("WITH_AVAHI_PEER"))
        GTEST_SKIP() << "needs tests/support/with-three-hosts";
    EXPECT_TRUE(server().url.host().startsWith("10.214.0.")) << server().url.toString().toStdString();
    Person ann{"Ann", "ann@example.com", {}, {}, {}};
    Person ben{"Ben", "ben@example.com", {}, {}, {}};
    ASSERT_TRUE(ann.signIn());
    ASSERT_TRUE(ben.signIn());

    // Profiles, then Ann asks Ben and Ben accepts, each writing as themselves.
    auto annStore = ann.store();
    auto benStore = ben.store();
    ASSERT_TRUE(annStore && benStore);
    const CloudCollectionRef users = CloudStore::collection("users");
    for (auto [store, p] : {std::pair{annStore.get(), &ann}, std::pair{benStore.get(), &ben}}) {
        auto setting = store->setData(users.document(p->uid), {{"name", p->name}, {"email", p->email}, {"profile_completed", true}}, false);
        const auto set = await(std::move(setting));
        ASSERT_TRUE(set.ok()) << set.error().toString().toStdString();
    }
    auto asking = annStore->addDocument(CloudStore::collection("friend_requests"),
                                        {{"from_user_id", ann.uid}, {"from_user_name", ann.name}, {"from_user_email", ann.email},
                                         {"to_user_id", ben.uid}, {"to_email", ben.email}, {"status", "pending"},
                                         {"created_at", CloudValue::serverTimestamp()}});
    const auto request = await(std::move(asking));
    ASSERT_TRUE(request.ok()) << request.error().toString().toStdString();
    CloudWriteBatch accept;
    accept.updateData(request.value(), {{"status", "accepted"}})
        .setData(users.document(ben.uid).collection("friends").document(ann.uid),
                 {{"friend_user_id", ann.uid}, {"added_at", CloudValue::serverTimestamp()}})
        .setData(users.document(ann.uid).collection("friends").document(ben.uid),
                 {{"friend_user_id", ben.uid}, {"added_at", CloudValue::serverTimestamp()}});
    auto committing = benStore->commit(accept);
    const auto accepted = await(std::move(committing));
    ASSERT_TRUE(accepted.ok()) << accepted.error().toString().toStdString();

    // Ann's program on this host, Ben's on the other; first with the local network off, so
    // pings go through the server.
    const auto startBoth = [&](bool lan) {
        for (Person* p : {&ann, &ben}) {
            p->app = std::make_unique<AppProcess>(p->root.path(), p->name);
            p->app->writeSettings({lan ? "lan_enabled=true" : "lan_enabled=false"});
        }
        ann.app->start();
        ben.app->startVia(qEnvironmentVariable("WITH_AVAHI_PEER").split(' ', Qt::SkipEmptyParts));
        for (Person* p : {&ann, &ben}) {
            ASSERT_GE(p->app->waitForLine("IncomingMessageListener: Started listening for user " + p->uid, 40000), 0)
                << p->app->output().toStdString();
            ASSERT_GE(p->app->waitForLine("BrelvoApp: Ready", 30000), 0) << p->app->output().toStdString();
            EXPECT_GE(p->app->indexOf("Cloud: Using the cloud server at " + server().url.toString()), 0);
        }
    };
    startBoth(false);
    if (HasFatalFailure())
        return;

    // Ann's tray item opens her panel; Ben's row (his avatar drawn, blue to purple) opens the
    // composer, and its casual button sends the first quick message.
    testutil::spin(1000);
    ASSERT_TRUE(screenshots::take("app-three-hosts-before"));
    const std::optional<XWindow> panel = openPanel(ann.app->process().processId());
    ASSERT_TRUE(panel) << "no panel from the tray item";
    EXPECT_TRUE(testutil::waitUntil([&] {
        const QColor c = pixelOf(*panel, QPoint(36, kFirstFriendRow.y()));
        return c.isValid() && c.blue() > c.red() + 40 && c.blue() > c.green() + 40;
    }, 20000)) << "no friend row";
    ASSERT_TRUE(screenshots::take("app-three-hosts-ann-friends"));
    clickAt(*panel, kFirstFriendRow);
    testutil::spin(500);
    pointAt(*panel, kFirstQuickMessage);
    EXPECT_TRUE(testutil::waitUntil([&] {
        const QColor c = pixelOf(*panel, kCasualButton + QPoint(9, 0));
        return c.isValid() && c.blue() > c.red() + 20;
    }, 15000)) << "no send buttons";
    clickAt(*panel, kCasualButton);
    ASSERT_GE(ben.app->waitForLine("IncomingMessageListener: Received Firebase ping from Ann: Turn around!", 30000), 0)
        << "Ann:\n" << ann.app->output().toStdString() << "\nBen:\n" << ben.app->output().toStdString();
    testutil::spin(1500); // the flash fades in
    ASSERT_TRUE(screenshots::take("app-three-hosts-ben-flash"));
    EXPECT_GT(screenshots::differingPixels("app-three-hosts-before", "app-three-hosts-ben-flash"), 1280 * 800 / 20);

    // Ben answers through the server, as his account.
    auto toAnn = benStore->addDocument(users.document(ann.uid).collection("incoming_pings"), pingFrom(ben, "Hello back"));
    const auto sentToAnn = await(std::move(toAnn));
    ASSERT_TRUE(sentToAnn.ok()) << sentToAnn.error().toString().toStdString();
    ASSERT_GE(ann.app->waitForLine("IncomingMessageListener: Received Firebase ping from Ben: Hello back", 30000), 0)
        << ann.app->output().toStdString();
    testutil::spin(1500);
    ASSERT_TRUE(screenshots::take("app-three-hosts-ann-flash"));
    EXPECT_GT(screenshots::differingPixels("app-three-hosts-ann-friends", "app-three-hosts-ann-flash"), 1280 * 800 / 20);
    EXPECT_TRUE(ben.app->terminateAndWait()) << ben.app->output().toStdString();
    EXPECT_TRUE(ann.app->terminateAndWait()) << ann.app->output().toStdString();

    // Again with the local network on: the handshake over the hosts' own link passes on the
    // friendship read from the server.
    startBoth(true);
    if (HasFatalFailure())
        return;
    ASSERT_GE(ann.app->waitForAnyLine({"LANConnectionManager: Connected to " + ben.uid,
                                       "LANConnectionManager: Accepted handshake from " + ben.uid}, 60000), 0)
        << ann.app->output().toStdString() << "\n----\n" << ben.app->output().toStdString();
    ASSERT_GE(ben.app->waitForAnyLine({"LANConnectionManager: Connected to " + ann.uid,
                                       "LANConnectionManager: Accepted handshake from " + ann.uid}, 30000), 0)
        << ben.app->output().toStdString();
    for (Person* p : {&ann, &ben})
        EXPECT_LT(p->app->indexOf("Rejected handshake"), 0) << p->app->output().toStdString();

    EXPECT_TRUE(ben.app->terminateAndWait()) << ben.app->output().toStdString();
    EXPECT_TRUE(ann.app->terminateAndWait()) << ann.app->output().toStdString();
}

} // namespace
