// Two real brelvo programs on two profiles whose users are friends: Ann, on the test's X
// server with a tray host, opens her panel, picks Ben in the friends tab and sends a quick
// message; Ben, on a second X server of his own, flashes it.
#include "app/AppProcess.h"
#include "app/XWindows.h"
#include "cloud/RoadProcess.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/CloudStore.h"

#include <QColor>
#include <QImage>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <memory>

namespace {

// A bare Xvfb of the test's own (no window manager), stopped by its pid at the end.
class SecondScreen {
public:
    bool start()
    {
        m_fd.setFileTemplate(QDir::tempPath() + "/brelvo-display.XXXXXX");
        if (!m_fd.open())
            return false;
        m_xvfb.setProgram("sh");
        // -displayfd reports the display number it chose on fd 3.
        m_xvfb.setArguments({QStringLiteral("-c"),
                             QStringLiteral("exec Xvfb -displayfd 3 -screen 0 1024x640x24 -nolisten tcp 3>\"$0\""),
                             m_fd.fileName()});
        m_xvfb.start();
        if (!m_xvfb.waitForStarted(5000))
            return false;
        testutil::waitUntil([&] {
            QFile f(m_fd.fileName());
            return f.open(QIODevice::ReadOnly) && !f.readAll().trimmed().isEmpty();
        }, 10000);
        QFile f(m_fd.fileName());
        f.open(QIODevice::ReadOnly);
        const QByteArray n = f.readAll().trimmed();
        display = n.isEmpty() ? QString() : ":" + QString::fromLatin1(n);
        return !display.isEmpty();
    }
    ~SecondScreen()
    {
        if (m_xvfb.state() != QProcess::NotRunning) {
            m_xvfb.terminate();
            if (!m_xvfb.waitForFinished(5000))
                m_xvfb.kill();
            m_xvfb.waitForFinished(2000);
        }
    }
    QString display;

private:
    QTemporaryFile m_fd;
    QProcess m_xvfb;
};

QString shotPath(const QString& name)
{
    const QString dir = testutil::buildDir() + "/screenshots";
    QDir().mkpath(dir);
    return dir + "/" + name + ".png";
}

bool shoot(const QString& name, const QString& display = {})
{
    QProcess p;
    QStringList args;
    if (!display.isEmpty())
        args << "-display" << display;
    args << "-window" << "root" << shotPath(name);
    p.start("import", args);
    return p.waitForFinished(20000) && p.exitCode() == 0;
}

qint64 differingPixels(const QString& a, const QString& b)
{
    return testutil::differingPixels(shotPath(a), shotPath(b));
}

// One pixel of a window as it is on the screen now.
QColor pixelOf(const XWindow& w, QPoint at)
{
    const QString file = shotPath("app-panel-probe");
    QProcess p;
    p.start("import", {"-window", w.id, file});
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return {};
    return QImage(file).pixelColor(at);
}

class AppPanelPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariable("WITH_X11_TRAY") != QLatin1String("1"))
            GTEST_SKIP() << "needs a tray host";
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(benScreen.start()) << "no second X server";
        QDir().mkpath(root.path() + "/data/brelvo");
        annId = signUp("ann", "ann@example.com");
        benId = signUp("ben", "ben@example.com");
        ASSERT_FALSE(annId.isEmpty());
        ASSERT_FALSE(benId.isEmpty());

        CloudSeeder seeder(root.path() + "/data/brelvo/cloud.sqlite");
        const CloudCollectionRef users = CloudStore::collection("users");
        ASSERT_TRUE(seeder.setData(users.document(annId), {{"name", "Ann"}, {"email", "ann@example.com"},
                                                           {"profile_completed", true}}).ok());
        ASSERT_TRUE(seeder.setData(users.document(benId), {{"name", "Ben"}, {"email", "ben@example.com"},
                                                           {"profile_completed", true}}).ok());
        ASSERT_TRUE(seeder.setData(users.document(annId).collection("friends").document(benId),
                                   {{"friend_user_id", benId}}).ok());
        ASSERT_TRUE(seeder.setData(users.document(benId).collection("friends").document(annId),
                                   {{"friend_user_id", annId}}).ok());
        ann = std::make_unique<AppProcess>(root.path(), "ann");
        ben = std::make_unique<AppProcess>(root.path(), "ben");
        ben->setEnv("DISPLAY", benScreen.display);
        for (AppProcess* p : {ann.get(), ben.get()})
            p->writeSettings({"lan_enabled=false"});
    }

    QString signUp(const QString& profile, const QString& email)
    {
        RoadProcess p(ROAD_PROFILE, root.path(), profile);
        if (p.waitFor("READY").isEmpty())
            return {};
        p.send("signup " + email + " correct-horse-battery");
        return p.waitFor("UID ", 30000).mid(4);
    }

    QTemporaryDir root;
    SecondScreen benScreen;
    std::unique_ptr<AppProcess> ann;
    std::unique_ptr<AppProcess> ben;
    QString annId;
    QString benId;
};

