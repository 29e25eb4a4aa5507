// The real program by keyboard alone, and as a screen reader finds it: on a private X server
// with a window manager and a tray host, inside a private Avahi, with Qt's accessibility
// bridge on a private session bus. xdotool types Tab, Return, Space and Escape only (the
// panel itself is opened from its tray item): sign in, open a composer and send a ping, add
// friends (the field stays in sight and keeps the focus after each answer), accept a request,
// open every settings screen. AT-SPI (tests/app/atspi-controls.py) tells which control has the
// focus and lists each screen's controls, compared with a table of roles and names. On the way
// the wheel over "Delivery Priority" scrolls the settings and leaves "lan_priority" as it was,
// and a friend with a photo who is on the local network shows the badge and the dot over it.
#include "app/AppProcess.h"
#include "app/PrivateLink.h"
#include "app/XWindows.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/CloudStore.h"
#include "support/LocalHttpServer.h"
#include "support/TestImages.h"

#include <QImage>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

namespace {

struct Control {
    QString role;
    QString name;
    bool focusable = false;
    QRect extents; // screen coordinates
    QString text;
    QString label; // the label it is labelled by
    // What a screen reader calls it: its name, or its label's.
    bool named(const QString& n) const { return name == n || label == n; }
};

// What AT-SPI tells of the program now: every showing control, or the focused one.
QList<Control> controls(bool focusedOnly = false)
{
    QProcess p;
    QStringList args{testutil::sourceDir() + "/tests/app/atspi-controls.py", "brelvo"};
    if (focusedOnly)
        args << "--focused";
    p.start("/usr/bin/python3", args);
    if (!p.waitForFinished(20000))
        return {};
    QList<Control> out;
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split('\t');
        if (f.size() < 9)
            continue;
        out.append({f[0], f[1], f[2] == "1", QRect(f[3].toInt(), f[4].toInt(), f[5].toInt(), f[6].toInt()), f[7], f[8]});
    }
    return out;
}

std::optional<Control> focused()
{
    const QList<Control> all = controls(true);
    return all.isEmpty() ? std::nullopt : std::optional<Control>(all.last());
}

QString describe(const QList<Control>& all)
{
    QStringList out;
    for (const Control& c : all)
        out << QStringLiteral("  %1 \"%2\"%3%4")
                   .arg(c.role, c.name, c.label.isEmpty() ? QString() : " labelled \"" + c.label + "\"",
                        c.focusable ? " (focusable)" : "");
    return out.join('\n');
}

void key(const QString& name)
{
    run("xdotool", {"key", "--clearmodifiers", name});
    testutil::spin(300);
}

