// Two hosts joined only by a link without a gateway (with-avahi-pair: a veth pair between two
// private namespaces, 10.211.0.1/24 and .2/24, no default route), each with its own Avahi, on
// the test's X server with a tray host. The real program counts that link as a network: signed
// out, it shows the sign-in screen (not the offline one); two friends signed in on the two
// hosts, sharing the embedded cloud, ping each other from their panels over the local
// network. Signing out stops the local-network services and says so; a profile that never
// ran them says nothing of the kind.
#include "app/AppPair.h"
#include "app/XWindows.h"

#include <QImage>

namespace {

// In panel coordinates: the header's settings button, the first friend row, the first quick
// message of the composer and its casual send button, and the sign-in screen's Google button.
constexpr QPoint kSettingsButton(252, 20);
constexpr QPoint kFirstFriendRow(120, 185);
constexpr QPoint kFirstQuickMessage(60, 181);
constexpr QPoint kCasualButton(195, 181);
constexpr QPoint kGoogleButton(140, 205);

QImage grab(const XWindow& w, const QString& name)
{
    const QString file = screenshots::path(name);
    QProcess p;
    p.start("import", {"-window", w.id, file});
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return {};
    return QImage(file);
}

QColor pixelOf(const XWindow& w, QPoint at)
{
    const QImage image = grab(w, "app-no-gateway-probe");
    return image.isNull() ? QColor() : image.pixelColor(at);
}

bool windowNamed(const QString& name)
{
    return !run("xdotool", {"search", "--onlyvisible", "--name", name}).trimmed().isEmpty();
}

bool panelShown(qint64 pid)
{
    for (const XWindow& w : windowsOf(pid))
        if (w.geometry.size() == QSize(280, 400))
            return true;
    return false;
}

// A flash panel of the process: a window as large as the screen (1280x800). While one is up it
// takes every click on the screen, the tray item's included.
bool flashShown(qint64 pid)
{
    for (const XWindow& w : windowsOf(pid))
        if (w.geometry.width() >= 1280 && w.geometry.height() >= 800)
            return true;
    return false;
}

std::string windowsText(qint64 pid)
{
    std::string out;
    for (const XWindow& w : windowsOf(pid))
        out += w.id.toStdString() + " " + std::to_string(w.geometry.x()) + "," + std::to_string(w.geometry.y()) + " "
            + std::to_string(w.geometry.width()) + "x" + std::to_string(w.geometry.height()) + "\n";
    return out;
}

class AppNoGateway : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariable("WITH_X11_TRAY") != QLatin1String("1"))
            GTEST_SKIP() << "needs a tray host";
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("WITH_AVAHI_PEER")) << "needs with-avahi-pair";
        ASSERT_TRUE(root.isValid());
        QDir().mkpath(root.path() + "/data/brelvo");
    }

    QString signUp(const QString& profile, const QString& name)
    {
        QString uid;
        {
            RoadProcess p(ROAD_PROFILE, root.path(), profile);
            if (p.waitFor("READY").isEmpty())
                return {};
            p.send("signup " + profile + "@example.com correct-horse-battery");
            uid = p.waitFor("UID ", 30000).mid(4);
        }
        CloudSeeder seeder(root.path() + "/data/brelvo/cloud.sqlite");
        EXPECT_TRUE(seeder.setData(CloudStore::collection("users").document(uid),
                                   {{"name", name}, {"email", profile + "@example.com"}, {"profile_completed", true}})
                        .ok());
        return uid;
    }
    void befriend(const QString& a, const QString& b)
    {
        CloudSeeder seeder(root.path() + "/data/brelvo/cloud.sqlite");
        const CloudCollectionRef users = CloudStore::collection("users");
        EXPECT_TRUE(seeder.setData(users.document(a).collection("friends").document(b), {{"friend_user_id", b}}).ok());
        EXPECT_TRUE(seeder.setData(users.document(b).collection("friends").document(a), {{"friend_user_id", a}}).ok());
    }

    // From the main screen of the open panel: the friend in the first row gets the first
    // quick message, sent casually.
    static ::testing::AssertionResult pingFirstFriend(const XWindow& panel)
    {
        if (!testutil::waitUntil([&] {
                const QColor c = pixelOf(panel, QPoint(36, kFirstFriendRow.y()));
                return c.isValid() && c.blue() > c.red() + 40 && c.blue() > c.green() + 40;
            }, 20000))
            return ::testing::AssertionFailure() << "no friend row";
        clickAt(panel, kFirstFriendRow);
        testutil::spin(500);
        pointAt(panel, kFirstQuickMessage);
        if (!testutil::waitUntil([&] {
                const QColor c = pixelOf(panel, kCasualButton + QPoint(9, 0));
                return c.isValid() && c.blue() > c.red() + 20;
            }, 15000))
            return ::testing::AssertionFailure() << "no send buttons";
        clickAt(panel, kCasualButton);
        return ::testing::AssertionSuccess();
    }

    // From the main screen of the open panel: the settings screen, scrolled to its end, and
    // its "Sign Out" button (found by its red text).
    static ::testing::AssertionResult signOutFrom(const XWindow& panel)
    {
        clickAt(panel, kSettingsButton);
        testutil::spin(600);
        pointAt(panel, QPoint(140, 250));
        for (int i = 0; i < 30; ++i)
            run("xdotool", {"click", "5"});
        testutil::spin(500);
        const QImage image = grab(panel, "app-no-gateway-settings-end");
        QRect red;
        for (int y = 200; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.red() > 170 && c.green() < 110 && c.blue() < 110)
                    red |= QRect(x, y, 1, 1);
            }
        }
        if (red.isEmpty())
            return ::testing::AssertionFailure() << "no \"Sign Out\" button";
        clickAt(panel, red.center());
        return ::testing::AssertionSuccess();
    }

    QTemporaryDir root;
};

