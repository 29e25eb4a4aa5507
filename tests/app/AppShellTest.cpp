// Starts the real brelvo program with its own profile on the test's X server (with a tray
// host): single instance hand-over, the tray item and its window, ending on SIGTERM. Without
// one: the ordinary window, and the move into a tray host that starts later.
#include "XWindows.h"

#include "support/FakeDesktopPortal.h"
#include "support/TestUtil.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QString brelvoPath()
{
    return testutil::buildDir() + QStringLiteral("/src/app/brelvo");
}

std::optional<XWindow> findWindow(const std::function<bool(const QRect&)>& pred)
{
    for (const XWindow& w : visibleWindows())
        if (pred(w.geometry))
            return w;
    return std::nullopt;
}

bool isPanelWindow(const QRect& r)
{
    return r.size() == QSize(280, 400);
}

class Instance {
public:
    explicit Instance(const QString& configHome)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", configHome);
        m_env = env;
        m_process.setProcessEnvironment(env);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                         [this] { m_out += QString::fromUtf8(m_process.readAllStandardOutput()); });
    }
    ~Instance()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    void start(const QStringList& args = {}) { m_process.start(brelvoPath(), args); }
    bool waitForLine(const QString& line, int ms = 15000)
    {
        return testutil::waitUntil([&] { return m_out.contains(line); }, ms);
    }
    // A second start with the same profile; returns its exit code (-1 when it did not end).
    int runSecond(const QStringList& args)
    {
        QProcess second;
        second.setProcessEnvironment(m_env);
        second.start(brelvoPath(), args);
        if (!second.waitForFinished(15000) || second.exitStatus() != QProcess::NormalExit)
            return -1;
        return second.exitCode();
    }
    QProcess& process() { return m_process; }
    QString output() const { return m_out; }

private:
    QProcessEnvironment m_env;
    QProcess m_process;
    QString m_out;
};

} // namespace

bool hasTrayHost()
{
    return qEnvironmentVariable("WITH_X11_TRAY") == QLatin1String("1");
}

TEST(AppShell, SecondStartHandsOverTrayToggleWindowAndSigtermEndsCleanly)
{
    if (!hasTrayHost())
        GTEST_SKIP() << "needs a tray host";
    QTemporaryDir config;
    Instance first(config.path());
    first.start();
    ASSERT_TRUE(first.waitForLine("BrelvoApp: Ready\n")) << first.output().toStdString();

    // A second start with a URL hands it over and ends with 0; the first one opens it, and the
    // query (which may hold a code) is never logged.
    EXPECT_EQ(first.runSecond({"brelvo://example?code=s3cret"}), 0);
    EXPECT_TRUE(first.waitForLine("BrelvoApp: Opening URL brelvo://example\n"))
        << first.output().toStdString();
    EXPECT_FALSE(first.output().contains("s3cret"));
    EXPECT_EQ(first.process().state(), QProcess::Running);

    // Another profile is another instance: it does not hand over to this one.
    {
        QTemporaryDir otherConfig;
        Instance other(otherConfig.path());
        other.start({"brelvo://other"});
        EXPECT_TRUE(other.waitForLine("BrelvoApp: Ready\n")) << other.output().toStdString();
        EXPECT_TRUE(other.output().contains("BrelvoApp: Opening URL brelvo://other\n"));
        EXPECT_FALSE(first.output().contains("brelvo://other"));
        other.process().terminate();
        EXPECT_TRUE(other.process().waitForFinished(10000));
    }

    // The tray item: a small window embedded by the tray host.
    std::optional<XWindow> item;
    ASSERT_TRUE(testutil::waitUntil([&] {
        item = findWindow([](const QRect& r) { return r.width() <= 64 && r.height() <= 64; });
        return item.has_value();
    }, 15000)) << "no tray item";
    EXPECT_FALSE(findWindow(isPanelWindow)) << "the window is shown before any click";

    // A click shows the 280x400 window next to the item, on the screen.
    click(item->id);
    std::optional<XWindow> panel;
    ASSERT_TRUE(testutil::waitUntil([&] {
        panel = findWindow(isPanelWindow);
        return panel.has_value();
    }, 10000)) << "no window after the click";
    const QRect screen(0, 0, 1280, 800);
    EXPECT_TRUE(screen.contains(panel->geometry)) << panel->geometry.x() << "," << panel->geometry.y();
    EXPECT_GE(panel->geometry.top(), item->geometry.bottom()); // the tray sits at the top
    EXPECT_LE(panel->geometry.top() - item->geometry.bottom(), 16);

    // A second click hides it again.
    click(item->id);
    EXPECT_TRUE(testutil::waitUntil([&] { return !findWindow(isPanelWindow); }, 10000));

    // SIGTERM ends the program through its normal quit path, with exit code 0.
    first.process().terminate();
    ASSERT_TRUE(first.process().waitForFinished(10000));
    EXPECT_EQ(first.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process().exitCode(), 0);
}

