// The real brelvo program on private profiles (with a tray host): the launch sequence as its
// log shows it, signed out and signed in, with the local network on and off; the termination
// sequence on SIGTERM and from the tray menu's Quit; the login item written at launch.
#include "XWindows.h"

#include "app/AppProcess.h"
#include "cloud/RoadProcess.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/CloudStore.h"

#include <QRect>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

class AppLifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        QDir().mkpath(root.path() + "/data/brelvo");
    }

    // Makes an account and signs the profile in, as the program finds it at its next start.
    QString signUp(const QString& profile)
    {
        RoadProcess road(ROAD_PROFILE, root.path(), profile);
        if (road.waitFor("READY").isEmpty())
            return {};
        road.send("signup " + profile + "@example.com correct-horse-battery");
        return road.waitFor("UID ", 30000).mid(4);
    }

    QTemporaryDir root;
};

const QStringList kStopSteps{"KeyboardShortcutManager: Stopped monitoring", "AppDelegate: LAN services stopped", "IncomingMessageListener: Stopped listening",
                             "FocusProtectionManager: Stopping monitoring", "PassiveActivityMonitor: Stopping monitoring",
                             "PresenceManager: Stopping presence tracking"};

TEST_F(AppLifecycle, LaunchOrderFollowsTheSessionAndTheLocalNetworkSwitchAndSigtermStopsInOrder)
{
    struct Case {
        const char* profile;
        bool signedIn;
        bool lan;
    };
    for (const Case& c : {Case{"out-on", false, true}, Case{"out-off", false, false}, Case{"in-off", true, false},
                          Case{"in-on", true, true}}) {
        SCOPED_TRACE(c.profile);
        const QString uid = c.signedIn ? signUp(c.profile) : QString();
        ASSERT_EQ(uid.isEmpty(), !c.signedIn);
        AppProcess app(root.path(), c.profile);
        app.writeSettings({QString("lan_enabled=") + (c.lan ? "true" : "false")});
        // One start finds a system bus without logind (the session bus stands in).
        const bool busWithoutLogind = !c.signedIn && !c.lan;
        if (busWithoutLogind)
            app.setEnv("DBUS_SYSTEM_BUS_ADDRESS", qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
        else
            app.setEnv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root.path() + "/no-such-bus");
        app.start();
        ASSERT_GE(app.waitForLine("BrelvoApp: Ready"), 0) << app.output().toStdString();

        QStringList launch{"UpdateController: No update feed is configured",
                           c.signedIn ? QString("PresenceManager: Starting presence tracking")
                                      : QString("PresenceManager: No user signed in, skipping presence start"),
                           "PassiveActivityMonitor: Starting monitoring", "FocusProtectionManager: Starting monitoring"};
        launch << (c.signedIn ? "IncomingMessageListener: Started listening for user " + uid
                              : QString("IncomingMessageListener: No user logged in"));
        if (!c.lan)
            launch << "AppDelegate: LAN services disabled in preferences";
        else if (!c.signedIn)
            launch << "AppDelegate: No user logged in, LAN services will start after login";
        else
            launch << "AppDelegate: LAN services started for user " + uid;
        ASSERT_GE(app.waitForLine(launch.last()), 0) << app.output().toStdString();
        EXPECT_TRUE(appearInOrder(app, launch));
        // The keyboard shortcuts start last, before the shell is ready.
        EXPECT_TRUE(appearInOrder(app, {"FocusProtectionManager: Starting monitoring",
                                        "KeyboardShortcutManager: Started monitoring", "BrelvoApp: Ready"}));
        EXPECT_EQ(app.output().count("\nAppDelegate: "), 1); // one line of the start routine
        // Sleep and wake cannot be observed: said once, nothing else.
        const QString sleepNotice = busWithoutLogind
            ? "SleepMonitor: No logind (org.freedesktop.DBus.Error.ServiceUnknown), sleep and wake are not observed"
            : "SleepMonitor: No system bus, sleep and wake are not observed";
        ASSERT_GE(app.waitForLine(sleepNotice, 10000), 0) << app.output().toStdString();
        EXPECT_EQ(app.output().count("SleepMonitor: "), 1);

        const int before = app.lineCount();
        ASSERT_TRUE(app.terminateAndWait()) << app.output().toStdString();
        EXPECT_TRUE(appearInOrder(app, kStopSteps, before));
        if (c.signedIn) {
            // The last presence write landed before the process ended.
            CloudSeeder cloud(root.path() + "/data/brelvo/cloud.sqlite");
            const auto doc = cloud.getDocument(CloudStore::collection("users").document(uid));
            ASSERT_TRUE(doc.ok());
            EXPECT_EQ(doc->field<QString>("status", QString()), QString("offline"));
        }
    }
}

