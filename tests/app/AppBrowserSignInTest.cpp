// The real program signs in with Zoho for real: the sign-in screen's Zoho button opens the
// region's accounts page in the browser ($BROWSER, a script that records the address) and
// shows the "continue in your browser" note; the page's callback arrives through a second
// `brelvo 'brelvo://zoho?...'` process; the code goes to the exchange backend over https
// (a self-signed certificate trusted through the CA setting).
#include "XWindows.h"

#include "accounts/FakeZohoBackend.h"
#include "app/AppProcess.h"

#include <QFile>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrlQuery>

namespace {

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool windowNamed(const QString& name)
{
    return !run("xdotool", {"search", "--onlyvisible", "--name", name}).trimmed().isEmpty();
}

} // namespace

TEST(AppBrowserSignIn, ZohoThroughTheBrowserAndASecondProcessCarryingTheCallback)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString data = root.path() + "/data/brelvo";
    QDir().mkpath(data);
    const auto tls = TestTls::make(root.path());
    ASSERT_TRUE(tls);
    // The embedded backend's issuer (shared by the profiles) makes the backend's custom tokens.
    const auto issuer = LocalIssuer::open(data + "/local-issuer.pem");
    ASSERT_TRUE(issuer);
    FakeZohoBackend zoho(*tls, [&] { return &*issuer; });

    AppProcess app(root.path(), "zoho");
    QDir().mkpath(app.configHome + "/brelvo");
    {
        QFile f(app.configHome + "/brelvo/auth.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(QJsonObject{
                    {"ca_file", tls->caFile},
                    {"providers", QJsonObject{{"zoho", QJsonObject{{"client_id", "1000.APPTESTCLIENTID"},
                                                                   {"token_exchange_url",
                                                                    zoho.backend.url("/zohoAuth").toString()}}}}}})
                    .toJson());
    }
    const QString opened = root.path() + "/browser-opened.txt";
    const QString browser = root.path() + "/browser.sh";
    {
        QFile f(browser);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.toUtf8() + "'\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    app.setEnv("BROWSER", browser);
    app.setEnv("DEFAULT_BROWSER", browser);
    for (const char* desktop : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
        app.setEnv(desktop, "");
    app.start();
    ASSERT_GE(app.waitForLine("BrelvoApp: Ready"), 0) << app.output().toStdString();

    const std::optional<QString> panel = openTrayPanel();
    ASSERT_TRUE(panel) << "no tray item or window";
    testutil::spin(300);
    // The second of the three buttons: Zoho.
    run("xdotool", {"mousemove", "--window", *panel, "140", "251"});
    testutil::spin(100);
    run("xdotool", {"click", "1"});

    // The browser got the region's page; the note is on the screen.
    ASSERT_TRUE(testutil::waitUntil([&] { return !readFile(opened).isEmpty(); }, 10000)) << app.output().toStdString();
    ASSERT_TRUE(testutil::waitUntil([&] { return windowNamed("Sign in with Zoho"); }, 10000)) << "no note";
    // A note of one size: nothing to maximise.
    const QString note = run("xdotool", {"search", "--onlyvisible", "--name", "Sign in with Zoho"}).split('\n').value(0);
    const QString actions = allowedActions(note);
    EXPECT_FALSE(actions.isEmpty() || actions.contains("MAXIMIZE")) << actions.toStdString();
    const QUrl page(QString::fromUtf8(readFile(opened)).trimmed());
    EXPECT_EQ(page.host(), "accounts.zoho.in");
    EXPECT_EQ(page.path(), "/oauth/v2/auth");
    const QUrlQuery query(page);
    QStringList names;
    for (const auto& [k, v] : query.queryItems())
        names << k;
    EXPECT_EQ(names, QStringList({"client_id", "redirect_uri", "response_type", "scope", "access_type", "prompt", "state"}));
    EXPECT_EQ(query.queryItemValue("client_id"), "1000.APPTESTCLIENTID");
    const QString state = query.queryItemValue("state", QUrl::FullyDecoded);
    ASSERT_EQ(state.size(), 43);

    // What the accounts page sends back, as the desktop hands it to a new brelvo process.
    const auto callback = [&](const QString& q) {
        AppProcess second(root.path(), "zoho");
        second.start({"brelvo://zoho?" + q});
        return second.finish(10000);
    };
    const int before = app.lineCount();
    EXPECT_TRUE(callback("state=forged&code=" + FakeZohoBackend::kCode + "&location=eu"));
    ASSERT_GE(app.waitForLine("[ZohoAuth] Ignoring a callback whose state does not match", 10000, before), 0)
        << app.output().toStdString();
    EXPECT_LT(app.indexOf("Successfully signed in"), 0);
    EXPECT_TRUE(windowNamed("Sign in with Zoho"));

    EXPECT_TRUE(callback("state=" + QString::fromLatin1(QUrl::toPercentEncoding(state)) + "&code=" + FakeZohoBackend::kCode
                         + "&location=eu&accounts-server=https%3A%2F%2Faccounts.zoho.eu"));
    ASSERT_GE(app.waitForLine("Successfully signed in with Zoho", 20000), 0) << app.output().toStdString();
    EXPECT_TRUE(appearInOrder(app, {"BrelvoApp: Opening URL brelvo://zoho", "[ZohoAuth] Callback URL: brelvo://zoho",
                                    "[ZohoAuth] Param: location = eu", "[ZohoAuth] Detected datacenter from location: zoho.eu",
                                    "[ZohoAuth] Exchanging auth code", "[ZohoAuth] Datacenter: zoho.eu",
                                    "[ZohoAuth] Sending to: " + zoho.backend.url("/zohoAuth").toString(),
                                    "Successfully signed in with Zoho"},
                              before));
    ASSERT_TRUE(testutil::waitUntil([&] { return !windowNamed("Sign in with Zoho"); }, 5000)) << "the note stayed";
    ASSERT_EQ(zoho.exchangeBodies.size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(zoho.exchangeBodies.first()).object().value("datacenter"), "zoho.eu");
    ASSERT_TRUE(app.terminateAndWait());

    // No code, state, token or secret in the program's output or its settings.
    const QString settingsFile = app.configHome + "/brelvo/brelvo.ini";
    EXPECT_EQ(QSettings(settingsFile, QSettings::IniFormat).value("zoho_datacenter").toString(), "zoho.eu");
    const QString settings = QString::fromUtf8(readFile(settingsFile));
    const QString output = app.output();
    for (const QString& secret : {FakeZohoBackend::kCode, state, QStringLiteral("1000.zoho-access-token"),
                                  QStringLiteral("zoho-server-secret"), QStringLiteral("eyJ")}) {
        EXPECT_FALSE(output.contains(secret)) << secret.toStdString();
        EXPECT_FALSE(settings.contains(secret)) << secret.toStdString();
    }
}