TEST_F(AppNoGateway, TheLinkCountsAsANetworkAndSignedOutShowsTheSignInScreen)
{
    // The link is the namespace's only one, and nothing routes beyond it.
    EXPECT_TRUE(run("ip", {"route", "show", "default"}).trimmed().isEmpty());
    EXPECT_TRUE(run("ip", {"-6", "route", "show", "default"}).trimmed().isEmpty());
    EXPECT_TRUE(run("ip", {"-4", "-o", "addr", "show", "dev", "va"}).contains("10.211.0.1/24"));

    AppProcess kay(root.path(), "kay");
    kay.writeSettings({"lan_enabled=true"});
    kay.start();
    ASSERT_GE(kay.waitForLine("BrelvoApp: Ready"), 0) << kay.output().toStdString();
    ASSERT_GE(kay.waitForLine("NetworkMonitor: Local network available via Ethernet"), 0) << kay.output().toStdString();
    EXPECT_LT(kay.indexOf("NetworkMonitor: Lost local network connectivity"), 0) << kay.output().toStdString();

    const std::optional<XWindow> panel = openPanel(kay.process().processId());
    ASSERT_TRUE(panel) << "no panel from the tray item";
    testutil::spin(800);
    ASSERT_TRUE(screenshots::take("app-no-gateway-sign-in"));
    // Only the sign-in screen has the Google button, which opens the provider's page.
    clickAt(*panel, kGoogleButton);
    EXPECT_TRUE(testutil::waitUntil([] { return windowNamed("Sign in with Google"); }, 10000))
        << "no sign-in screen\n" << kay.output().toStdString();
    EXPECT_TRUE(kay.terminateAndWait()) << kay.output().toStdString();
}