TEST_F(AppLifecycle, TrayMenuQuitRunsTheTerminationSequence)
{
    AppProcess app(root.path(), "tray");
    app.start();
    ASSERT_GE(app.waitForLine("BrelvoApp: Ready"), 0) << app.output().toStdString();

    std::optional<XWindow> item;
    ASSERT_TRUE(testutil::waitUntil([&] {
        for (const auto& w : visibleWindows())
            if (w.geometry.width() <= 64 && w.geometry.height() <= 64)
                item = w;
        return item.has_value();
    }, 15000)) << "no tray item";
    // A right click opens the menu; "q" chooses its Quit.
    std::optional<XWindow> menu;
    for (int attempt = 0; attempt < 5 && !menu; ++attempt) {
        run("xdotool", {"mousemove", "--window", item->id, "6", "6"});
        testutil::spin(100);
        run("xdotool", {"click", "3"});
        testutil::waitUntil([&] {
            for (const auto& w : visibleWindows())
                if (w.id != item->id && w.geometry.height() < 200 && w.geometry.width() > 20)
                    menu = w;
            return menu.has_value();
        }, 3000);
    }
    ASSERT_TRUE(menu.has_value()) << "no menu";
    testutil::spin(150);
    run("xdotool", {"key", "q"});
    ASSERT_TRUE(app.finish()) << app.output().toStdString();
    EXPECT_TRUE(appearInOrder(app, kStopSteps));
}

// Signed out at launch with the local network on: signing in on the screen starts the
// local-network services; the next start is signed in at once.
TEST_F(AppLifecycle, SigningInOnTheScreenStartsTheLocalNetworkAndTheNextStartIsSignedIn)
{
    QString uid;
    {
        AppProcess app(root.path(), "screen");
        app.start();
        ASSERT_GE(app.waitForLine("AppDelegate: No user logged in, LAN services will start after login"), 0)
            << app.output().toStdString();
        ASSERT_GE(app.waitForLine("BrelvoApp: Ready"), 0);

        const std::optional<QString> panel = openTrayPanel();
        ASSERT_TRUE(panel) << "no tray item or window";
        testutil::spin(300);
        // The first of the three buttons (Google), then its page: e-mail, name, OK.
        run("xdotool", {"mousemove", "--window", *panel, "140", "205"});
        testutil::spin(100);
        run("xdotool", {"click", "1"});
        ASSERT_TRUE(testutil::waitUntil([&] {
            return run("xdotool", {"search", "--onlyvisible", "--name", "Sign in with Google"}).trimmed().size() > 0;
        }, 10000)) << "no provider page\n" << app.output().toStdString();
        testutil::spin(300);
        run("xdotool", {"type", "--delay", "20", "kay@example.com"});
        run("xdotool", {"key", "Tab"});
        run("xdotool", {"type", "--delay", "20", "Kay"});
        run("xdotool", {"key", "Return"});

        const int signedIn = app.waitForLine("Successfully signed in with Google");
        ASSERT_GE(signedIn, 0) << app.output().toStdString();
        const int started = app.waitForLine("AppDelegate: LAN services started for user ", 10000, signedIn);
        ASSERT_GE(started, 0) << app.output().toStdString();
        uid = app.output().split('\n').at(started).section("for user ", 1).trimmed();
        EXPECT_GE(app.indexOf("IncomingMessageListener: Started listening for user " + uid), 0);
        ASSERT_TRUE(app.terminateAndWait());
    }
    AppProcess again(root.path(), "screen");
    again.start();
    ASSERT_GE(again.waitForLine("AppDelegate: LAN services started for user " + uid), 0) << again.output().toStdString();
    EXPECT_TRUE(appearInOrder(again, {"IncomingMessageListener: Started listening for user " + uid, "BrelvoApp: Ready",
                                      "AppDelegate: LAN services started for user " + uid}));
    EXPECT_TRUE(again.terminateAndWait());
}

