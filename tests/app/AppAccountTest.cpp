// Sign-in and profile as a user meets them in the real program, clicked and typed by xdotool
// on a private X server with a tray host: the name chosen on the account screen shows in the
// header at once and stays across a sign-out and sign-in (on the embedded default, and on a
// cloud server when tests/support/with-cloud-server runs one), profile set-up shows all of
// itself for an ordinary and a private-relay account, and without emulated providers Apple and
// Zoho fail at once instead of showing a page that cannot succeed.
#include "XWindows.h"

#include "app/AppPair.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/CloudWire.h"
#include "platform/remote/CloudConnection.h"
#include "support/CloudServerTest.h"

#include <QImage>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

// Where the panel's controls are, in panel coordinates.
const QPoint kGoogle(140, 205), kZoho(140, 251), kApple(140, 297);
const QPoint kContinue(140, 356), kAvatarField(140, 283);
const QPoint kSettings(253, 21), kAccountRow(140, 99), kBack(32, 30);
const QPoint kNameField(136, 220), kSave(136, 384), kSignOut(136, 364);
const QRect kHeaderName(0, 0, 200, 40);

std::optional<QString> windowNamed(const QString& name)
{
    const QStringList ids = run("xdotool", {"search", "--onlyvisible", "--name", name}).split('\n', Qt::SkipEmptyParts);
    return ids.isEmpty() ? std::nullopt : std::optional<QString>(ids.first());
}

class AccountApp {
public:
    AccountApp(const QString& root, const QString& profile) : app(root, profile) {}

    // The open panel, opened from the tray item when it is not open.
    std::optional<XWindow> panel()
    {
        if (auto open = windowOf(app.process().processId(), [](const QRect& r) { return r.size() == QSize(280, 400); }))
            return open;
        std::optional<XWindow> opened = openPanel(app.process().processId());
        testutil::spin(800);
        return opened;
    }
    bool clickPanel(QPoint at)
    {
        const std::optional<XWindow> p = panel();
        if (!p)
            return false;
        clickAt(*p, at);
        testutil::spin(700);
        return true;
    }
    // The provider's stand-in page: fills it in and accepts it.
    bool enterOnPage(const QString& title, const QStringList& fields)
    {
        std::optional<QString> page;
        testutil::waitUntil([&] { return (page = windowNamed(title)).has_value(); }, 10000);
        if (!page)
            return false;
        // A page of one size: nothing to maximise.
        const QString actions = allowedActions(*page);
        EXPECT_FALSE(actions.isEmpty() || actions.contains("MAXIMIZE")) << title.toStdString() << ": " << actions.toStdString();
        run("xdotool", {"windowactivate", "--sync", *page});
        testutil::spin(200);
        for (int i = 0; i < fields.size(); ++i) {
            if (i > 0)
                run("xdotool", {"key", "--window", *page, "Tab"});
            run("xdotool", {"type", "--window", *page, "--delay", "15", fields[i]});
        }
        // E-mail, name and photo come before OK.
        for (int i = int(fields.size()); i <= 3; ++i)
            run("xdotool", {"key", "--window", *page, "Tab"});
        run("xdotool", {"key", "--window", *page, "space"});
        return testutil::waitUntil([&] { return !windowNamed(title); }, 10000);
    }
    void typeInto(QPoint field, const QString& text)
    {
        clickPanel(field);
        run("xdotool", {"key", "ctrl+a"});
        run("xdotool", {"type", "--delay", "15", text});
        testutil::spin(300);
    }
    // The panel as the screen shows it now, kept as a screenshot under `name`.
    QImage shot(const QString& name)
    {
        const std::optional<XWindow> p = panel();
        testutil::spin(400);
        if (!p || !screenshots::take(name))
            return {};
        return QImage(screenshots::path(name)).copy(p->geometry);
    }

    AppProcess app;
};

