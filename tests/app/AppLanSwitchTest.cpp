// Inside a private Avahi, on the test's X server with a tray host: the real program
// advertises its user; turning "Enable LAN Messaging" off on its settings screen ends the
// advertising at once (a browser in the same namespace sees the service go), and turning it
// on again brings the service back.
#include "app/AppProcess.h"
#include "app/PrivateLink.h"
#include "app/XWindows.h"
#include "cloud/RoadProcess.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/CloudStore.h"

#include <QTemporaryDir>

#include <memory>

namespace {

// Whether a browser in this namespace sees the user's service now.
bool advertised(const QString& userId)
{
    QProcess p;
    p.start("avahi-browse", {"--terminate", "--parsable", "--no-db-lookup", "_talvek._tcp"});
    if (!p.waitForFinished(15000))
        return false;
    return QString::fromUtf8(p.readAllStandardOutput()).contains("talvek-" + userId);
}

bool shoot(const QString& name)
{
    const QString dir = testutil::buildDir() + "/screenshots";
    QDir().mkpath(dir);
    QProcess p;
    p.start("import", {"-window", "root", dir + "/" + name + ".png"});
    return p.waitForFinished(20000) && p.exitCode() == 0;
}

// Where the panel draws what the test clicks, in panel coordinates: the header's settings
// button; the local-network switch row on the settings screen scrolled to its end and one
// wheel step (60) back, with the card's details shown (on, with the port row of running
// services); and the same row once the details are hidden (off), the screen then ending at
// its end.
constexpr QPoint kSettingsButton(252, 20);
constexpr QPoint kLanSwitchWhenOn(231, 101);
constexpr QPoint kLanSwitchWhenOff(226, 301);

// Scrolls the settings screen to its end with the wheel, then one step back.
void scrollNearEnd(const XWindow& panel)
{
    pointAt(panel, QPoint(140, 250));
    for (int i = 0; i < 30; ++i)
        run("xdotool", {"click", "5"});
    testutil::spin(300);
    run("xdotool", {"click", "4"});
    testutil::spin(400);
}

TEST(AppLanSwitch, TurningTheSwitchOffEndsAdvertisingAndOnBringsItBack)
{
    if (qEnvironmentVariable("WITH_X11_TRAY") != QLatin1String("1"))
        GTEST_SKIP() << "needs a tray host";
    // Only inside the private namespace of with-avahi.
    ASSERT_FALSE(qEnvironmentVariable("WITH_AVAHI_DAEMON_PID").isEmpty()) << "needs with-avahi";
    ASSERT_TRUE(addPrivateLink()) << "no link of its own in the private namespace";
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QDir().mkpath(root.path() + "/data/brelvo");
    QString benId;
    {
        RoadProcess signUp(ROAD_PROFILE, root.path(), "ben");
        ASSERT_FALSE(signUp.waitFor("READY").isEmpty());
        signUp.send("signup ben@example.com correct-horse-battery");
        benId = signUp.waitFor("UID ", 30000).mid(4);
    }
    ASSERT_FALSE(benId.isEmpty());
    CloudSeeder seeder(root.path() + "/data/brelvo/cloud.sqlite");
    ASSERT_TRUE(seeder.setData(CloudStore::collection("users").document(benId),
                               {{"name", "Ben"}, {"email", "ben@example.com"}, {"profile_completed", true}}).ok());

    AppProcess ben(root.path(), "ben");
    ben.writeSettings({"lan_enabled=true"});
    ben.start();
    ASSERT_GE(ben.waitForLine("AppDelegate: LAN services started for user " + benId), 0) << ben.output().toStdString();
    ASSERT_GE(ben.waitForLine("BrelvoApp: Ready"), 0) << ben.output().toStdString();
    ASSERT_TRUE(testutil::waitUntil([&] { return advertised(benId); }, 20000)) << ben.output().toStdString();

    // The tray item opens the panel; the header's gear opens the settings screen.
    const std::optional<XWindow> panel = openPanel(ben.process().processId());
    ASSERT_TRUE(panel) << "no panel from the tray item";
    testutil::spin(800);
    clickAt(*panel, kSettingsButton);
    testutil::spin(600);
    scrollNearEnd(*panel);
    ASSERT_TRUE(shoot("app-lan-switch-on"));

    // Off: the stop routine runs at once and the service leaves the network.
    const int beforeOff = ben.lineCount();
    clickAt(*panel, kLanSwitchWhenOn);
    ASSERT_GE(ben.waitForLine("AppDelegate: LAN services stopped", 10000, beforeOff), 0) << ben.output().toStdString();
    EXPECT_TRUE(testutil::waitUntil([&] { return !advertised(benId); }, 20000)) << "still advertised";
    QFile settings(root.path() + "/config-ben/brelvo/brelvo.ini");
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    EXPECT_TRUE(settings.readAll().contains("lan_enabled=false"));
    settings.close();
    testutil::spin(300);
    ASSERT_TRUE(shoot("app-lan-switch-off"));

    // On again: the start routine runs for the signed-in user and the service is back.
    const int beforeOn = ben.lineCount();
    clickAt(*panel, kLanSwitchWhenOff);
    ASSERT_GE(ben.waitForLine("AppDelegate: LAN services started for user " + benId, 10000, beforeOn), 0)
        << ben.output().toStdString();
    EXPECT_TRUE(testutil::waitUntil([&] { return advertised(benId); }, 20000)) << "not advertised again";
    ASSERT_TRUE(shoot("app-lan-switch-on-again"));

    EXPECT_TRUE(ben.terminateAndWait()) << ben.output().toStdString();
}

} // namespace
