#include "platform/net/RouteTable.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <net/if.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

using namespace routetable;

namespace {

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

InterfaceKind byName(const Link& link)
{
    const QString& name = link.name;
    if (name.startsWith("wl"))
        return InterfaceKind::wifi;
    if (name.startsWith("ww"))
        return InterfaceKind::cellular;
    if (name.startsWith("tun"))
        return InterfaceKind::other;
    return InterfaceKind::wiredEthernet;
}

Route defaultVia(int oif, int family = AF_INET, unsigned table = RT_TABLE_MAIN, int type = RTN_UNICAST)
{
    return Route{family, 0, type, table, {oif}};
}

QStringList names(const NetworkPath& p)
{
    QStringList n;
    for (const auto& i : p.interfaces)
        n << i.name;
    return n;
}

// Builds rtnetlink messages the way the kernel lays them out.
class Messages {
public:
    template <class Body>
    void begin(quint16 type, const Body& body)
    {
        m_start = m_bytes.size();
        nlmsghdr h{};
        h.nlmsg_type = type;
        append(&h, sizeof h);
        append(&body, sizeof body);
        pad();
    }
    void attribute(quint16 type, const void* data, int len)
    {
        rtattr a{};
        a.rta_type = type;
        a.rta_len = quint16(RTA_LENGTH(len));
        append(&a, sizeof a);
        append(data, len);
        pad();
    }
    void end()
    {
        auto* h = reinterpret_cast<nlmsghdr*>(m_bytes.data() + m_start);
        h->nlmsg_len = quint32(m_bytes.size() - m_start);
    }
    QByteArray bytes() const { return m_bytes; }

    void link(int index, const char* name, unsigned flags)
    {
        ifinfomsg info{};
        info.ifi_index = index;
        info.ifi_flags = flags;
        info.ifi_type = ARPHRD_ETHER;
        begin(RTM_NEWLINK, info);
        attribute(IFLA_IFNAME, name, int(strlen(name)) + 1);
        end();
    }

private:
    void append(const void* p, int n) { m_bytes.append(static_cast<const char*>(p), n); }
    void pad()
    {
        while (m_bytes.size() % 4)
            m_bytes.append('\0');
    }
    QByteArray m_bytes;
    qsizetype m_start = 0;
};

} // namespace