// Presses Tab until the control named `name` has the focus (at most `presses` times); every
// control passed on the way must have a name.
::testing::AssertionResult tabTo(const QString& name, int presses = 40)
{
    QStringList passed;
    for (int i = 0; i < presses; ++i) {
        key("Tab");
        const std::optional<Control> f = focused();
        const QString at = f ? f->role + " \"" + f->name + "\"" : QStringLiteral("nothing");
        passed << at;
        if (f && f->name.isEmpty())
            return ::testing::AssertionFailure() << "Tab reached a control without a name: " << at.toStdString();
        if (f && f->named(name))
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "Tab never reached \"" << name.toStdString() << "\"; it went "
                                         << passed.join(", ").toStdString();
}

// Every (role, name) of `expected` is among the showing controls, and no control that takes
// the focus is without a name.
::testing::AssertionResult screenHas(const QList<std::pair<QString, QString>>& expected)
{
    QList<Control> all;
    QStringList missing;
    // The tree follows a screen change within a moment.
    testutil::waitUntil([&] {
        all = controls();
        missing.clear();
        for (const auto& [role, name] : expected) {
            const bool there = std::any_of(all.cbegin(), all.cend(),
                                           [&](const Control& c) { return c.role == role && c.named(name); });
            if (!there)
                missing << role + " \"" + name + "\"";
        }
        return missing.isEmpty();
    }, 5000);
    if (!missing.isEmpty())
        return ::testing::AssertionFailure() << "missing: " << missing.join(", ").toStdString() << "\nfound:\n"
                                             << describe(all).toStdString();
    for (const Control& c : all)
        if (c.focusable && c.name.isEmpty())
            return ::testing::AssertionFailure() << "a " << c.role.toStdString() << " without a name\n"
                                                 << describe(all).toStdString();
    return ::testing::AssertionSuccess();
}

QString shotPath(const QString& name)
{
    const QString dir = testutil::buildDir() + "/screenshots";
    QDir().mkpath(dir);
    return dir + "/" + name + ".png";
}

// The screen as it is now, kept for a person to look at.
QImage shoot(const QString& name)
{
    testutil::spin(300);
    QProcess p;
    p.start("import", {"-window", "root", shotPath(name)});
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return {};
    return QImage(shotPath(name));
}

int countPixels(const QImage& image, const QRect& r, const std::function<bool(const QColor&)>& pred)
{
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += image.rect().contains(x, y) && pred(image.pixelColor(x, y)) ? 1 : 0;
    return n;
}

class AppKeyboard : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariable("WITH_X11_TRAY") != QLatin1String("1"))
            GTEST_SKIP() << "needs a tray host";
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(addPrivateLink());
        QDir().mkpath(root.path() + "/data/brelvo");
        app = std::make_unique<AppProcess>(root.path(), "ann");
        app->writeSettings({"lan_enabled=true", "lan_priority=lan_first"});
        app->setEnv("QT_ACCESSIBILITY", "1");
        app->setEnv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        photos.route("/ben.png", [](const auto&) {
            return LocalHttpServer::response(200, pngBytes({96, 96}, QColor(128, 128, 128)), "image/png");
        });
    }
    void TearDown() override
    {
        if (publisher.state() != QProcess::NotRunning) {
            publisher.terminate();
            publisher.waitForFinished(5000);
        }
    }

    std::optional<XWindow> panel()
    {
        const qint64 pid = app->process().processId();
        if (auto open = windowOf(pid, [](const QRect& r) { return r.size() == QSize(280, 400); }))
            return open;
        std::optional<XWindow> opened = openPanel(pid);
        testutil::spin(800);
        return opened;
    }

    // Ann's friends Ben (a photo; on the local network) and Cy, and a request from Gus.
    void seedFriends(const QString& annId)
    {
        seeder = std::make_unique<CloudSeeder>(root.path() + "/data/brelvo/cloud.sqlite");
        const auto users = CloudStore::collection("users");
        const auto seed = [&](const QString& uid, const CloudMap& data) {
            ASSERT_TRUE(seeder->setData(users.document(uid), data).ok());
        };
        seed("ben", {{"name", "Ben"}, {"email", "ben@example.com"}, {"status", "online"},
                     {"avatar_url", photos.url("/ben.png").toString()}, {"profile_completed", true}});
        seed("cy", {{"name", "Cy"}, {"email", "cy@example.com"}, {"status", "away"}, {"profile_completed", true}});
        seed("gus", {{"name", "Gus"}, {"email", "gus@example.com"}, {"profile_completed", true}});
        for (const QString& f : {QStringLiteral("ben"), QStringLiteral("cy")}) {
            ASSERT_TRUE(seeder->setData(users.document(annId).collection("friends").document(f),
                                        {{"friend_user_id", f}, {"added_at", CloudValue::serverTimestamp()}}).ok());
            ASSERT_TRUE(seeder->setData(users.document(f).collection("friends").document(annId),
                                        {{"friend_user_id", annId}, {"added_at", CloudValue::serverTimestamp()}}).ok());
        }
        ASSERT_TRUE(seeder->setData(CloudStore::collection("friend_requests").document("r-gus"),
                                    {{"from_user_id", "gus"}, {"from_user_name", "Gus"},
                                     {"from_user_email", "gus@example.com"}, {"to_user_id", annId},
                                     {"to_email", "ann@example.com"}, {"status", "pending"},
                                     {"created_at", CloudValue::serverTimestamp()}}).ok());
        // Ben's program as the local network sees it.
        publisher.start("avahi-publish", {"-s", "talvek-ben", "_talvek._tcp", "47011", "userId=ben", "userName=Ben",
                                          "version=1.0"});
        ASSERT_TRUE(publisher.waitForStarted(5000));
    }

    int pingsOf(const QString& uid)
    {
        const auto all = seeder->getDocuments(CloudStore::collection("users").document(uid).collection("incoming_pings"));
        return all ? int(all->documents().size()) : -1;
    }
    bool friends(const QString& a, const QString& b)
    {
        const auto doc = seeder->getDocument(CloudStore::collection("users").document(a).collection("friends").document(b));
        return doc && doc->exists();
    }
    QString lanPriority()
    {
        QSettings s(app->configHome + "/brelvo/brelvo.ini", QSettings::IniFormat);
        return s.value("lan_priority").toString();
    }

    QTemporaryDir root;
    std::unique_ptr<AppProcess> app;
    std::unique_ptr<CloudSeeder> seeder;
    LocalHttpServer photos;
    QProcess publisher;
};