TEST_F(AppLifecycle, LoginItemIsWrittenAtLaunchUnlessTurnedOffOrHiddenByTheUser)
{
    const auto launchOnce = [&](const QString& profile, const QStringList& settings) {
        AppProcess app(root.path(), profile);
        app.writeSettings(settings);
        app.start();
        EXPECT_GE(app.waitForLine("BrelvoApp: Ready"), 0) << app.output().toStdString();
        EXPECT_TRUE(app.terminateAndWait());
        return app.configHome + "/autostart/brelvo.desktop";
    };
    const auto read = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };

    // On by default: the entry starts this program with the profile's own config home.
    const QString written = launchOnce("default", {});
    const QByteArray entry = read(written);
    EXPECT_TRUE(entry.contains("\nExec=env XDG_CONFIG_HOME=" + root.path().toUtf8() + "/config-default " +
                               AppProcess::programPath().toUtf8() + "\n"))
        << entry.toStdString();
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n"));

    // An entry that starts an installed program is not taken over by this build.
    const QString installed = root.path() + "/usr/bin/brelvo";
    QDir().mkpath(QFileInfo(installed).absolutePath());
    QFile::copy("/bin/true", installed);
    const QString installedPath = root.path() + "/config-installed/autostart/brelvo.desktop";
    QDir().mkpath(QFileInfo(installedPath).absolutePath());
    const QByteArray installedEntry = "[Desktop Entry]\nType=Application\nName=Brelvo\nExec=" + installed.toUtf8() + "\n";
    {
        QFile f(installedPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(installedEntry);
    }
    launchOnce("installed", {});
    const QByteArray kept = read(installedPath);
    EXPECT_TRUE(kept.contains("\nExec=" + installed.toUtf8() + "\n")) << kept.toStdString();

    // Off: nothing is written (and nothing removed).
    EXPECT_FALSE(QFile::exists(launchOnce("off", {"launch_at_login=false"})));

    // Turned off by the user in the entry itself: left exactly as it is.
    const QString hiddenPath = root.path() + "/config-hidden/autostart/brelvo.desktop";
    QDir().mkpath(QFileInfo(hiddenPath).absolutePath());
    const QByteArray hidden = "[Desktop Entry]\nType=Application\nName=Brelvo\nExec=/old/brelvo\nHidden=true\n";
    {
        QFile f(hiddenPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(hidden);
    }
    launchOnce("hidden", {});
    EXPECT_EQ(read(hiddenPath), hidden);
}

// A profile whose XDG_CONFIG_HOME is relative (to the folder it starts in) is a profile of its
// own beside the default one (~/.config), with its own instance and its own login item.
TEST_F(AppLifecycle, ARelativeConfigHomeIsAProfileOfItsOwn)
{
    AppProcess main(root.path(), "unused");
    main.setEnv("HOME", root.path());
    main.unsetEnv("XDG_CONFIG_HOME");
    main.start();
    ASSERT_GE(main.waitForLine("BrelvoApp: Ready"), 0) << main.output().toStdString();

    QDir().mkpath(root.path() + "/start");
    AppProcess relative(root.path(), "unused");
    relative.setEnv("HOME", root.path());
    relative.setEnv("XDG_CONFIG_HOME", "profiles/second");
    relative.setWorkingDirectory(root.path() + "/start");
    relative.start();
    const QString absolute = root.path() + "/start/profiles/second";
    EXPECT_GE(relative.waitForLine("BrelvoApp: XDG_CONFIG_HOME is relative (profiles/second); using " + absolute), 0)
        << relative.output().toStdString();
    ASSERT_GE(relative.waitForLine("BrelvoApp: Ready"), 0) << relative.output().toStdString();
    QFile entry(absolute + "/autostart/brelvo.desktop");
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(entry.readAll().contains("\nExec=env XDG_CONFIG_HOME=" + absolute.toUtf8() + " "));
    EXPECT_TRUE(relative.terminateAndWait());
    EXPECT_TRUE(main.terminateAndWait());
}

} // namespace