qint64 differing(const QImage& a, const QImage& b, const QRect& r)
{
    if (a.isNull() || b.isNull())
        return -1;
    qint64 n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

// Cara signs in with Google, keeps her name at profile set-up, renames herself on the account
// screen, signs out and in again. `shot` names the screenshots; the uid is returned.
QString renameAndSignInAgain(AccountApp& cara, const QString& shot)
{
    QString uid;
    [&] {
        cara.app.writeSettings({"lan_enabled=false"});
        cara.app.start();
        ASSERT_GE(cara.app.waitForLine("BrelvoApp: Ready"), 0) << cara.app.output().toStdString();
        ASSERT_TRUE(cara.clickPanel(kGoogle));
        ASSERT_TRUE(cara.enterOnPage("Sign in with Google", {"cara@example.com", "Cara", "http://127.0.0.1:9/cara.png"}))
            << cara.app.output().toStdString();
        const int signedIn = cara.app.waitForLine("Successfully signed in with Google");
        ASSERT_GE(signedIn, 0) << cara.app.output().toStdString();
        const int listening = cara.app.waitForLine("IncomingMessageListener: Started listening for user ");
        ASSERT_GE(listening, 0);
        uid = cara.app.output().split('\n').value(listening).section(' ', -1);

        // Profile set-up, the provider's photo edited so that "Use provider avatar" shows.
        cara.typeInto(kAvatarField, "http://127.0.0.1:9/mine.png");
        cara.shot(shot + "-setup");
        ASSERT_TRUE(cara.clickPanel(kContinue));
        const QImage before = cara.shot(shot + "-panel");

        // The account screen: "Cara Mendes", saved.
        ASSERT_TRUE(cara.clickPanel(kSettings));
        ASSERT_TRUE(cara.clickPanel(kAccountRow));
        cara.typeInto(kNameField, "Cara Mendes");
        ASSERT_TRUE(cara.clickPanel(kSave));
        cara.shot(shot + "-saved");
        ASSERT_TRUE(cara.clickPanel(kBack));
        ASSERT_TRUE(cara.clickPanel(kBack));
        const QImage renamed = cara.shot(shot + "-renamed");
        EXPECT_GT(differing(before, renamed, kHeaderName), 100) << "the header shows the new name at once";

        // Signed out and in again with the provider's "Cara".
        ASSERT_TRUE(cara.clickPanel(kSettings));
        const std::optional<XWindow> p = cara.panel();
        ASSERT_TRUE(p);
        pointAt(*p, QPoint(140, 250));
        for (int i = 0; i < 30; ++i)
            run("xdotool", {"click", "5"});
        testutil::spin(500);
        const int out = cara.app.lineCount();
        ASSERT_TRUE(cara.clickPanel(kSignOut));
        ASSERT_GE(cara.app.waitForLine("IncomingMessageListener: Stopped listening", 10000, out), 0);
        ASSERT_TRUE(cara.clickPanel(kGoogle));
        ASSERT_TRUE(cara.enterOnPage("Sign in with Google", {"cara@example.com", "Cara"}));
        ASSERT_GE(cara.app.waitForLine("Successfully signed in with Google", 20000, signedIn + 1), 0)
            << cara.app.output().toStdString();
        testutil::spin(1000);
        const QImage again = cara.shot(shot + "-signed-in-again");
        EXPECT_EQ(differing(renamed, again, kHeaderName), 0) << "still Cara Mendes";
        EXPECT_GT(differing(before, again, kHeaderName), 100);
    }();
    return uid;
}

} // namespace

TEST(AppAccount, TheChosenNameStaysInTheHeaderAndAcrossASignOutAndIn)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    AccountApp cara(root.path(), "cara");
    const QString uid = renameAndSignInAgain(cara, "app-account");
    if (HasFatalFailure())
        return;
    CloudSeeder seeder(root.path() + "/data/brelvo/cloud.sqlite");
    const auto doc = seeder.getDocument(CloudStore::collection("users").document(uid));
    ASSERT_TRUE(doc.ok() && doc->exists()) << uid.toStdString();
    EXPECT_EQ(doc->data().value("name"), CloudValue("Cara Mendes"));
    EXPECT_EQ(doc->data().value("avatar_url"), CloudValue("http://127.0.0.1:9/mine.png"));
    EXPECT_TRUE(cara.app.terminateAndWait()) << cara.app.output().toStdString();
}