TEST_F(AppKeyboard, SignInPingAddAcceptAndEverySettingsScreenByKeyboardAlone)
{
    app->start();
    ASSERT_GE(app->waitForLine("BrelvoApp: Ready"), 0) << app->output().toStdString();
    std::optional<XWindow> p = panel();
    ASSERT_TRUE(p) << "no panel from the tray item\n" << app->output().toStdString();

    // Sign-in screen: Tab to Google, Enter; the provider's page by keyboard too.
    ASSERT_TRUE(screenHas({{"push button", "Google Account"}, {"push button", "Zoho Account"}}));
    ASSERT_TRUE(tabTo("Google Account"));
    shoot("kbd-01-sign-in");
    key("Return");
    std::optional<QString> page;
    ASSERT_TRUE(testutil::waitUntil([&] {
        const QStringList ids = run("xdotool", {"search", "--onlyvisible", "--name", "Sign in with Google"})
                                    .split('\n', Qt::SkipEmptyParts);
        page = ids.isEmpty() ? std::nullopt : std::optional<QString>(ids.first());
        return page.has_value();
    }, 10000)) << "Enter did not press \"Google Account\"\n" << app->output().toStdString();
    run("xdotool", {"windowactivate", "--sync", *page});
    testutil::spin(300);
    run("xdotool", {"type", "--delay", "15", "ann@example.com"});
    key("Tab");
    run("xdotool", {"type", "--delay", "15", "Ann"});
    key("Tab");
    key("Tab");
    key("space");
    const int signedIn = app->waitForLine("IncomingMessageListener: Started listening for user ", 30000);
    ASSERT_GE(signedIn, 0) << app->output().toStdString();
    const QString annId = app->output().split('\n').value(signedIn).section(' ', -1).trimmed();
    seedFriends(annId);

    // Profile set-up: Tab to Continue, Enter.
    p = panel();
    ASSERT_TRUE(p);
    ASSERT_TRUE(tabTo("Continue"));
    shoot("kbd-02-profile");
    key("Return");

    // The main screen, its friends loaded and Ben seen on the local network.
    ASSERT_TRUE(screenHas({{"check box", "Do Not Disturb"}, {"push button", "Settings"},
                           {"page tab list", "Tabs"}, {"page tab", "Friends"}, {"page tab", "Requests"},
                           {"page tab", "Pings"}, {"push button", "Add friend"}, {"text", "Search friends..."},
                           {"push button", "Ben"}, {"push button", "Cy"}}));
    ASSERT_GE(app->waitForLine("Discovered peer ben", 30000), 0) << app->output().toStdString();
    testutil::spin(1500); // the photo's load

    // Ben's photo with the badge and the dot in front of it.
    {
        QList<Control> all = controls();
        const auto ben = std::find_if(all.cbegin(), all.cend(), [](const Control& c) { return c.name == "Ben"; });
        ASSERT_NE(ben, all.cend());
        const QImage screen = shoot("kbd-03-main-badge");
        ASSERT_FALSE(screen.isNull());
        // The avatar: 44 at (14, 12) of the row; the strip: the badge (12), 2, the dot (14),
        // ending 2 right of and 2 below the avatar.
        const QPoint avatar = ben->extents.topLeft() + QPoint(14, 12);
        const QRect photoMiddle(avatar + QPoint(12, 8), QSize(20, 10));
        EXPECT_GT(countPixels(screen, photoMiddle, [](const QColor& c) {
            return qAbs(c.red() - 128) < 12 && qAbs(c.green() - 128) < 12 && qAbs(c.blue() - 128) < 12;
        }), 150) << "no photo";
        const QRect dot(avatar + QPoint(44 + 2 - 14, 44 + 2 - 14), QSize(14, 14));
        EXPECT_GT(countPixels(screen, dot.adjusted(3, 3, -3, -3),
                              [](const QColor& c) { return c.green() > c.red() + 60 && c.green() > c.blue() + 30; }),
                  30) << "no presence dot over the photo";
        const QRect badge(dot.left() - 2 - 12, dot.top() + 1, 12, 12);
        EXPECT_GT(countPixels(screen, badge, [](const QColor& c) { return c.blue() > c.red() + 80; }), 6)
            << "no local-network badge over the photo";
    }

    // A composer by Tab and Enter on a row, a ping by Tab and Enter on a quick message.
    ASSERT_TRUE(tabTo("Cy"));
    key("Return");
    ASSERT_TRUE(screenHas({{"push button", "Back"}, {"push button", "Write custom message"},
                           {"list item", "Turn around!"}}));
    shoot("kbd-04-composer");
    ASSERT_TRUE(tabTo("Send casual"));
    shoot("kbd-05-composer-buttons");
    key("Return");
    EXPECT_TRUE(testutil::waitUntil([&] { return pingsOf("cy") == 1; }, 15000)) << app->output().toStdString();
    shoot("kbd-06-pinged");

    // Add Friend: the field focused at once; after each answer it is in sight and typing goes on.
    ASSERT_TRUE(tabTo("Add friend"));
    key("space");
    ASSERT_TRUE(screenHas({{"push button", "Back"}, {"text", "Enter friend's email"}, {"push button", "Send Request"}}));
    std::optional<Control> f = focused();
    ASSERT_TRUE(f && f->name == "Enter friend's email") << (f ? f->name.toStdString() : "nothing");
    struct Attempt {
        const char* typed;
        const char* shot;
    };
    for (const Attempt& a : {Attempt{"ben@example", "kbd-07-add-invalid"}, Attempt{"gus@example.com", "kbd-08-add-sent"},
                             Attempt{"dee@example.org", "kbd-09-add-invited"}}) {
        SCOPED_TRACE(a.typed);
        key("ctrl+a");
        run("xdotool", {"type", "--delay", "15", a.typed});
        ASSERT_TRUE(tabTo("Send Request", 3));
        key("Return");
        testutil::spin(1500);
        f = focused();
        ASSERT_TRUE(f && f->name == "Enter friend's email") << (f ? f->name.toStdString() : "nothing");
        EXPECT_TRUE(p->geometry.contains(f->extents)) << "the field is out of sight";
        shoot(a.shot);
        run("xdotool", {"type", "--delay", "15", "zz"});
        testutil::spin(300);
        f = focused();
        EXPECT_TRUE(f && f->text.endsWith("zz")) << "typing did not go on in the field";
    }
    key("Escape");

    // The requests tab by Tab and Space, the request accepted by Tab and Enter.
    ASSERT_TRUE(tabTo("Requests"));
    key("space");
    ASSERT_TRUE(screenHas({{"list item", "Gus"}, {"push button", "Accept Gus"}, {"push button", "Reject Gus"}}));
    shoot("kbd-10-requests");
    ASSERT_TRUE(tabTo("Accept Gus"));
    key("Return");
    EXPECT_TRUE(testutil::waitUntil([&] { return friends(annId, "gus"); }, 15000)) << app->output().toStdString();
    shoot("kbd-11-accepted");

    // Settings: the wheel over the picker first, then every control by Tab.
    ASSERT_TRUE(tabTo("Settings"));
    key("Return");
    ASSERT_TRUE(screenHas({{"push button", "Back"}, {"push button", "Test Flash"}, {"push button", "Account"},
                           {"push button", "Check for Updates"}, {"check box", "Launch at Login"},
                           {"push button", "Classic"}, {"push button", "Siri Edge"},
                           {"check box", "Enable LAN Messaging"}, {"combo box", "Delivery Priority"},
                           {"check box", "Show LAN indicator"}, {"push button", "Refresh"}}));
    shoot("kbd-12-settings");
    {
        ASSERT_TRUE(tabTo("Delivery Priority"));
        key("Escape"); // back out of the settings and in again: nothing has the focus now
        ASSERT_TRUE(tabTo("Settings"));
        key("Return");
        // The page brought down by the wheel until the picker is in the panel's lower half.
        const auto picker = [] () -> std::optional<QRect> {
            for (const Control& c : controls())
                if (c.role == "combo box" && c.named("Delivery Priority"))
                    return c.extents;
            return std::nullopt;
        };
        run("xdotool", {"mousemove", QString::number(p->geometry.center().x()), QString::number(p->geometry.top() + 120)});
        for (int i = 0; i < 20; ++i) {
            const std::optional<QRect> at = picker();
            ASSERT_TRUE(at) << describe(controls()).toStdString();
            if (at->center().y() < p->geometry.bottom() - 60)
                break;
            run("xdotool", {"click", "5"});
            testutil::spin(200);
        }
        const std::optional<QRect> before = picker();
        ASSERT_TRUE(before && p->geometry.contains(before->center()));
        // Now the wheel over the picker itself.
        run("xdotool", {"mousemove", QString::number(before->center().x()), QString::number(before->center().y())});
        testutil::spin(300);
        run("xdotool", {"click", "5"});
        testutil::spin(600);
        const std::optional<QRect> after = picker();
        ASSERT_TRUE(after);
        EXPECT_LT(after->top(), before->top()) << "the page did not scroll under the wheel";
        EXPECT_EQ(lanPriority(), "lan_first") << "the wheel changed the delivery priority";
        shoot("kbd-13-settings-wheel");
        run("xdotool", {"mousemove", "0", "799"});
    }
    // Every control of the screen in reading order.
    ASSERT_TRUE(tabTo("Sign Out"));
    shoot("kbd-14-settings-end");
    // The account screen and back.
    ASSERT_TRUE(tabTo("Account"));
    key("Return");
    ASSERT_TRUE(screenHas({{"push button", "Back"}}));
    shoot("kbd-15-account");
    key("Escape");
    // "Check for Updates": the update window, closed by Escape.
    ASSERT_TRUE(tabTo("Check for Updates"));
    key("space");
    testutil::spin(800);
    shoot("kbd-16-updates");
    key("Escape");
    testutil::spin(500);
    // Back to the main screen.
    p = panel();
    ASSERT_TRUE(p);
    key("Escape");
    ASSERT_TRUE(screenHas({{"page tab", "Friends"}}));
    shoot("kbd-17-main-again");

    EXPECT_TRUE(app->terminateAndWait()) << app->output().toStdString();
}

} // namespace
