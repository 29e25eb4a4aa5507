// The real program on an X server with a window manager and a tray host, as a user meets its
// panel: an invitation on a desktop without a mail application answers in sight and says
// that no mail app took it; the "Clear All Pings" alert keeps the panel up, Return there
// keeps every ping, and the panel is still there once the alert has closed.
#include "app/AppProcess.h"
#include "app/XWindows.h"
#include "cloud/RoadProcess.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/CloudStore.h"

#include <QColor>
#include <QImage>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace {

QString shotPath(const QString& name)
{
    const QString dir = testutil::buildDir() + "/screenshots";
    QDir().mkpath(dir);
    return dir + "/" + name + ".png";
}

// The whole screen, kept for a person to look at.
bool shoot(const QString& name)
{
    QProcess p;
    p.start("import", {"-window", "root", shotPath(name)});
    return p.waitForFinished(20000) && p.exitCode() == 0;
}

// One window as it is on the screen now.
QImage grab(const XWindow& w, const QString& name)
{
    QProcess p;
    p.start("import", {"-window", w.id, shotPath(name)});
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return {};
    return QImage(shotPath(name));
}

// Pixels of an image whose colour passes pred.
int countPixels(const QImage& image, const std::function<bool(const QColor&)>& pred)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += pred(image.pixelColor(x, y)) ? 1 : 0;
    return n;
}

bool reddish(const QColor& c)
{
    return c.red() > c.green() + 90 && c.red() > c.blue() + 90;
}

bool greenish(const QColor& c)
{
    return c.green() > c.red() + 60 && c.green() > c.blue() + 30;
}

bool hasPanel(qint64 pid)
{
    return windowOf(pid, [](const QRect& r) { return r.size() == QSize(280, 400); }).has_value();
}

// A window of the process other than the panel (an alert, a dialog).
std::optional<XWindow> dialogOf(qint64 pid)
{
    return windowOf(pid, [](const QRect& r) { return r.size() != QSize(280, 400) && r.width() > 64; });
}

// Where the panel draws what the test clicks, in panel coordinates: the header's add-friend
// button and pings tab, the pings tab's "Clear All", the add-friend screen's back button,
// e-mail field and "Send Request".
constexpr QPoint kAddButton(248, 62);
constexpr QPoint kPingsTab(183, 62);
constexpr QPoint kClearAll(238, 106);
constexpr QPoint kBackButton(32, 30);
constexpr QPoint kEmailField(140, 122);
constexpr QPoint kSendButton(140, 183);

class AppPanelAnswers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariable("WITH_X11_TRAY") != QLatin1String("1"))
            GTEST_SKIP() << "needs a tray host";
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(noTools.isValid());
        QDir().mkpath(root.path() + "/data/brelvo");
        {
            RoadProcess p(ROAD_PROFILE, root.path(), "ann");
            ASSERT_FALSE(p.waitFor("READY").isEmpty());
            p.send("signup ann@example.com correct-horse-battery");
            annId = p.waitFor("UID ", 30000).mid(4);
        }
        ASSERT_FALSE(annId.isEmpty());
        seeder = std::make_unique<CloudSeeder>(root.path() + "/data/brelvo/cloud.sqlite");
        const CloudDocumentRef ann = CloudStore::collection("users").document(annId);
        ASSERT_TRUE(seeder->setData(ann, {{"name", "Ann"}, {"email", "ann@example.com"},
                                          {"profile_completed", true}}).ok());
        // Two pings of today, already read (no flash).
        for (const QString& id : {QStringLiteral("p1"), QStringLiteral("p2")})
            ASSERT_TRUE(seeder->setData(ann.collection("incoming_pings").document(id),
                                        {{"message", "Turn around!"}, {"sender_id", "ben"}, {"sender_name", "Ben"},
                                         {"timestamp", CloudValue::serverTimestamp()}, {"read", true}}).ok());
        app = std::make_unique<AppProcess>(root.path(), "ann");
        app->writeSettings({"lan_enabled=false"});
        // A desktop without a mail application: no opener on the program's path.
        app->setEnv("PATH", noTools.path());
        app->setEnv("BROWSER", "");
        app->setEnv("DEFAULT_BROWSER", "");
    }

    int storedPings()
    {
        const auto all = seeder->getDocuments(
            CloudStore::collection("users").document(annId).collection("incoming_pings"));
        return all ? int(all->documents().size()) : -1;
    }

    QTemporaryDir root;
    QTemporaryDir noTools;
    std::unique_ptr<CloudSeeder> seeder;
    std::unique_ptr<AppProcess> app;
    QString annId;
};