TEST(AppAccount, TheChosenNameStaysOnTheCloudServer)
{
    if (!cloudservertest::available())
        GTEST_SKIP() << "no cloud server here (tests/support/with-cloud-server runs one)";
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    AccountApp cara(root.path(), "cara");
    QDir().mkpath(cara.app.configHome + "/brelvo");
    {
        QFile f(cara.app.configHome + "/brelvo/auth.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(QJsonObject{{"backend", "remote"}, {"server_url", cloudservertest::server().url.toString()},
                                          {"ca_file", cloudservertest::server().caFile}})
                    .toJson());
    }
    const QString uid = renameAndSignInAgain(cara, "app-account-cloud");
    if (HasFatalFailure())
        return;
    EXPECT_GE(cara.app.indexOf("Cloud: Using the cloud server at"), 0);
    CloudConnection admin(cloudservertest::server());
    cloudservertest::bindAsAdmin(admin);
    admin.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return admin.isReady(); }, 15000));
    const CloudReply got = QCoro::waitFor(admin.request("get", QJsonObject{{"path", "users/" + uid}}));
    ASSERT_TRUE(got.ok);
    const std::optional<CloudMap> data = cloudwire::decodeMap(got.frame.value("data"));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->value("name"), CloudValue("Cara Mendes"));
    EXPECT_TRUE(cara.app.terminateAndWait()) << cara.app.output().toStdString();
}

TEST(AppAccount, ProfileSetupOfAPrivateRelayAccountOpensAtItsContactSection)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    AccountApp kim(root.path(), "kim");
    kim.app.writeSettings({"lan_enabled=false"});
    kim.app.start();
    ASSERT_GE(kim.app.waitForLine("BrelvoApp: Ready"), 0) << kim.app.output().toStdString();
    ASSERT_TRUE(kim.clickPanel(kApple));
    ASSERT_TRUE(kim.enterOnPage("Sign in with Apple", {"q1w2e3@privaterelay.appleid.com", "Kim"}));
    ASSERT_GE(kim.app.waitForLine("Successfully signed in with Apple"), 0) << kim.app.output().toStdString();
    testutil::spin(500);
    // At the fold the form shows its contact section (it opens scrolled to its end); the wheel
    // brings the title back, and down again the same contact section.
    const QImage opened = kim.shot("app-account-relay-setup-opened");
    const std::optional<XWindow> p = kim.panel();
    ASSERT_TRUE(p);
    pointAt(*p, QPoint(140, 200));
    for (int i = 0; i < 20; ++i)
        run("xdotool", {"click", "4"});
    const QImage top = kim.shot("app-account-relay-setup-top");
    for (int i = 0; i < 20; ++i)
        run("xdotool", {"click", "5"});
    const QImage bottom = kim.shot("app-account-relay-setup-bottom");
    EXPECT_GT(differing(top, opened, QRect(0, 0, 280, 320)), 2000) << "the form did not open at its contact section";
    EXPECT_EQ(differing(opened, bottom, QRect(0, 0, 280, 320)), 0) << "the form opened short of its end";
    EXPECT_EQ(differing(top, bottom, QRect(0, 340, 280, 40)), 0) << "Continue stays in place";
    EXPECT_TRUE(kim.app.terminateAndWait()) << kim.app.output().toStdString();
}

TEST(AppAccount, WithoutEmulatedProvidersAppleAndZohoFailAtOnce)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    AccountApp strict(root.path(), "strict");
    QDir().mkpath(strict.app.configHome + "/brelvo");
    {
        QFile f(strict.app.configHome + "/brelvo/auth.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"allow_emulated_providers": false})");
    }
    strict.app.writeSettings({"lan_enabled=false"});
    strict.app.start();
    ASSERT_GE(strict.app.waitForLine("BrelvoApp: Ready"), 0) << strict.app.output().toStdString();
    const struct {
        QPoint button;
        const char* page;
        const char* shot;
    } cases[] = {{kApple, "Sign in with Apple", "app-account-strict-apple"}, {kZoho, "Sign in with Zoho", "app-account-strict-zoho"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        ASSERT_TRUE(strict.clickPanel(c.button));
        std::optional<QString> alert;
        ASSERT_TRUE(testutil::waitUntil([&] { return (alert = windowNamed("Error")).has_value(); }, 10000))
            << strict.app.output().toStdString();
        EXPECT_FALSE(windowNamed(c.page)) << "no page that cannot succeed";
        const QString actions = allowedActions(*alert);
        EXPECT_FALSE(actions.isEmpty() || actions.contains("MAXIMIZE")) << actions.toStdString();
        testutil::spin(300);
        ASSERT_TRUE(screenshots::take(c.shot));
        // Its one button, OK.
        run("xdotool", {"windowactivate", "--sync", *alert});
        run("xdotool", {"key", "Return"});
        ASSERT_TRUE(testutil::waitUntil([&] { return !windowNamed("Error"); }, 10000));
    }
    EXPECT_LT(strict.app.indexOf("Successfully signed in"), 0);
    EXPECT_TRUE(strict.app.terminateAndWait()) << strict.app.output().toStdString();
}
