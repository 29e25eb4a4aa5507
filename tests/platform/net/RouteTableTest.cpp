/*
 * Tests the routetable functions. evaluate() turns lists of links and addresses into a
 * NetworkPath. classifyInterface() sorts a link into an InterfaceKind using a sysfs-like tree and
 * the link's hardware type. parseLinks() and parseAddresses() decode rtnetlink bytes. The Messages
 * helper builds those bytes by hand, so the parsers can be fed whole, cut-off and inconsistent
 * buffers.
 */
#include "platform/net/RouteTable.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <net/if.h>
#include <net/if_arp.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

using namespace routetable;

namespace {

// Both flags are needed. eth1 with only IFF_UP and eth2 with only IFF_RUNNING are rejected.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// Classifier given to evaluate() in place of sysfs, decided by name prefix alone. Anything not
// matched, "lo" included, counts as wired, so loopback must be excluded by its flag.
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

// Builds an Address as family, interface index, scope and flags. IPv4 addresses here always carry
// flags 0.
Address v4(int index, unsigned scope = RT_SCOPE_UNIVERSE)
{
    return Address{AF_INET, index, scope, 0};
}

Address v6(int index, unsigned scope = RT_SCOPE_UNIVERSE, unsigned flags = 0)
{
    return Address{AF_INET6, index, scope, flags};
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
    // Records where the message starts so end() can patch its length. Only the header's type is
    // set, and the header and body are padded together to a 4-byte boundary.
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
    // rta_len is the 4-byte attribute header plus the unpadded payload, and the padding comes
    // after it. For example, "enp3s0" with its NUL is 7 bytes, giving rta_len 11 and then one pad
    // byte.
    void attribute(quint16 type, const void* data, int len)
    {
        rtattr a{};
        a.rta_type = type;
        a.rta_len = quint16(RTA_LENGTH(len));
        append(&a, sizeof a);
        append(data, len);
        pad();
    }
    // Must follow the last attribute. nlmsg_len then covers everything from m_start to here,
    // padding included.
    void end()
    {
        auto* h = reinterpret_cast<nlmsghdr*>(m_bytes.data() + m_start);
        h->nlmsg_len = quint32(m_bytes.size() - m_start);
    }
    QByteArray bytes() const { return m_bytes; }

    // Every link gets hardware type ARPHRD_ETHER, which the parse test checks for.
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
    // Keeps each next header on the 4-byte alignment that netlink readers step by.
    void pad()
    {
        while (m_bytes.size() % 4)
            m_bytes.append('\0');
    }
    QByteArray m_bytes;
    // Byte offset of the message currently being built.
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
    // Each row gives addresses to place on the fixed links above and the interface names expected
    // back. An empty list means the path is unsatisfied.
    const struct {
        const char* name;
        QList<Address> addresses;
        QStringList expected;
    } rows[] = {
        {"no addresses", {}, {}},
        {"IPv4 on eth0, no gateway needed", {v4(2)}, {"eth0"}},
        {"IPv4 link-local on eth0", {v4(2, RT_SCOPE_LINK)}, {"eth0"}},
        {"IPv6 global on wlan0", {v6(3)}, {"wlan0"}},
        {"IPv6 unique local (site) on wlan0", {v6(3, RT_SCOPE_SITE)}, {"wlan0"}},
        {"IPv6 link-local only", {v6(2, RT_SCOPE_LINK)}, {"eth0"}},
        {"IPv6 link-local still tentative", {v6(2, RT_SCOPE_LINK, IFA_F_TENTATIVE)}, {}},
        {"IPv6 link-local on an interface without carrier", {v6(4, RT_SCOPE_LINK)}, {}},
        {"IPv6 still tentative", {v6(2, RT_SCOPE_UNIVERSE, IFA_F_TENTATIVE)}, {}},
        {"IPv6 failed duplicate detection", {v6(2, RT_SCOPE_UNIVERSE, IFA_F_DADFAILED)}, {}},
        {"IPv6 deprecated but usable", {v6(2, RT_SCOPE_UNIVERSE, IFA_F_DEPRECATED)}, {"eth0"}},
        {"host-scoped address", {v4(2, RT_SCOPE_HOST)}, {}},
        {"address on loopback", {v4(1, RT_SCOPE_HOST), v4(1)}, {}},
        {"interface without carrier", {v4(4)}, {}},
        {"interface that is down", {v4(5)}, {}},
        {"unknown index", {v4(42)}, {}},
        {"other kind", {v4(7)}, {"tun0"}},
        {"several, ordered by index and once each", {v4(6), v4(3), v6(3), v4(2)}, {"eth0", "wlan0", "wwan0"}},
    };
    // Names must come back in index order, once each, and satisfied must be true exactly when some
    // name is expected.
    for (const auto& r : rows) {
        const NetworkPath p = evaluate(links, r.addresses, byName);
        EXPECT_EQ(names(p), r.expected) << r.name;
        EXPECT_EQ(p.satisfied, !r.expected.isEmpty()) << r.name;
    }
    // wlan0 and wwan0 give wifi and cellular. eth0 carries no address here, so wired is absent.
    const NetworkPath mixed = evaluate(links, {v4(3), v4(6)}, byName);
    EXPECT_TRUE(mixed.usesInterfaceKind(InterfaceKind::wifi));
    EXPECT_TRUE(mixed.usesInterfaceKind(InterfaceKind::cellular));
    EXPECT_FALSE(mixed.usesInterfaceKind(InterfaceKind::wiredEthernet));
}

TEST(RouteTable, InterfaceKindsFromSysfsAndHardwareType)
{
    QTemporaryDir root;
    int nextIndex = 2;
    QMap<QString, int> indexOf;
    // Creates root/<name> with an ifindex file, numbered from 2, and a uevent file that starts
    // INTERFACE=<name> followed by any extra lines, plus an optional subdirectory. indexOf keeps
    // the index so the Link built below matches the entry.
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
    // Three routes to wifi: a "wireless" subdirectory, a "phy80211" subdirectory, or DEVTYPE=wlan.
    make("wlp2s0", {}, "wireless");
    make("wlan1", {}, "phy80211");
    make("wlx0", "DEVTYPE=wlan\n");
    make("wwan0", "DEVTYPE=wwan\n");
    // rmnet0 gets no DEVTYPE line and no subdirectory, so its row checks classification with
    // hardware type 519 alone.
    make("rmnet0");
    make("enp3s0");
    make("br0", "DEVTYPE=bridge\n");
    make("tun0", "DEVTYPE=tun\n");
    make("ppp0");
    make("lo");

    // Names never made get index 99 and fall back on the hardware type alone, ETHER giving wired
    // and NONE giving other. The same holds for "../wlp2s0", ".." and the empty name, which must
    // not reach an entry outside or at the root.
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
        // indexOf supplies a made entry's own index, so its ifindex file agrees with the link.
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
        ifaddrmsg a{};
        a.ifa_family = AF_INET;
        a.ifa_prefixlen = 24;
        a.ifa_scope = RT_SCOPE_UNIVERSE;
        a.ifa_index = 2;
        m.begin(RTM_NEWADDR, a);
        const quint8 addr[4] = {192, 168, 77, 2};
        m.attribute(IFA_LOCAL, addr, sizeof addr);
        m.end();
    }
    {
        // Flags above the first eight travel only in IFA_FLAGS, which then counts.
        ifaddrmsg a{};
        a.ifa_family = AF_INET6;
        a.ifa_prefixlen = 64;
        a.ifa_scope = RT_SCOPE_LINK;
        // The 8-bit header field is left 0, so the flags expected below can only come from the
        // 32-bit attribute.
        a.ifa_flags = 0;
        a.ifa_index = 2;
        m.begin(RTM_NEWADDR, a);
        const quint32 flags = IFA_F_TENTATIVE | IFA_F_NOPREFIXROUTE;
        m.attribute(IFA_FLAGS, &flags, sizeof flags);
        m.end();
    }
    const QByteArray bytes = m.bytes();

