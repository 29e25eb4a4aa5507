// Two people on two machines, from a fresh start to pings between them: Ann on machine A,
// Ben on machine B, and the cloud server on a third host (tests/support/with-machines). The
// real program is driven only through its windows with xdotool, and checked only by what its
// user sees: the screen (each step's screenshot is kept under <build>/acceptance) and the
// program's log.
#include "acceptance/Machine.h"
#include "app/FakeLogind.h"
#include "arrival/FakeNotifications.h"

#include <QTemporaryDir>

namespace {

// The status dot of the first row of the friends list, in the panel.
constexpr QPoint kFirstFriendDot(61, 200);

class Acceptance : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(a.valid() && b.valid() && !cloudUrl.isEmpty()) << "run inside tests/support/with-machines";
        // Installed as the README says: both profiles use the cloud server.
        for (Machine* m : {&a, &b})
            ASSERT_TRUE(m->useCloudServer(cloudUrl, qEnvironmentVariable("BRELVO_CLOUD_CA_FILE")));
    }

    // Signs in on the screen with the first provider's page; the user's id from the log.
    static QString signIn(Machine& m, const QString& email, const QString& name)
    {
        AppProcess& app = *m.app;
        const auto panel = m.openPanel();
        EXPECT_TRUE(panel) << "no panel on " << m.name.toStdString();
        if (!panel)
            return {};
        m.screenshot("sign-in");
        m.click(panel->id, 140, 205);
        if (!testutil::waitUntil([&] { return m.windowNamed("Sign in with Google"); }, 15000)) {
            ADD_FAILURE() << "no provider page\n" << app.output().toStdString();
            return {};
        }
        testutil::spin(300);
        // The page says the cloud server keeps the account.
        const QString page = m.screenshot("provider-page");
        const auto windows = m.windowsTitled("Sign in with Google");
        EXPECT_TRUE(!windows.empty() && textOn(page, "cloud server", windows.front().geometry)) << page.toStdString();
        m.type(email);
        m.key("Tab");
        m.type(name);
        m.key("Return");
        const int signedIn = app.waitForLine("Successfully signed in with Google");
        EXPECT_GE(signedIn, 0) << app.output().toStdString();
        const int started = app.waitForLine("AppDelegate: LAN services started for user ", 15000, signedIn);
        EXPECT_GE(started, 0) << app.output().toStdString();
        if (started < 0)
            return {};
        return app.output().split('\n').at(started).section("for user ", 1).trimmed();
    }

    // Ann clicks Ben's bubble in her floating panel (opened with the shortcut when it is not
    // showing); true once her log says which way it went.
    bool annPingsBen(const QString& via)
    {
        auto floating = a.waitForWindow([](const MachineWindow& w) { return w.geometry.size() == QSize(100, 100); }, 0);
        if (!floating) {
            a.key("ctrl+shift+p");
            floating = a.waitForWindow([](const MachineWindow& w) { return w.geometry.size() == QSize(100, 100); });
        }
        if (!floating)
            return false;
        const int before = a.app->lineCount();
        a.click(floating->id, 50, 50);
        return a.app->waitForLine("Message sent via " + via + " to Ben: Hey I am looking for you", 20000, before) >= 0;
    }

    // The "Enable LAN Messaging" switch on a screenshot of the panel, and whether it is on.
    static std::optional<std::pair<QRect, bool>> lanSwitch(const QString& shot, const QRect& panel)
    {
        const auto label = textOn(shot, "Enable LAN Messaging", panel);
        const auto track = label ? switchRightOf(shot, *label, panel) : std::nullopt;
        if (!track)
            return std::nullopt;
        const QRgb left = pixelOf(shot, QPoint(track->left() + 4, track->center().y()));
        return std::pair{*track, qBlue(left) > 200 && qRed(left) < 60};
    }

    // Opens the settings screen (the gear in the panel's header), turns the wheel until the
    // local-network card's switch shows and clicks it off; true once the services stopped.
    static bool switchLocalNetworkOff(Machine& m)
    {
        const auto panel = m.openPanel();
        if (!panel)
            return false;
        const QString list = m.screenshot("before-settings");
        m.click(panel->id, 252, 21);
        if (!testutil::waitUntil([&] { return differingPixels(list, m.screenshot("settings")) > 2000; }, 10000)) {
            ADD_FAILURE() << "no settings screen";
            return false;
        }
        m.run("xdotool", {"mousemove", "--window", panel->id, "140", "250"});
        std::optional<std::pair<QRect, bool>> found;
        for (int notch = 0; notch < 20 && !found; ++notch) {
            m.run("xdotool", {"click", "5"});
            testutil::spin(300);
            found = lanSwitch(m.screenshot("settings-local-network"), panel->geometry);
        }
        if (!found || !found->second) {
            ADD_FAILURE() << "no \"Enable LAN Messaging\" switch turned on";
            return false;
        }
        const int before = m.app->lineCount();
        m.click(panel->id, found->first.center().x() - panel->geometry.x(), found->first.center().y() - panel->geometry.y());
        if (m.app->waitForLine("AppDelegate: LAN services stopped", 10000, before) < 0)
            return false;
        // The switch turns grey (the card's details go, so it may move).
        EXPECT_TRUE(testutil::waitUntil([&] {
            const auto now = lanSwitch(m.screenshot("local-network-off"), panel->geometry);
            return now && !now->second;
        }, 30000));
        // Escape backs out of the settings to the main screen, and there closes the panel.
        m.key("Escape");
        testutil::spin(500);
        m.key("Escape");
        return testutil::waitUntil([&] { return !m.panelShown(); }, 5000);
    }

    QTemporaryDir root;
    // Each machine's files in a folder of its own: they share nothing but the server.
    Machine a{"ann", "MACHINE_A", root.path() + "/machine-a"};
    Machine b{"ben", "MACHINE_B", root.path() + "/machine-b"};
    const QString cloudUrl = qEnvironmentVariable("BRELVO_CLOUD_URL");
};