// Where the panel draws what the test clicks, in panel coordinates: the first friend row
// under the header (about 91 high) and the search bar (about 52), and the first quick
// message under the composer's header, the custom row and the "Quick messages" separator,
// with its casual button second of the three at its trailing edge.
constexpr QPoint kFirstFriendRow(120, 185);
constexpr QPoint kFirstQuickMessage(60, 181);

TEST_F(AppPanelPair, APanelPingFromOneProgramFlashesOnTheFriendsScreen)
{
    ben->start();
    ASSERT_GE(ben->waitForLine("IncomingMessageListener: Started listening for user " + benId), 0)
        << ben->output().toStdString();
    ann->start();
    ASSERT_GE(ann->waitForLine("BrelvoApp: Ready"), 0) << ann->output().toStdString();
    ASSERT_GE(ben->waitForLine("BrelvoApp: Ready"), 0) << ben->output().toStdString();
    const qint64 annPid = ann->process().processId();

    // Ann's tray item opens her panel.
    const std::optional<XWindow> panel = openPanel(annPid);
    ASSERT_TRUE(panel) << "no panel from the tray item";
    // The friends list has arrived once Ben's avatar (blue to purple) is drawn in the first row.
    const QPoint avatar(14 + 22, kFirstFriendRow.y());
    EXPECT_TRUE(testutil::waitUntil([&] {
        const QColor c = pixelOf(*panel, avatar);
        return c.isValid() && c.blue() > c.red() + 40 && c.blue() > c.green() + 40;
    }, 15000)) << "no friend row";
    ASSERT_TRUE(shoot("app-panel-ann-friends"));
    ASSERT_TRUE(shoot("app-panel-ben-before", benScreen.display));

    // Ben's row opens the composer; the pointer over the first quick message shows its buttons.
    clickAt(*panel, kFirstFriendRow);
    testutil::spin(500);
    pointAt(*panel, kFirstQuickMessage);
    // The casual button of "Turn around!": about 196 to 222 across, left of the urgent one.
    const QPoint casual(195, kFirstQuickMessage.y());
    EXPECT_TRUE(testutil::waitUntil([&] {
        // Its circle, tinted blue, beside the symbol.
        const QColor c = pixelOf(*panel, casual + QPoint(9, 0));
        return c.isValid() && c.blue() > c.red() + 20;
    }, 10000)) << "no send buttons";
    ASSERT_TRUE(shoot("app-panel-ann-composer"));
    EXPECT_GT(differingPixels("app-panel-ann-friends", "app-panel-ann-composer"), 280 * 100)
        << "the composer did not open";

    clickAt(*panel, casual);
    ASSERT_GE(ben->waitForLine("IncomingMessageListener: Received Firebase ping from Ann: Turn around!", 20000), 0)
        << "Ann:\n" << ann->output().toStdString() << "\nBen:\n" << ben->output().toStdString();
    testutil::spin(1500); // the flash fades in
    ASSERT_TRUE(shoot("app-panel-ben-flash", benScreen.display));
    ASSERT_TRUE(shoot("app-panel-ann-sent"));
    // The flash covers a good part of Ben's screen (1024x640).
    EXPECT_GT(differingPixels("app-panel-ben-before", "app-panel-ben-flash"), 1024 * 640 / 20);
    // Ann's panel is back on the friends tab, with the toast over it.
    EXPECT_GT(differingPixels("app-panel-ann-composer", "app-panel-ann-sent"), 280 * 100);

    EXPECT_TRUE(ann->terminateAndWait()) << ann->output().toStdString();
    EXPECT_TRUE(ben->terminateAndWait()) << ben->output().toStdString();
}

} // namespace