TEST(RouteTable, PathRules)
{
    const QList<Link> links{
        {1, "lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK},
        {2, "eth0", kUp},
        {3, "wlan0", kUp},
        {4, "eth1", IFF_UP}, // no carrier
        {5, "eth2", IFF_RUNNING},
        {6, "wwan0", kUp},
        {7, "tun0", kUp},
    };
    const struct {
        const char* name;
        QList<Route> routes;
        QStringList expected;
    } rows[] = {
        {"no routes", {}, {}},
        {"IPv4 default over eth0", {defaultVia(2)}, {"eth0"}},
        {"IPv6 default over wlan0", {defaultVia(3, AF_INET6)}, {"wlan0"}},
        {"default over loopback", {defaultVia(1)}, {}},
        {"default over an interface without carrier", {defaultVia(4)}, {}},
        {"default over an interface that is down", {defaultVia(5)}, {}},
        {"default over an unknown index", {defaultVia(42)}, {}},
        {"not a default route", {Route{AF_INET, 24, RTN_UNICAST, RT_TABLE_MAIN, {2}}}, {}},
        {"unreachable default", {defaultVia(2, AF_INET6, RT_TABLE_MAIN, RTN_UNREACHABLE)}, {}},
        {"blackhole default", {defaultVia(2, AF_INET, RT_TABLE_MAIN, RTN_BLACKHOLE)}, {}},
        {"default in the local table", {defaultVia(2, AF_INET, RT_TABLE_LOCAL)}, {}},
        {"default in another table", {defaultVia(7, AF_INET, 52)}, {"tun0"}},
        {"several, ordered by index and once each", {defaultVia(6), defaultVia(3), defaultVia(3, AF_INET6), defaultVia(2)},
         {"eth0", "wlan0", "wwan0"}},
        {"multipath", {Route{AF_INET, 0, RTN_UNICAST, RT_TABLE_MAIN, {4, 6}}}, {"wwan0"}},
    };
    for (const auto& r : rows) {
        const NetworkPath p = evaluate(links, r.routes, byName);
        EXPECT_EQ(names(p), r.expected) << r.name;
        EXPECT_EQ(p.satisfied, !r.expected.isEmpty()) << r.name;
    }
    const NetworkPath mixed = evaluate(links, {defaultVia(3), defaultVia(6)}, byName);
    EXPECT_TRUE(mixed.usesInterfaceKind(InterfaceKind::wifi));
    EXPECT_TRUE(mixed.usesInterfaceKind(InterfaceKind::cellular));
    EXPECT_FALSE(mixed.usesInterfaceKind(InterfaceKind::wiredEthernet));
}

TEST(RouteTable, InterfaceKindsFromSysfsAndHardwareType)
{
    QTemporaryDir root;
    int nextIndex = 2;
    QMap<QString, int> indexOf;
    auto make = [&](const QString& name, const QByteArray& uevent = {}, const char* subdir = nullptr) {
        QDir(root.path()).mkpath(name);
        indexOf[name] = nextIndex;
        QFile i(root.filePath(name + "/ifindex"));
        ASSERT_TRUE(i.open(QIODevice::WriteOnly));
        i.write(QByteArray::number(nextIndex++) + "\n");
        QFile u(root.filePath(name + "/uevent"));
        ASSERT_TRUE(u.open(QIODevice::WriteOnly));
        u.write("INTERFACE=" + name.toUtf8() + "\n" + uevent);
        if (subdir)
            QDir(root.path()).mkpath(name + "/" + subdir);
    };
    make("wlp2s0", {}, "wireless");
    make("wlan1", {}, "phy80211");
    make("wlx0", "DEVTYPE=wlan\n");
    make("wwan0", "DEVTYPE=wwan\n");
    make("rmnet0");
    make("enp3s0");
    make("br0", "DEVTYPE=bridge\n");
    make("tun0", "DEVTYPE=tun\n");
    make("ppp0");
    make("lo");

    const struct {
        const char* name;
        unsigned type;
        InterfaceKind kind;
    } rows[] = {
        {"wlp2s0", ARPHRD_ETHER, InterfaceKind::wifi},
        {"wlan1", ARPHRD_ETHER, InterfaceKind::wifi},
        {"wlx0", ARPHRD_ETHER, InterfaceKind::wifi},
        {"wwan0", ARPHRD_ETHER, InterfaceKind::cellular},
        {"rmnet0", 519, InterfaceKind::cellular},
        {"enp3s0", ARPHRD_ETHER, InterfaceKind::wiredEthernet},
        {"br0", ARPHRD_ETHER, InterfaceKind::wiredEthernet},
        {"tun0", ARPHRD_NONE, InterfaceKind::other},
        {"ppp0", ARPHRD_PPP, InterfaceKind::other},
        {"lo", ARPHRD_LOOPBACK, InterfaceKind::other},
        {"missing", ARPHRD_ETHER, InterfaceKind::wiredEthernet},
        {"missing", ARPHRD_NONE, InterfaceKind::other},
        {"../wlp2s0", ARPHRD_ETHER, InterfaceKind::wiredEthernet},
        {"..", ARPHRD_NONE, InterfaceKind::other},
        {"", ARPHRD_NONE, InterfaceKind::other},
    };
    for (const auto& r : rows) {
        const QString name = QString::fromLatin1(r.name);
        const Link link{indexOf.value(name, 99), name, kUp, r.type};
        EXPECT_EQ(classifyInterface(root.path(), link), r.kind) << r.name;
    }
    // An entry of another namespace (same name, other index) is not this link's.
    EXPECT_EQ(classifyInterface(root.path(), Link{77, "wlp2s0", kUp, ARPHRD_ETHER}), InterfaceKind::wiredEthernet);
}

TEST(RouteTable, ParsesKernelMessages)
{
    Messages m;
    m.link(1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING);
    m.link(2, "enp3s0", kUp);
    {
        rtmsg rt{};
        rt.rtm_family = AF_INET;
        rt.rtm_type = RTN_UNICAST;
        rt.rtm_table = RT_TABLE_MAIN;
        m.begin(RTM_NEWROUTE, rt);
        const int oif = 2;
        m.attribute(RTA_OIF, &oif, sizeof oif);
        m.end();
    }
    {
        // A table id above 255 travels only in RTA_TABLE; hops go in RTA_MULTIPATH.
        rtmsg rt{};
        rt.rtm_family = AF_INET6;
        rt.rtm_type = RTN_UNICAST;
        rt.rtm_table = RT_TABLE_UNSPEC;
        m.begin(RTM_NEWROUTE, rt);
        const quint32 table = 1000;
        m.attribute(RTA_TABLE, &table, sizeof table);
        rtnexthop hops[3]{};
        for (int i = 0; i < 3; ++i) {
            hops[i].rtnh_len = sizeof(rtnexthop);
            hops[i].rtnh_ifindex = 5 + i;
        }
        hops[1].rtnh_flags = RTNH_F_LINKDOWN;
        m.attribute(RTA_MULTIPATH, hops, sizeof hops);
        m.end();
    }
    {
        rtmsg rt{};
        rt.rtm_family = AF_INET;
        rt.rtm_dst_len = 24;
        rt.rtm_type = RTN_UNICAST;
        m.begin(RTM_NEWROUTE, rt);
        m.end();
    }
    const QByteArray bytes = m.bytes();

    QList<Link> links;
    parseLinks(bytes, &links);
    ASSERT_EQ(links.size(), 2);
    EXPECT_EQ(links[1].index, 2);
    EXPECT_EQ(links[1].name, "enp3s0");
    EXPECT_EQ(links[1].flags, kUp);
    EXPECT_EQ(links[1].type, unsigned(ARPHRD_ETHER));

    QList<Route> routes;
    parseRoutes(bytes, &routes);
    ASSERT_EQ(routes.size(), 3);
    EXPECT_EQ(routes[0].outputInterfaces, QList<int>{2});
    EXPECT_EQ(routes[0].table, unsigned(RT_TABLE_MAIN));
    EXPECT_EQ(routes[1].family, AF_INET6);
    EXPECT_EQ(routes[1].table, 1000u);
    EXPECT_EQ(routes[1].outputInterfaces, (QList<int>{5, 7}));
    EXPECT_EQ(routes[2].dstLen, 24);

    // A cut-off buffer keeps what was complete and never reads past the end.
    for (qsizetype cut = 0; cut < bytes.size(); ++cut) {
        QList<Link> l;
        QList<Route> r;
        const QByteArray part = bytes.left(cut);
        parseLinks(part, &l);
        parseRoutes(part, &r);
        EXPECT_LE(l.size(), 2);
        EXPECT_LE(r.size(), 3);
    }
    // A message claiming to be longer than the buffer.
    QByteArray lying = bytes;
    reinterpret_cast<nlmsghdr*>(lying.data())->nlmsg_len = 1 << 20;
    QList<Link> none;
    parseLinks(lying, &none);
    EXPECT_TRUE(none.isEmpty());
}