TEST(AppShell, WithoutATrayTheWindowIsAnOrdinaryWindow)
{
    if (hasTrayHost())
        GTEST_SKIP() << "needs a desktop without a tray host";
    QTemporaryDir config;
    Instance first(config.path());
    first.start();
    ASSERT_TRUE(first.waitForLine("BrelvoApp: Ready\n")) << first.output().toStdString();
    const QString notice = "BrelvoApp: No system tray available, showing the window instead\n";
    EXPECT_EQ(first.output().count(notice), 1);

    std::optional<XWindow> window;
    ASSERT_TRUE(testutil::waitUntil([&] {
        window = findWindow(isPanelWindow);
        return window.has_value();
    }, 10000)) << "no window";
    EXPECT_EQ(run("xdotool", {"getwindowname", window->id}).trimmed(), "Brelvo");

    // A second start without a URL only brings the window forward.
    EXPECT_EQ(first.runSecond({}), 0);
    EXPECT_EQ(first.process().state(), QProcess::Running);
    EXPECT_EQ(first.output().count(notice), 1);

    // Closing the window from the window manager ends the program cleanly. Under load the
    // window manager may take the focus late and miss the key, so the close is asked again.
    bool finished = false;
    for (int attempt = 0; attempt < 10 && !finished; ++attempt) {
        run("xdotool", {"windowactivate", "--sync", window->id});
        run("xdotool", {"key", "--clearmodifiers", "alt+F4"});
        finished = first.process().waitForFinished(1000);
    }
    ASSERT_TRUE(finished);
    EXPECT_EQ(first.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process().exitCode(), 0);
}

namespace {

// Waits for the fallback window and returns it.
std::optional<XWindow> waitForOrdinaryWindow(Instance& app)
{
    std::optional<XWindow> window;
    if (!app.waitForLine("BrelvoApp: Ready\n"))
        return std::nullopt;
    testutil::waitUntil([&] {
        window = findWindow(isPanelWindow);
        return window.has_value();
    }, 10000);
    return window;
}

const char* kMoved = "BrelvoApp: A system tray appeared, moving into it\n";

// A StatusNotifierWatcher with a host, as a desktop panel offers it on the session bus.
class FakeStatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return m_items; }
    QStringList m_items;
public slots:
    void RegisterStatusNotifierItem(const QString& service)
    {
        m_items << service;
        emit StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString&) {}
signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierHostRegistered();
};

} // namespace

TEST(AppShell, AnXEmbedTrayStartingLaterTakesTheItemAndTheWindowGoes)
{
    if (hasTrayHost())
        GTEST_SKIP() << "needs a desktop without a tray host";
    QTemporaryDir config;
    Instance app(config.path());
    app.start();
    const std::optional<XWindow> window = waitForOrdinaryWindow(app);
    ASSERT_TRUE(window) << "no window without a tray host";

    // The desktop's panel starts late.
    QProcess trayer;
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                            "--height", "24"});
    ASSERT_TRUE(trayer.waitForStarted(5000));

    std::optional<XWindow> item;
    EXPECT_TRUE(testutil::waitUntil([&] {
        item = findWindow([](const QRect& r) { return r.width() <= 64 && r.height() <= 64; });
        return item.has_value();
    }, 15000)) << "no tray item";
    EXPECT_TRUE(testutil::waitUntil([&] { return !findWindow(isPanelWindow); }, 10000))
        << "the fallback window stayed";
    EXPECT_TRUE(app.waitForLine(kMoved)) << app.output().toStdString();

    // The item now opens the window as a popup next to it, and closing no longer quits.
    if (item) {
        click(item->id);
        std::optional<XWindow> panel;
        EXPECT_TRUE(testutil::waitUntil([&] {
            panel = findWindow(isPanelWindow);
            return panel.has_value();
        }, 10000)) << "no window after the click";
        if (panel) {
            EXPECT_GE(panel->geometry.top(), item->geometry.bottom());
            run("xdotool", {"key", "--clearmodifiers", "alt+F4"});
        }
    }
    testutil::spin(500);
    EXPECT_EQ(app.process().state(), QProcess::Running);

    app.process().terminate();
    EXPECT_TRUE(app.process().waitForFinished(10000));
    trayer.terminate();
    trayer.waitForFinished(5000);
}