TEST_F(AppNoGateway, FriendsOnTwoHostsPingEachOtherOverTheLinkAndSignOutStopsTheServices)
{
    const QString annId = signUp("ann", "Ann");
    const QString benId = signUp("ben", "Ben");
    ASSERT_FALSE(annId.isEmpty());
    ASSERT_FALSE(benId.isEmpty());
    befriend(annId, benId);

    AppProcess ann(root.path(), "ann");
    AppProcess ben(root.path(), "ben");
    ann.writeSettings({"lan_enabled=true"});
    ben.writeSettings({"lan_enabled=true"});
    ann.start();
    ben.startVia(qEnvironmentVariable("WITH_AVAHI_PEER").split(' ', Qt::SkipEmptyParts));
    const auto both = [&] { return "Ann:\n" + ann.output().toStdString() + "\nBen:\n" + ben.output().toStdString(); };
    for (auto [p, me] : {std::pair{&ann, annId}, std::pair{&ben, benId}}) {
        ASSERT_GE(p->waitForLine("AppDelegate: LAN services started for user " + me, 30000), 0) << both();
        ASSERT_GE(p->waitForLine("BrelvoApp: Ready"), 0) << both();
    }
    for (auto [p, other] : {std::pair{&ann, benId}, std::pair{&ben, annId}}) {
        ASSERT_GE(p->waitForAnyLine({"LANConnectionManager: Connected to " + other,
                                     "LANConnectionManager: Accepted handshake from " + other}, 40000), 0)
            << both();
    }
    testutil::spin(1000);
    ASSERT_TRUE(screenshots::take("app-no-gateway-before"));

    // Ann pings Ben from her panel; it goes over the link, shown under the name in Ann's own
    // profile, whatever the frame says.
    const qint64 annPid = ann.process().processId();
    const qint64 benPid = ben.process().processId();
    std::optional<XWindow> panel = openPanel(annPid);
    ASSERT_TRUE(panel) << "no panel for Ann";
    ASSERT_TRUE(pingFirstFriend(*panel));
    ASSERT_GE(ben.waitForLine("IncomingMessageListener: Received LAN ping from Ann: Turn around!", 20000), 0)
        << "Ann:\n" << ann.output().toStdString() << "\nBen:\n" << ben.output().toStdString();
    testutil::spin(1500);
    ASSERT_TRUE(screenshots::take("app-no-gateway-ben-flash"));
    EXPECT_GT(screenshots::differingPixels("app-no-gateway-before", "app-no-gateway-ben-flash"), 100 * 100);
    run("xdotool", {"key", "Escape"});
    EXPECT_TRUE(testutil::waitUntil([&] { return !panelShown(annPid); }, 5000));
    // The casual flash goes by itself (after 5 s).
    ASSERT_TRUE(testutil::waitUntil([&] { return !flashShown(benPid); }, 20000)) << windowsText(benPid);

    // Ben answers from his.
    panel = openPanel(benPid);
    ASSERT_TRUE(panel) << "no panel for Ben\n" << windowsText(benPid) << "Ben:\n" << ben.output().toStdString();
    ASSERT_TRUE(pingFirstFriend(*panel));
    ASSERT_GE(ann.waitForLine("IncomingMessageListener: Received LAN ping from Ben: Turn around!", 20000), 0)
        << "Ann:\n" << ann.output().toStdString() << "\nBen:\n" << ben.output().toStdString();
    testutil::spin(1500);
    ASSERT_TRUE(screenshots::take("app-no-gateway-ann-flash"));
    for (AppProcess* p : {&ann, &ben})
        EXPECT_LT(p->indexOf("LAN send failed, falling back to Firebase"), 0) << p->output().toStdString();
    // Ann's flash, above Ben's panel, goes by itself.
    ASSERT_TRUE(testutil::waitUntil([&] { return !flashShown(annPid); }, 20000)) << windowsText(annPid);

    // Ben signs out: the services stop (Ann is told) and the line says so.
    const int beforeSignOut = ben.lineCount();
    ASSERT_TRUE(signOutFrom(*panel));
    const int stopped = ben.waitForLine("IncomingMessageListener: Stopped listening", 10000, beforeSignOut);
    ASSERT_GE(stopped, 0) << ben.output().toStdString();
    EXPECT_GE(ben.waitForLine("AppDelegate: LAN services stopped", 5000, beforeSignOut), 0) << ben.output().toStdString();
    EXPECT_GE(ann.waitForLine("LANConnectionManager: Disconnected from " + benId, 10000), 0) << ann.output().toStdString();

    EXPECT_TRUE(ann.terminateAndWait()) << ann.output().toStdString();
    EXPECT_TRUE(ben.terminateAndWait()) << ben.output().toStdString();
}

TEST_F(AppNoGateway, SigningOutWithoutLocalNetworkServicesSaysNothingOfThem)
{
    signUp("dee", "Dee");
    AppProcess dee(root.path(), "dee");
    dee.writeSettings({"lan_enabled=false"});
    dee.start();
    ASSERT_GE(dee.waitForLine("AppDelegate: LAN services disabled in preferences"), 0) << dee.output().toStdString();
    ASSERT_GE(dee.waitForLine("BrelvoApp: Ready"), 0) << dee.output().toStdString();
    const std::optional<XWindow> panel = openPanel(dee.process().processId());
    ASSERT_TRUE(panel) << "no panel";
    testutil::spin(800);
    ASSERT_TRUE(signOutFrom(*panel));
    ASSERT_GE(dee.waitForLine("IncomingMessageListener: Stopped listening", 10000), 0) << dee.output().toStdString();
    testutil::spin(500);
    EXPECT_LT(dee.indexOf("AppDelegate: LAN services stopped"), 0) << dee.output().toStdString();
    // Nothing of the local network ran, before or after opening the settings.
    EXPECT_LT(dee.indexOf("LANServiceManager:"), 0) << dee.output().toStdString();
    EXPECT_LT(dee.indexOf("LANTrustValidator:"), 0) << dee.output().toStdString();
    // Quitting still runs the stop steps in full.
    const int beforeQuit = dee.lineCount();
    EXPECT_TRUE(dee.terminateAndWait()) << dee.output().toStdString();
    EXPECT_GE(dee.indexOf("AppDelegate: LAN services stopped", beforeQuit), 0) << dee.output().toStdString();
}

} // namespace
