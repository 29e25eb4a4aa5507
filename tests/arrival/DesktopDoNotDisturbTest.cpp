// Runs on a private session bus.
#include "arrival/FakeNotifications.h"
#include "platform/desktop/DesktopDoNotDisturb.h"

#include "support/TestUtil.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A gsettings stand-in: answers list-schemas and get from its script, and notes each call.
struct FakeGSettings {
    QTemporaryDir dir;
    QString program = dir.filePath("gsettings");
    QString calls = dir.filePath("calls");

    // monitor: the shell commands run for "gsettings monitor"; by default it ends at once.
    void write(const QByteArray& schemas, const QByteArray& getOutput, int getExit = 0,
               const QByteArray& monitor = "exit 0")
    {
        QFile f(program);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("#!/bin/sh\necho \"$*\" >> '" + calls.toUtf8() + "'\n"
                "case \"$1\" in\n"
                "list-schemas) printf '" + schemas + "' ;;\n"
                "get) printf '" + getOutput + "'; exit " + QByteArray::number(getExit) + " ;;\n"
                "monitor) " + monitor + " ;;\n"
                "*) exit 1 ;;\n"
                "esac\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The calls so far, sorted: a read and a monitor start together.
    QStringList callLog() const
    {
        QFile f(calls);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
        lines.sort();
        return lines;
    }
};

// Waits until the source has no tool running: its answer has been taken in.
void settle(GnomeBannersDoNotDisturb& source, FakeGSettings& fake, int calls)
{
    ASSERT_TRUE(testutil::waitUntil(
        [&] { return !source.isReading() && !source.isFollowing() && fake.callLog().size() >= calls; }));
}

const QString kGet = QStringLiteral("get org.gnome.desktop.notifications show-banners");
const QString kMonitor = QStringLiteral("monitor org.gnome.desktop.notifications show-banners");

TEST(GnomeBannersDoNotDisturb, readsTheBannersSettingOnceTheSchemaIsKnown)
{
    struct Case {
        const char* name;
        QByteArray schemas;
        QByteArray get;
        int exitCode;
        bool active;
        int calls;
    };
    const QList<Case> cases = {
        {"banners off", "org.gnome.foo\\norg.gnome.desktop.notifications\\n", "false\\n", 0, true, 3},
        {"banners on", "org.gnome.desktop.notifications\\n", "true\\n", 0, false, 3},
        {"schema missing: never read", "org.gnome.desktop.notifications.application\\n", "false\\n", 0, false, 1},
        {"tool fails", "org.gnome.desktop.notifications\\n", "false\\n", 1, false, 3},
        {"garbled answer", "org.gnome.desktop.notifications\\n", "no such key\\n", 0, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGSettings fake;
        fake.write(c.schemas, c.get, c.exitCode);
        GnomeBannersDoNotDisturb source(fake.program);
        QSignalSpy changed(&source, &DoNotDisturbSource::changed);
        source.refresh();
        settle(source, fake, c.calls);
        EXPECT_EQ(source.isActive(), c.active);
        EXPECT_EQ(changed.count(), c.active ? 1 : 0);
        const QStringList expected = c.calls == 3 ? QStringList{kGet, "list-schemas", kMonitor}
                                                  : QStringList{"list-schemas"};
        EXPECT_EQ(fake.callLog(), expected);

        // With the monitor gone, a later refresh reads the value again; the schema list
        // is read once, and nothing is read without the schema.
        source.refresh();
        if (c.calls == 3) {
            settle(source, fake, 5);
            EXPECT_EQ(fake.callLog(), (QStringList{kGet, kGet, "list-schemas", kMonitor, kMonitor}));
        } else {
            testutil::spin(100);
            EXPECT_EQ(fake.callLog().size(), 1);
        }
    }
}

TEST(GnomeBannersDoNotDisturb, followsTheSettingThroughTheMonitor)
{
    FakeGSettings fake;
    const QString feed = fake.dir.filePath("feed");
    auto say = [&](const QByteArray& line) {
        QFile f(feed);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(line);
    };
    say("");
    fake.write("org.gnome.desktop.notifications\\n", "true\\n", 0, "exec tail -n +1 -f '" + feed.toUtf8() + "'");
    GnomeBannersDoNotDisturb source(fake.program);
    QSignalSpy changed(&source, &DoNotDisturbSource::changed);
    source.refresh();
    ASSERT_TRUE(testutil::waitUntil([&] { return !source.isReading() && source.isFollowing(); }));
    EXPECT_FALSE(source.isActive());

    say("show-banners: false\n");
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_TRUE(source.isActive());
    say("other-key: true\nshow-banners: true\n");
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_FALSE(source.isActive());

    // While the monitor runs, refreshing starts nothing.
    source.refresh();
    testutil::spin(100);
    EXPECT_EQ(fake.callLog(), (QStringList{kGet, "list-schemas", kMonitor}));
}

// Run in a child process by the next test: starts a monitor, then ends without cleaning up.
TEST(GnomeBannersDoNotDisturb, helperEndsAbruptlyWhileFollowing)
{
    const QString program = qEnvironmentVariable("BRELVO_FAKE_GSETTINGS");
    if (program.isEmpty())
        GTEST_SKIP() << "only run by endsTheMonitorWithTheApplication";
    auto* source = new GnomeBannersDoNotDisturb(program);
    source->refresh();
    ASSERT_TRUE(testutil::waitUntil([&] { return !source->isReading() && source->isFollowing(); }));
    // The monitor has started once it has written its pid.
    const QString pidFile = qEnvironmentVariable("BRELVO_FAKE_MONITOR_PID");
    ASSERT_TRUE(testutil::waitUntil([&] { return QFileInfo(pidFile).size() > 0; }));
    _exit(0);
}

TEST(GnomeBannersDoNotDisturb, endsTheMonitorWithTheApplication)
{
    FakeGSettings fake;
    const QString pidFile = fake.dir.filePath("monitor.pid");
    fake.write("org.gnome.desktop.notifications\\n", "true\\n", 0,
               "echo $$ > '" + pidFile.toUtf8() + ".new'; mv '" + pidFile.toUtf8() + ".new' '" + pidFile.toUtf8() + "'; exec sleep 60");
    QProcess helper;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("BRELVO_FAKE_GSETTINGS", fake.program);
    env.insert("BRELVO_FAKE_MONITOR_PID", pidFile);
    helper.setProcessEnvironment(env);
    helper.start(QCoreApplication::applicationFilePath(),
                 {"--gtest_filter=GnomeBannersDoNotDisturb.helperEndsAbruptlyWhileFollowing"});
    ASSERT_TRUE(helper.waitForFinished(10000));
    ASSERT_EQ(helper.exitCode(), 0) << helper.readAll().toStdString();

    QFile f(pidFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray pid = f.readAll().trimmed();
    ASSERT_FALSE(pid.isEmpty());
    // Gone, or only a zombie waiting for its new parent to reap it.
    auto running = [&] {
        QFile stat("/proc/" + QString::fromLatin1(pid) + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = stat.readAll();
        const int close = text.lastIndexOf(')');
        return close > 0 && text.mid(close + 2, 1) != "Z";
    };
    EXPECT_TRUE(testutil::waitUntil([&] { return !running(); }));
    if (running())
        ::kill(pid.toInt(), SIGKILL);
}

TEST(GnomeBannersDoNotDisturb, survivesAMissingTool)
{
    QTemporaryDir dir;
    GnomeBannersDoNotDisturb missing(dir.filePath("no-such-tool"));
    missing.refresh();
    EXPECT_TRUE(testutil::waitUntil([&] { return missing.schema() == GnomeBannersDoNotDisturb::Schema::absent; }));
    EXPECT_FALSE(missing.isActive());
    EXPECT_FALSE(missing.isReading());
}

TEST(NotificationsInhibitedDoNotDisturb, readsTheInhibitedProperty)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    NotificationsInhibitedDoNotDisturb source(bus);

    // No service: not inhibited.
    QSignalSpy none(&source, &DoNotDisturbSource::changed);
    source.refresh();
    testutil::spin(300);
    EXPECT_FALSE(source.isActive());
    EXPECT_EQ(none.count(), 0);

    FakeNotifications service;
    ASSERT_TRUE(service.registerOn(bus));
    QSignalSpy changed(&source, &DoNotDisturbSource::changed);
    service.value = true;
    source.refresh();
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_TRUE(source.isActive());

    service.value = false;
    source.refresh();
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_FALSE(source.isActive());

    bus.unregisterService("org.freedesktop.Notifications");
    bus.unregisterObject("/org/freedesktop/Notifications");
}

} // namespace
