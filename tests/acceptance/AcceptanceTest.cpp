// Two people on two machines, from a fresh start to pings between them: Ann on machine A,
// Ben on machine B (tests/acceptance/with-machines). The real program is driven only through
// its windows with xdotool, and checked only by what its user sees: the screen (each step's
// screenshot is kept under <build>/acceptance) and the program's log.
#include "acceptance/Machine.h"

#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/CloudStore.h"

#include <QTemporaryDir>

namespace {

class Acceptance : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(a.valid() && b.valid()) << "run inside tests/acceptance/with-machines";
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
        m.screenshot("provider-page");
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

    QTemporaryDir root;
    Machine a{"ann", "MACHINE_A", root.path()};
    Machine b{"ben", "MACHINE_B", root.path()};
};

TEST_F(Acceptance, TwoPeopleFromAFreshStartToPings)
{
    // Both start on fresh profiles: the hand in the tray, online.
    for (Machine* m : {&a, &b}) {
        AppProcess& app = m->start();
        ASSERT_GE(app.waitForLine("BrelvoApp: Ready", 30000), 0) << app.output().toStdString();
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

    // Friends. Stand-in until the add-friend screen lands: the friendship written into the
    // shared store both machines use.
    {
        CloudSeeder seeder(root.path() + "/data/brelvo/cloud.sqlite");
        const CloudCollectionRef users = CloudStore::collection("users");
        ASSERT_TRUE(seeder.setData(users.document(annId).collection("friends").document(benId),
                                   {{"friend_user_id", benId}, {"name", "Ben"}}).ok());
        ASSERT_TRUE(seeder.setData(users.document(benId).collection("friends").document(annId),
                                   {{"friend_user_id", annId}, {"name", "Ann"}}).ok());
    }
    for (Machine* m : {&a, &b})
        ASSERT_GE(m->app->waitForLine("LANTrustValidator: Updated friends list (1 friends)", 20000), 0)
            << m->app->output().toStdString();

    // Over the local network: both hold the connection; Ann clicks Ben's bubble in her
    // floating panel and Ben's screen flashes "Hey I am looking for you".
    ASSERT_GE(a.app->waitForAnyLine({"LANConnectionManager: Connected to " + benId,
                                     "LANConnectionManager: Accepted handshake from " + benId}, 30000), 0)
        << a.app->output().toStdString();
    const QString benBefore = b.screenshot("before-lan-ping");
    a.key("ctrl+shift+p");
    const auto floating = a.waitForWindow([](const MachineWindow& w) { return w.geometry.size() == QSize(100, 100); });
    ASSERT_TRUE(floating) << a.app->output().toStdString();
    a.screenshot("floating-panel");
    a.click(floating->id, 50, 50);
    ASSERT_GE(a.app->waitForLine("Message sent via LAN to Ben: Hey I am looking for you"), 0) << a.app->output().toStdString();
    ASSERT_GE(b.app->waitForLine("IncomingMessageListener: Received LAN ping from Ann: Hey I am looking for you"), 0)
        << b.app->output().toStdString();
    QString flash;
    EXPECT_TRUE(testutil::waitUntil([&] {
        flash = b.screenshot("lan-ping-flash");
        return differingPixels(benBefore, flash) > 50000;
    }, 10000));
}

} // namespace
