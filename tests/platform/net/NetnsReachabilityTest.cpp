// The rtnetlink source against a real kernel: the test runs itself again inside a private
// network and mount namespace, where it adds an interface and addresses. Nothing
// leaves that namespace; outside it the inner test skips.
#include "platform/net/NetlinkReachabilitySource.h"
#include "support/TestUtil.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

namespace {

const char* kInnerFlag = "BRELVO_NETNS_INNER";
const char* kOuterNet = "BRELVO_OUTER_NETNS";
const char* kOuterMnt = "BRELVO_OUTER_MNTNS";

QString nsId(const char* kind) { return QFile::symLinkTarget(QStringLiteral("/proc/self/ns/") + QLatin1String(kind)); }

int run(const QStringList& command)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(command.first(), command.mid(1));
    if (!p.waitForFinished(20000))
        return -1;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

int ip(const QString& args) { return run(QStringList{QStringLiteral("ip")} + args.split(' ')); }

} // namespace

TEST(NetnsReachability, FollowsAddressesInAPrivateNamespace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private network namespace";
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        GTEST_SKIP() << "unshare or ip is not installed";
    if (run({unshare, "--net", "--mount", "true"}) != 0)
        GTEST_SKIP() << "cannot create a network namespace here";

    QProcess inner;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kInnerFlag, "1");
    env.insert(kOuterNet, nsId("net"));
    env.insert(kOuterMnt, nsId("mnt"));
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    inner.start(unshare, {"--net", "--mount", "--propagation", "private", "--",
                          QCoreApplication::applicationFilePath(), "--gtest_filter=NetnsInner.*"});
    ASSERT_TRUE(inner.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(inner.readAll());
    if (output.contains(QLatin1String("[  SKIPPED ]")))
        GTEST_SKIP() << output.toStdString();
    EXPECT_EQ(inner.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
}

TEST(NetnsInner, PathFollowsUsableAddresses)
{
    if (qgetenv(kInnerFlag) != "1")
        GTEST_SKIP() << "runs only inside the namespace the outer test creates";
    // Never touch the machine's own network or mounts.
    ASSERT_NE(nsId("net"), qEnvironmentVariable(kOuterNet));
    ASSERT_NE(nsId("mnt"), qEnvironmentVariable(kOuterMnt));
    // sysfs shows the namespace it was mounted in; mount one for ours.
    const bool ownSysfs = mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;

    NetlinkReachabilitySource source;
    std::optional<NetworkPath> last;
    int updates = 0;
    QObject::connect(&source, &ReachabilitySource::pathChanged, [&](const NetworkPath& p) {
        last = p;
        ++updates;
    });
    source.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return last.has_value(); }));
    EXPECT_FALSE(last->satisfied);

    ASSERT_EQ(ip("link set lo up"), 0);
    testutil::spin(300);
    EXPECT_FALSE(last->satisfied) << "loopback alone is no connection";

    if (ip("link add d0 type dummy") != 0) {
        if (ip("link add d0 type veth peer name d1") != 0)
            GTEST_SKIP() << "neither dummy nor veth interfaces can be made here";
        // The peer end makes no link-local address either: one would count as a network.
        ASSERT_EQ(ip("link set d1 addrgenmode none"), 0);
        ASSERT_EQ(ip("link set d1 up"), 0);
    }
    // No address of its own making: the test adds each one it means.
    ASSERT_EQ(ip("link set d0 addrgenmode none"), 0);
    ASSERT_EQ(ip("link set d0 up"), 0);
    testutil::spin(300);
    EXPECT_FALSE(last->satisfied) << "an up interface with no address";

    // An IPv6 link-local address alone is a network (two machines on a cable, no DHCP).
    ASSERT_EQ(ip("-6 addr add fe80::2/64 dev d0 nodad"), 0);
    ASSERT_TRUE(testutil::waitUntil([&] { return last->satisfied; }, 5000));
    ASSERT_EQ(ip("-6 addr del fe80::2/64 dev d0"), 0);
    ASSERT_TRUE(testutil::waitUntil([&] { return !last->satisfied; }, 5000));

    // An address on the link is a network, with no gateway at all.
    const int before = updates;
    ASSERT_EQ(ip("addr add 10.200.0.2/24 dev d0"), 0);
    ASSERT_TRUE(testutil::waitUntil([&] { return last->satisfied; }, 5000));
    EXPECT_EQ(updates, before + 1) << "the burst of events is one update";
    ASSERT_EQ(last->interfaces.size(), 1);
    EXPECT_EQ(last->interfaces.first().name, "d0");
    EXPECT_EQ(last->interfaces.first().kind, InterfaceKind::wiredEthernet) << "own sysfs: " << ownSysfs;
    // A default route adds nothing.
    ASSERT_EQ(ip("route add default via 10.200.0.1 dev d0"), 0);
    testutil::spin(300);
    EXPECT_TRUE(last->satisfied);
    EXPECT_EQ(updates, before + 1);

    ASSERT_EQ(ip("addr del 10.200.0.2/24 dev d0"), 0);
    ASSERT_TRUE(testutil::waitUntil([&] { return !last->satisfied; }, 5000));

    // IPv6 beyond link-local alone also counts.
    ASSERT_EQ(ip("-6 addr add fd00:200::2/64 dev d0 nodad"), 0);
    ASSERT_TRUE(testutil::waitUntil([&] { return last->satisfied; }, 5000));

    ASSERT_EQ(ip("link set d0 down"), 0);
    ASSERT_TRUE(testutil::waitUntil([&] { return !last->satisfied; }, 5000));
    source.stop();
}
