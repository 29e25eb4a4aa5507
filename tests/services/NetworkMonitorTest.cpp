#include "model/AppNotifications.h"
#include "model/UserPreferences.h"
#include "platform/log/Log.h"
#include "platform/net/FakeReachabilitySource.h"
#include "services/NetworkMonitor.h"

#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using Kind = InterfaceKind;
using NI = NetworkMonitor::NetworkInterface;

class NetworkMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setLogSink([this](const QString& line) {
            if (line.startsWith(QLatin1String("NetworkMonitor:")))
                log << line;
        });
        prefs = std::make_unique<UserPreferences>(dir.filePath("brelvo.ini"), &notifications);
        source = new FakeReachabilitySource;
        monitor = std::make_unique<NetworkMonitor>(source, prefs.get());
    }
    void TearDown() override { setLogSink({}); }

    QTemporaryDir dir;
    AppNotifications notifications;
    std::unique_ptr<UserPreferences> prefs;
    FakeReachabilitySource* source = nullptr;
    std::unique_ptr<NetworkMonitor> monitor;
    QStringList log;
};

} // namespace

TEST_F(NetworkMonitorTest, ConnectedUntilTheFirstUpdateAndStartedAtOnce)
{
    EXPECT_TRUE(monitor->isConnected());
    EXPECT_FALSE(monitor->isOnLocalNetwork());
    EXPECT_EQ(monitor->currentInterface(), NI::unknown);
    EXPECT_EQ(source->starts, 1);
    EXPECT_TRUE(log.isEmpty());
}

TEST_F(NetworkMonitorTest, PathTable)
{
    const struct {
        const char* name;
        NetworkPath path;
        bool connected;
        bool local;
        NI kind;
        const char* line;
    } rows[] = {
        {"wifi and wired", pathOver({Kind::wiredEthernet, Kind::wifi}), true, true, NI::wifi,
         "NetworkMonitor: Local network available via WiFi"},
        {"wired", pathOver({Kind::wiredEthernet}), true, true, NI::ethernet,
         "NetworkMonitor: Local network available via Ethernet"},
        {"cellular and wired", pathOver({Kind::cellular, Kind::wiredEthernet}), true, true, NI::ethernet,
         "NetworkMonitor: Local network available via Ethernet"},
        {"cellular only", pathOver({Kind::cellular}), true, false, NI::cellular,
         "NetworkMonitor: Lost local network connectivity"},
        {"other kind only", pathOver({Kind::other}), true, false, NI::unknown,
         "NetworkMonitor: Lost local network connectivity"},
        {"unsatisfied", pathOver({}, false), false, false, NI::unknown,
         "NetworkMonitor: Lost local network connectivity"},
        {"back on wifi", pathOver({Kind::wifi}), true, true, NI::wifi,
         "NetworkMonitor: Local network available via WiFi"},
    };
    for (const auto& r : rows) {
        log.clear();
        source->push(r.path);
        EXPECT_EQ(monitor->isConnected(), r.connected) << r.name;
        EXPECT_EQ(monitor->isOnLocalNetwork(), r.local) << r.name;
        EXPECT_EQ(monitor->currentInterface(), r.kind) << r.name;
        EXPECT_EQ(log, QStringList{QString::fromLatin1(r.line)}) << r.name;
    }
}

TEST_F(NetworkMonitorTest, LogsEveryUpdateOnlyWithTheLocalNetworkSwitchOn)
{
    source->push(pathOver({Kind::wiredEthernet}));
    source->push(pathOver({Kind::wiredEthernet}));
    EXPECT_EQ(log, QStringList(2, QStringLiteral("NetworkMonitor: Local network available via Ethernet")));

    log.clear();
    prefs->setLanEnabled(false);
    source->push(pathOver({Kind::cellular}));
    source->push(pathOver({}, false));
    EXPECT_TRUE(log.isEmpty()) << log.join('\n').toStdString();
    EXPECT_FALSE(monitor->isConnected());
}

TEST_F(NetworkMonitorTest, ObserversHearOfChangesOnlyAndSeeAConsistentState)
{
    QList<bool> connected;
    QList<NI> kindsSeen;
    QObject::connect(monitor.get(), &NetworkMonitor::isConnectedChanged, [&](bool c) {
        connected << c;
        kindsSeen << monitor->currentInterface();
    });
    int kindChanges = 0;
    QObject::connect(monitor.get(), &NetworkMonitor::currentInterfaceChanged, [&] { ++kindChanges; });

    source->push(pathOver({Kind::wifi}));          // connected already: no change
    source->push(pathOver({}, false));             // -> offline
    source->push(pathOver({}, false));             // same
    source->push(pathOver({Kind::wiredEthernet})); // -> online
    EXPECT_EQ(connected, (QList<bool>{false, true}));
    EXPECT_EQ(kindsSeen, (QList<NI>{NI::unknown, NI::ethernet}));
    EXPECT_EQ(kindChanges, 3);
}

TEST_F(NetworkMonitorTest, StopsAndOwnsItsSource)
{
    QPointer<FakeReachabilitySource> watched(source);
    monitor->stop();
    EXPECT_FALSE(source->running);
    monitor.reset();
    EXPECT_TRUE(watched.isNull()) << "the monitor owns its source";
}

TEST(NetworkInterfaceKind, RawValues)
{
    const struct {
        NI kind;
        const char* raw;
    } rows[] = {{NI::wifi, "WiFi"}, {NI::ethernet, "Ethernet"}, {NI::cellular, "Cellular"}, {NI::unknown, "Unknown"}};
    for (const auto& r : rows) {
        EXPECT_EQ(NetworkMonitor::rawValue(r.kind), r.raw);
        EXPECT_EQ(NetworkMonitor::networkInterfaceFromRawValue(QString::fromLatin1(r.raw)), r.kind);
    }
    for (const char* bad : {"wifi", "Wi-Fi", "", "ethernet"})
        EXPECT_FALSE(NetworkMonitor::networkInterfaceFromRawValue(QString::fromLatin1(bad)).has_value()) << bad;
}