    // The buffer holds four messages. Each parser keeps only its own kind and skips the other's.
    QList<Link> links;
    parseLinks(bytes, &links);
    ASSERT_EQ(links.size(), 2);
    EXPECT_EQ(links[1].index, 2);
    EXPECT_EQ(links[1].name, "enp3s0");
    EXPECT_EQ(links[1].flags, kUp);
    EXPECT_EQ(links[1].type, unsigned(ARPHRD_ETHER));

    QList<Address> addresses;
    parseAddresses(bytes, &addresses);
    ASSERT_EQ(addresses.size(), 2);
    EXPECT_EQ(addresses[0].family, AF_INET);
    EXPECT_EQ(addresses[0].index, 2);
    EXPECT_EQ(addresses[0].scope, unsigned(RT_SCOPE_UNIVERSE));
    // A universe-scope IPv4 address without flags is usable. The tentative IPv6 one below is not.
    EXPECT_TRUE(isUsable(addresses[0]));
    EXPECT_EQ(addresses[1].family, AF_INET6);
    EXPECT_EQ(addresses[1].scope, unsigned(RT_SCOPE_LINK));
    EXPECT_EQ(addresses[1].flags, unsigned(IFA_F_TENTATIVE | IFA_F_NOPREFIXROUTE));
    EXPECT_FALSE(isUsable(addresses[1]));

    // A cut-off buffer keeps what was complete and never reads past the end.
    for (qsizetype cut = 0; cut < bytes.size(); ++cut) {
        QList<Link> l;
        QList<Address> a;
        const QByteArray part = bytes.left(cut);
        parseLinks(part, &l);
        parseAddresses(part, &a);
        EXPECT_LE(l.size(), 2);
        EXPECT_LE(a.size(), 2);
    }
    // A message claiming to be longer than the buffer.
    QByteArray lying = bytes;
    // 1 << 20 is 1048576, far beyond the buffer. Parsing stops at this first message, and the
    // intact ones after it are not reached.
    reinterpret_cast<nlmsghdr*>(lying.data())->nlmsg_len = 1 << 20;
    QList<Link> none;
    parseLinks(lying, &none);
    EXPECT_TRUE(none.isEmpty());
}