TEST(AppShell, AStatusNotifierHostStartingLaterTakesTheItem)
{
    if (hasTrayHost())
        GTEST_SKIP() << "needs a desktop without a tray host";
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected()) << "needs a private session bus";
    QTemporaryDir config;
    Instance app(config.path());
    app.start();
    ASSERT_TRUE(waitForOrdinaryWindow(app)) << "no window without a tray host";

    FakeStatusNotifierWatcher watcher;
    ASSERT_TRUE(bus.registerObject("/StatusNotifierWatcher", &watcher,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                                       | QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(bus.registerService("org.kde.StatusNotifierWatcher"));

    EXPECT_TRUE(testutil::waitUntil([&] { return !watcher.m_items.isEmpty(); }, 15000))
        << "the item did not register with the watcher\n" << app.output().toStdString();
    EXPECT_TRUE(testutil::waitUntil([&] { return !findWindow(isPanelWindow); }, 10000))
        << "the fallback window stayed";
    EXPECT_TRUE(app.waitForLine(kMoved)) << app.output().toStdString();

    // The host activates the item: the window opens.
    if (!watcher.m_items.isEmpty()) {
        QString service = watcher.m_items.constFirst();
        service = service.section('/', 0, 0); // "service" or "service/path"
        QDBusMessage activate = QDBusMessage::createMethodCall(
            service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate");
        activate << 640 << 12;
        bus.asyncCall(activate);
        EXPECT_TRUE(testutil::waitUntil([&] { return findWindow(isPanelWindow).has_value(); }, 10000))
            << "no window after the host's activation";
    }
    app.process().terminate();
    EXPECT_TRUE(app.process().waitForFinished(10000));
    bus.unregisterService("org.kde.StatusNotifierWatcher");
    bus.unregisterObject("/StatusNotifierWatcher");
}

namespace {
// What the window shows on screen, from the X server.
QImage screenshot(const QString& windowId)
{
    QProcess p;
    p.start("import", {"-window", windowId, "png:-"});
    if (!p.waitForFinished(10000))
        return {};
    return QImage::fromData(p.readAllStandardOutput(), "PNG");
}

bool looksDark(const QImage& shot)
{
    return !shot.isNull() && qGray(shot.pixel(4, 4)) < 40 && qGray(shot.pixel(shot.width() - 5, shot.height() - 5)) < 40;
}
bool looksLight(const QImage& shot)
{
    return !shot.isNull() && qGray(shot.pixel(4, 4)) > 200 && qGray(shot.pixel(shot.width() - 5, shot.height() - 5)) > 200;
}
} // namespace

TEST(AppShell, TheOpenWindowFollowsTheDesktopColorScheme)
{
    if (hasTrayHost())
        GTEST_SKIP() << "shows the window without a tray host";
    FakeDesktopPortal portal(2);
    ASSERT_TRUE(portal.publish()) << "needs a private session bus";
    QTemporaryDir config;
    Instance app(config.path());
    app.start();
    const std::optional<XWindow> window = waitForOrdinaryWindow(app);
    ASSERT_TRUE(window);
    EXPECT_TRUE(testutil::waitUntil([&] { return portal.reads() > 0; }));

    QImage shot;
    EXPECT_TRUE(testutil::waitUntil([&] { return looksLight(shot = screenshot(window->id)); }, 10000));
    portal.setColorScheme(1);
    EXPECT_TRUE(testutil::waitUntil([&] { return looksDark(shot = screenshot(window->id)); }, 10000))
        << "still light after the desktop turned dark";
    portal.setColorScheme(2);
    EXPECT_TRUE(testutil::waitUntil([&] { return looksLight(shot = screenshot(window->id)); }, 10000))
        << "still dark after the desktop turned light";

    app.process().terminate();
    EXPECT_TRUE(app.process().waitForFinished(10000));
}

#include "AppShellTest.moc"