TEST_F(Acceptance, TwoPeopleFromAFreshStartToPings)
{
    // Ben's machine sleeps and wakes through a stand-in for logind on its system bus.
    QDBusConnection benSystemBus = QDBusConnection::connectToBus(qEnvironmentVariable("MACHINE_B_SYSTEM_BUS"), "ben-system");
    ASSERT_TRUE(benSystemBus.isConnected()) << benSystemBus.lastError().message().toStdString();
    FakeLogind logind(benSystemBus);
    ASSERT_TRUE(logind.registerOnBus()) << benSystemBus.lastError().message().toStdString();

    // Both start on fresh profiles: the hand in the tray, online.
    for (Machine* m : {&a, &b}) {
        AppProcess& app = m->start();
        ASSERT_GE(app.waitForLine("BrelvoApp: Ready", 30000), 0) << app.output().toStdString();
        ASSERT_GE(app.indexOf("Cloud: Using the cloud server at " + cloudUrl), 0) << app.output().toStdString();
        ASSERT_GE(app.waitForLine("NetworkMonitor: Local network available", 15000), 0) << app.output().toStdString();
        ASSERT_TRUE(m->trayItem()) << "no tray item on " << m->name.toStdString();
    }
    const QString annId = signIn(a, "ann@example.com", "Ann");
    const QString benId = signIn(b, "ben@example.com", "Ben");
    ASSERT_FALSE(annId.isEmpty());
    ASSERT_FALSE(benId.isEmpty());

    // The profile: the name from the provider's page is filled in; "Continue" saves it.
    for (Machine* m : {&a, &b}) {
        const auto panel = m->openPanel();
        ASSERT_TRUE(panel);
        const QString setup = m->screenshot("profile-setup");
        m->click(panel->id, 140, 356);
        QString after;
        ASSERT_TRUE(testutil::waitUntil([&] {
            after = m->screenshot("profile-done");
            return differingPixels(setup, after) > 2000;
        }, 15000)) << m->app->output().toStdString();
    }

    // Friends: Ann sends a request to Ben's address from the add-friend screen ("+");
    // it shows on Ben's Requests tab, where he accepts it.
    {
        const auto panel = a.openPanel();
        ASSERT_TRUE(panel);
        ASSERT_TRUE(a.clickAndSettle(panel->id, 247, 62));
        a.type("ben@example.com");
        testutil::spin(300);
        a.screenshot("add-friend");
        a.click(panel->id, 140, 183);
        const auto benPanel = b.openPanel();
        ASSERT_TRUE(benPanel);
        b.click(benPanel->id, 115, 63);
        // The request's row, with its accept button.
        QString requests;
        ASSERT_TRUE(testutil::waitUntil([&] {
            requests = b.screenshot("requests");
            const QRgb accept = pixelOf(requests, benPanel->geometry.topLeft() + QPoint(204, 128));
            return qGreen(accept) > 150 && qRed(accept) < 120;
        }, 20000)) << b.app->output().toStdString();
        b.click(benPanel->id, 204, 128);
        a.click(panel->id, 32, 30); // back to Ann's list
    }
    for (Machine* m : {&a, &b})
        ASSERT_GE(m->app->waitForLine("LANTrustValidator: Updated friends list (1 friends)", 20000), 0)
            << m->app->output().toStdString();

    // Over the local network: both hold the connection; Ann clicks Ben's bubble in her
    // floating panel and Ben's screen flashes "Hey I am looking for you".
    ASSERT_GE(a.app->waitForAnyLine({"LANConnectionManager: Connected to " + benId,
                                     "LANConnectionManager: Accepted handshake from " + benId}, 30000), 0)
        << a.app->output().toStdString();
    {
        // Ben's row in Ann's friends list, with a green status dot.
        const auto panel = a.openPanel();
        ASSERT_TRUE(panel);
        // The reopened window may show its old pixels for a moment: wait for the row.
        QRgb dot = 0;
        EXPECT_TRUE(testutil::waitUntil([&] {
            dot = pixelOf(a.screenshot("friend-online"), panel->geometry.topLeft() + kFirstFriendDot);
            return qGreen(dot) > 150 && qRed(dot) < 120;
        }, 10000)) << std::hex << dot;
        a.key("Escape");
    }
    const QString benCalm = b.screenshot("before-lan-ping");
    ASSERT_TRUE(annPingsBen("LAN")) << a.app->output().toStdString();
    a.screenshot("floating-panel");
    ASSERT_GE(b.app->waitForLine("IncomingMessageListener: Received LAN ping from Ann: Hey I am looking for you"), 0)
        << b.app->output().toStdString();
    QString flash;
    EXPECT_TRUE(testutil::waitUntil([&] {
        flash = b.screenshot("lan-ping-flash");
        return differingPixels(benCalm, flash) > 50000;
    }, 10000));

    {
        // With an effect: Ann opens Ben's composer from her list and picks confetti, the
        // first item of the casual button's menu, for "Turn around!".
        ASSERT_TRUE(b.backTo(benCalm)); // the first flash ends
        const auto panel = a.openPanel();
        ASSERT_TRUE(panel);
        ASSERT_TRUE(a.clickAndSettle(panel->id, 140, 183));
        a.screenshot("composer");
        a.run("xdotool", {"mousemove", "--window", panel->id, "140", "181"});
        testutil::spin(400);
        const int annBefore = a.app->lineCount(), benBefore = b.app->lineCount();
        std::optional<MachineWindow> menu;
        for (int attempt = 0; attempt < 4 && !menu; ++attempt) {
            a.click(panel->id, 195, 181, 3);
            menu = a.waitForWindow([&](const MachineWindow& w) {
                return w.id != panel->id && w.geometry.width() > 40 && w.geometry.height() > 60 && w.geometry.height() < 400;
            }, 3000);
        }
        ASSERT_TRUE(menu) << "no effect menu";
        testutil::spin(300);
        a.screenshot("effect-menu");
        const QString calm = b.screenshot("before-effect");
        a.key("Down");
        a.key("Return");
        ASSERT_GE(a.app->waitForLine("Message sent via LAN to Ben: Turn around! (urgent: false, silent: false, effect: confetti)",
                                     15000, annBefore), 0) << a.app->output().toStdString();
        ASSERT_GE(b.app->waitForLine("IncomingMessageListener: Received LAN ping from Ann: Turn around!", 15000, benBefore), 0)
            << b.app->output().toStdString();
        EXPECT_GE(b.app->indexOf("effect: confetti", benBefore), 0) << b.app->output().toStdString();
        EXPECT_TRUE(testutil::waitUntil([&] { return differingPixels(calm, b.screenshot("effect-flash")) > 50000; }, 10000));
        a.key("Escape");
        ASSERT_TRUE(b.backTo(calm)); // the flash ends
    }

    // Ben's desktop turns on do-not-disturb: Ann's ping is held back, nothing flashes. Then
    // a Focus file is staged and the desktop's switch goes off: the next one is held too.
    // When the Focus ends, both come as one summary.
    QDBusConnection benSession = QDBusConnection::connectToBus(qEnvironmentVariable("MACHINE_B_SESSION_BUS"), "ben-session");
    ASSERT_TRUE(benSession.isConnected()) << benSession.lastError().message().toStdString();
    FakeNotifications notifications;
    ASSERT_TRUE(notifications.registerOn(benSession)) << benSession.lastError().message().toStdString();
    int before = b.app->lineCount();
    notifications.value = true;
    ASSERT_GE(b.app->waitForLine("FocusProtectionManager: Check - focus:true (Do Not Disturb) screenShare:false -> shouldQueue:true",
                                 20000, before), 0) << b.app->output().toStdString();
    const QString quiet = b.screenshot("do-not-disturb");
    ASSERT_TRUE(annPingsBen("LAN")) << a.app->output().toStdString();
    ASSERT_GE(b.app->waitForLine("PingQueueManager: Enqueued ping from Ann - queue size: 1", 15000, before), 0)
        << b.app->output().toStdString();
    testutil::spin(1500);
    EXPECT_LT(differingPixels(quiet, b.screenshot("held-back")), 2000);

    const QString focusFile = b.app->configHome + "/brelvo/focus-assertions.json";
    {
        QFile f(focusFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"data":[{"storeAssertionRecords":[{"assertionDetails":)"
                R"({"assertionDetailsModeIdentifier":"com.apple.donotdisturb.mode.default"}}]}]})");
    }
    // Two checks from now: the second surely sees the desktop's switch off, and the file alone.
    const int switchedOff = b.app->lineCount();
    notifications.value = false;
    const int check = b.app->waitForLine("FocusProtectionManager: Check - focus:true", 15000, switchedOff);
    ASSERT_GE(check, 0) << b.app->output().toStdString();
    ASSERT_GE(b.app->waitForLine("FocusProtectionManager: Check - focus:true", 15000, check + 1), 0) << b.app->output().toStdString();
    ASSERT_TRUE(annPingsBen("LAN")) << a.app->output().toStdString();
    ASSERT_GE(b.app->waitForLine("PingQueueManager: Enqueued ping from Ann - queue size: 2", 15000, before), 0)
        << b.app->output().toStdString();
    ASSERT_TRUE(QFile::remove(focusFile));
    ASSERT_GE(b.app->waitForLine("PingQueueManager: Flushing 2 queued pings", 20000, before), 0) << b.app->output().toStdString();
    EXPECT_TRUE(testutil::waitUntil([&] { return differingPixels(quiet, b.screenshot("summary-flash")) > 50000; }, 10000));
    ASSERT_TRUE(b.backTo(quiet)); // the summary ends

    // The panel's own Do Not Disturb (the moon in Ben's header): a ping is neither shown nor
    // held; switched off again, the next one flashes.
    auto benPanel = b.openPanel();
    ASSERT_TRUE(benPanel);
    b.click(benPanel->id, 216, 21);
    // The header turns purple.
    const auto purple = [&](const QString& shot) {
        const QRgb header = pixelOf(shot, benPanel->geometry.topLeft() + QPoint(140, 8));
        return qBlue(header) - qGreen(header) > 20;
    };
    EXPECT_TRUE(testutil::waitUntil([&] { return purple(b.screenshot("panel-do-not-disturb")); }, 10000));
    b.key("Escape");
    ASSERT_TRUE(testutil::waitUntil([&] { return !b.panelShown(); }, 5000));
    const QString quietAgain = b.screenshot("before-silenced");
    before = b.app->lineCount();
    ASSERT_TRUE(annPingsBen("LAN")) << a.app->output().toStdString();
    ASSERT_GE(b.app->waitForLine("IncomingMessageListener: Received LAN ping from Ann", 15000, before), 0)
        << b.app->output().toStdString();
    testutil::spin(1500);
    EXPECT_EQ(b.app->indexOf("PingQueueManager: Enqueued", before), -1) << b.app->output().toStdString();
    EXPECT_LT(differingPixels(quietAgain, b.screenshot("silenced")), 2000);
    benPanel = b.openPanel();
    ASSERT_TRUE(benPanel);
    b.click(benPanel->id, 216, 21);
    EXPECT_TRUE(testutil::waitUntil([&] { return !purple(b.look()); }, 10000));
    b.key("Escape");
    ASSERT_TRUE(testutil::waitUntil([&] { return !b.panelShown(); }, 5000));
    const QString calm = b.screenshot("do-not-disturb-off");
    ASSERT_TRUE(annPingsBen("LAN")) << a.app->output().toStdString();
    EXPECT_TRUE(testutil::waitUntil([&] { return differingPixels(calm, b.screenshot("flash-again")) > 50000; }, 10000));
    ASSERT_TRUE(b.backTo(calm));

    // Ben's machine sleeps: Ann is told and the connection goes. It wakes: discovery starts
    // again and the two connect once more.
    ASSERT_TRUE(testutil::waitUntil([&] { return logind.inhibitCalls == 1; }, 10000));
    before = b.app->lineCount();
    logind.prepareForSleep(true);
    ASSERT_GE(b.app->waitForLine("AppDelegate: System going to sleep, disconnecting LAN peers", 10000, before), 0);
    ASSERT_TRUE(testutil::waitUntil([&] { return logind.released; }, 10000)) << b.app->output().toStdString();
    ASSERT_GE(a.app->waitForLine("LANConnectionManager: Disconnected from " + benId, 15000), 0) << a.app->output().toStdString();
    const int annBeforeWake = a.app->lineCount();
    before = b.app->lineCount();
    logind.prepareForSleep(false);
    ASSERT_GE(b.app->waitForLine("AppDelegate: System woke from sleep, refreshing LAN discovery", 10000, before), 0);
    ASSERT_GE(a.app->waitForAnyLine({"LANConnectionManager: Connected to " + benId,
                                     "LANConnectionManager: Accepted handshake from " + benId}, 30000, annBeforeWake), 0)
        << a.app->output().toStdString() << "\n----\n" << b.app->output().toStdString();

    // Ben quits from his tray menu ("q" chooses Quit): Ann is told before his program ends.
    const auto item = b.trayItem();
    ASSERT_TRUE(item);
    std::optional<MachineWindow> menu;
    for (int attempt = 0; attempt < 5 && !menu; ++attempt) {
        b.click(item->id, 6, 6, 3);
        menu = b.waitForWindow([&](const MachineWindow& w) {
            return w.id != item->id && w.geometry.height() < 200 && w.geometry.width() > 20;
        }, 3000);
    }
    ASSERT_TRUE(menu) << "no tray menu";
    testutil::spin(200);
    b.screenshot("tray-menu");
    const int annBeforeQuit = a.app->lineCount();
    b.key("q");
    ASSERT_TRUE(b.app->finish()) << b.app->output().toStdString();
    ASSERT_GE(a.app->waitForLine("LANConnectionManager: Disconnected from " + benId, 15000, annBeforeQuit), 0)
        << a.app->output().toStdString();
    b.screenshot("quit");
    // Ann opens her panel: Ben is listed, offline.
    {
        const auto panel = a.openPanel();
        ASSERT_TRUE(panel);
        QRgb dot = 0;
        EXPECT_TRUE(testutil::waitUntil([&] {
            dot = pixelOf(a.screenshot("friend-offline"), panel->geometry.topLeft() + kFirstFriendDot);
            return qAbs(qGreen(dot) - qRed(dot)) < 20 && qGreen(dot) > 90 && qGreen(dot) < 200;
        }, 10000)) << std::hex << dot;
    }

    // A stranger on Ben's network claims to be Ben: the same service name, its own key.
    // Ann's program finds it, and refuses it before sending anything.
    const QString keyFile = root.path() + "/stranger.key", certFile = root.path() + "/stranger.pem";
    b.run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                      "-subj", "/CN=" + benId, "-keyout", keyFile, "-out", certFile, "-batch"});
    ASSERT_TRUE(QFile::exists(certFile));
    QProcess strangerServer, strangerAdvert;
    const QStringList prefix = qEnvironmentVariable("MACHINE_B").split(' ', Qt::SkipEmptyParts);
    strangerServer.start(prefix.first(), prefix.mid(1) << "openssl" << "s_server" << "-quiet" << "-accept" << "47123"
                                                       << "-cert" << certFile << "-key" << keyFile);
    strangerAdvert.start(prefix.first(), prefix.mid(1) << "avahi-publish" << "-s" << "talvek-" + benId << "_talvek._tcp"
                                                       << "47123" << "userId=" + benId << "userName=Ben" << "version=1.0");
    const int refused = a.app->waitForLine("LANConnectionManager: Unverified key of " + benId, 40000, annBeforeQuit);
    EXPECT_GE(refused, 0) << a.app->output().toStdString();
    EXPECT_EQ(a.app->indexOf("LANConnectionManager: Connected to " + benId, annBeforeQuit), -1);
    for (QProcess* p : {&strangerAdvert, &strangerServer}) {
        p->terminate();
        if (!p->waitForFinished(5000)) {
            p->kill();
            p->waitForFinished(2000);
        }
    }

    // Through the cloud: Ben starts again (signed in at once); Ann turns the local network
    // off on her settings screen. Her ping goes through the cloud and flashes.
    b.start();
    ASSERT_GE(b.app->waitForLine("IncomingMessageListener: Started listening for user " + benId, 30000), 0)
        << b.app->output().toStdString();
    ASSERT_GE(b.app->waitForLine("BrelvoApp: Ready", 30000), 0) << b.app->output().toStdString();
    ASSERT_TRUE(b.trayItem());
    ASSERT_TRUE(switchLocalNetworkOff(a)) << a.app->output().toStdString();
    const QString benIdle = b.screenshot("before-cloud-ping");
    ASSERT_TRUE(annPingsBen("Firebase")) << a.app->output().toStdString();
    ASSERT_GE(b.app->waitForLine("IncomingMessageListener: Received Firebase ping from Ann: Hey I am looking for you", 20000), 0)
        << b.app->output().toStdString();
    EXPECT_TRUE(testutil::waitUntil([&] { return differingPixels(benIdle, b.screenshot("cloud-ping-flash")) > 50000; }, 10000));
    ASSERT_TRUE(a.app->terminateAndWait()) << a.app->output().toStdString();
    ASSERT_TRUE(b.app->terminateAndWait()) << b.app->output().toStdString();
}

} // namespace