TEST_F(AppPanelAnswers, InvitationWithoutMailAppAndClearAllAlertAsAUserMeetsThem)
{
    app->start();
    ASSERT_GE(app->waitForLine("BrelvoApp: Ready"), 0) << app->output().toStdString();
    const qint64 pid = app->process().processId();
    const std::optional<XWindow> panel = openPanel(pid);
    ASSERT_TRUE(panel) << "no panel from the tray item\n" << app->output().toStdString();
    testutil::spin(800);

    // The add-friend screen: an address nobody has, sent on a desktop with no mail app.
    clickAt(*panel, kAddButton);
    testutil::spin(600);
    clickAt(*panel, kEmailField);
    run("xdotool", {"type", "--delay", "20", "nobody@example.org"});
    testutil::spin(300);
    const QImage before = grab(*panel, "app-answers-addfriend-typed");
    ASSERT_FALSE(before.isNull());
    EXPECT_LT(countPixels(before, reddish), 20) << "a red banner before anything was sent";
    clickAt(*panel, kSendButton);
    ASSERT_GE(app->waitForLine("FriendRequestViewModel: No mail application could be opened for the invitation"), 0)
        << app->output().toStdString();
    // The answer is in sight: the red banner's symbol and text, and no green success.
    QImage answered;
    EXPECT_TRUE(testutil::waitUntil([&] {
        answered = grab(*panel, "app-answers-addfriend-answered");
        return !answered.isNull() && countPixels(answered, reddish) > 60;
    }, 5000)) << "no error banner in sight";
    EXPECT_LT(countPixels(answered, greenish), 20) << "a success banner for a mail nobody opened";
    ASSERT_TRUE(shoot("app-answers-invite"));

    // Back on the main screen, the pings tab and its "Clear All".
    clickAt(*panel, kBackButton);
    testutil::spin(600);
    clickAt(*panel, kPingsTab);
    testutil::spin(600);
    ASSERT_EQ(storedPings(), 2);
    clickAt(*panel, kClearAll);
    std::optional<XWindow> alert;
    ASSERT_TRUE(testutil::waitUntil([&] {
        alert = dialogOf(pid);
        return alert.has_value();
    }, 10000)) << "no alert";
    // The alert takes the focus; the panel stays under it.
    EXPECT_TRUE(testutil::waitUntil([&] { return run("xdotool", {"getactivewindow"}).trimmed() == alert->id; }, 5000));
    testutil::spin(800);
    EXPECT_TRUE(hasPanel(pid)) << "the panel went away behind its own alert";
    ASSERT_TRUE(shoot("app-answers-alert"));
    // A fixed-size alert: nothing to maximise.
    EXPECT_FALSE(run("xprop", {"-id", alert->id, "_NET_WM_ALLOWED_ACTIONS"}).contains("MAXIMIZE"));

    // Return answers the default button, Cancel: every ping stays.
    run("xdotool", {"key", "Return"});
    EXPECT_TRUE(testutil::waitUntil([&] { return !dialogOf(pid); }, 5000)) << "the alert did not close";
    testutil::spin(800);
    EXPECT_EQ(storedPings(), 2);
    EXPECT_TRUE(hasPanel(pid)) << "the panel did not stay after its alert";
    EXPECT_TRUE(testutil::waitUntil([&] { return run("xdotool", {"getactivewindow"}).trimmed() == panel->id; }, 5000))
        << "the panel did not take the focus back";
    ASSERT_TRUE(shoot("app-answers-after-alert"));

    // The panel still closes as a popup does once the focus goes elsewhere.
    run("xdotool", {"key", "Escape"});
    EXPECT_TRUE(testutil::waitUntil([&] { return !hasPanel(pid); }, 5000));

    EXPECT_TRUE(app->terminateAndWait()) << app->output().toStdString();
}

} // namespace
