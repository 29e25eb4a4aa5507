/*
 * Turns the bytes of rtnetlink dumps into Link and Address records, decides from them which
 * interfaces carry a path, and tells an interface's kind from its sysfs entry. parseLinks and
 * parseAddresses walk a buffer through forEachMessageOf, which bounds-checks each message and its
 * fixed header and hands the attributes to forEachAttribute. evaluate then filters the addresses
 * through isUsable and the links by their flags, asking the caller's classifier for each kept
 * link's kind; classifyInterface is one such classifier. No state is kept between calls.
 */
#include "platform/net/RouteTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>

#include <net/if.h>
#include <net/if_arp.h>
// After net/if.h, so the kernel headers leave its definitions alone.
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

namespace routetable {

bool isUsable(const Address& a)
{
    // Host- and nowhere-scoped addresses never count, whatever their family; any other IPv4
    // address counts without further checks.
    if (a.scope == RT_SCOPE_HOST || a.scope == RT_SCOPE_NOWHERE)
        return false;
    if (a.family == AF_INET)
        return true;
    if (a.family != AF_INET6)
        return false;
    // IPv6 counts only once duplicate detection has neither left it tentative nor failed it.
    return !(a.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED));
}

NetworkPath evaluate(const QList<Link>& links, const QList<Address>& addresses,
                     const std::function<InterfaceKind(const Link&)>& classify)
{
    // Only interface indexes matter here, so several usable addresses on one interface count once.
    QSet<int> addressed;
    for (const Address& a : addresses) {
        if (isUsable(a))
            addressed.insert(a.index);
    }
    QMap<int, PathInterface> used;
    for (const Link& l : links) {
        // A repeated link index keeps its first record; later duplicates are skipped before their
        // flags are looked at.
        if (!addressed.contains(l.index) || used.contains(l.index))
            continue;
        // Example: lo (index 1, IFF_LOOPBACK) and eth0 (index 2, up and running), both addressed,
        // give a path of eth0 alone; eth0 up but not running gives none.
        if ((l.flags & IFF_LOOPBACK) || !(l.flags & IFF_UP) || !(l.flags & IFF_RUNNING))
            continue;
        used.insert(l.index, PathInterface{l.name, classify(l)});
    }
    NetworkPath path;
    // QMap keeps its keys sorted, so values() lists the interfaces in ascending index order,
    // whatever order the dump used.
    path.interfaces = used.values();
    path.satisfied = !path.interfaces.isEmpty();
    return path;
}

static QByteArray readSmall(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // At most 4096 bytes are read; a file that cannot be opened reads as empty.
    return f.read(4096);
}

InterfaceKind classifyInterface(const QString& sysfsRoot, const Link& link)
{
    const QString& name = link.name;
    // Interface names never hold '/', but keep any name inside root.
    const bool usableName = !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".")
        && name != QLatin1String("..");
    const QString dir = sysfsRoot + QLatin1Char('/') + name;
    bool ok = false;
    // With an unusable name or an unreadable or non-numeric ifindex, ok stays false and only the
    // hardware type below decides.
    const int sysfsIndex = usableName ? readSmall(dir + QStringLiteral("/ifindex")).trimmed().toInt(&ok) : 0;
    // Example: link 3 named wlan0 while the sysfs entry says ifindex 7, as with another network
    // namespace: the sysfs checks are skipped and an ARPHRD_ETHER link comes out as wiredEthernet.
    if (ok && sysfsIndex == link.index) {
        if (QFileInfo::exists(dir + QStringLiteral("/wireless")) || QFileInfo::exists(dir + QStringLiteral("/phy80211")))
            return InterfaceKind::wifi;
        for (const QByteArray& line : readSmall(dir + QStringLiteral("/uevent")).split('\n')) {
            if (line.trimmed() == "DEVTYPE=wlan")
                return InterfaceKind::wifi;
            if (line.trimmed() == "DEVTYPE=wwan")
                return InterfaceKind::cellular;
        }
    }
    constexpr unsigned kRawIp = 519; // ARPHRD_RAWIP, used by cellular modems
    // Reached when sysfs was not used or named no wireless or wwan device.
    if (link.type == ARPHRD_ETHER)
        return InterfaceKind::wiredEthernet;
    if (link.type == kRawIp)
        return InterfaceKind::cellular;
    return InterfaceKind::other;
}

namespace {

// Calls f(type, payload, payloadLength) for every attribute in [data, data + len).
template <class F>
void forEachAttribute(const char* data, int len, F f)
{
    while (len >= int(sizeof(rtattr))) {
        const auto* a = reinterpret_cast<const rtattr*>(data);
        // An attribute claiming less than its own header or more than is left ends the walk, so a
        // corrupt length cannot read past the buffer.
        if (a->rta_len < sizeof(rtattr) || int(a->rta_len) > len)
            return;
        f(a->rta_type, data + RTA_LENGTH(0), int(a->rta_len) - int(RTA_LENGTH(0)));
        // Attributes are padded to the alignment; a final padded step larger than what is left
        // makes len negative and ends the loop.
        const int step = int(RTA_ALIGN(a->rta_len));
        data += step;
        len -= step;
    }
}

template <class F>
void forEachMessage(const QByteArray& messages, F f)
{
    const char* p = messages.constData();
    int left = int(messages.size());
    while (left >= int(sizeof(nlmsghdr))) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(p);
        // Same bounds rule as for attributes, applied to whole messages.
        if (h->nlmsg_len < sizeof(nlmsghdr) || int(h->nlmsg_len) > left)
            return;
        f(h);
        const int step = int(NLMSG_ALIGN(h->nlmsg_len));
        // When the aligned step uses up the rest of the buffer there is no further message to
        // read.
        if (step >= left)
            return;
        p += step;
        left -= step;
    }
}

// Calls f(header, attributes, attributesLength) for every message of type type long enough
// for its fixed header H.
template <class H, class F>
void forEachMessageOf(const QByteArray& messages, int type, F f)
{
    forEachMessage(messages, [&f, type](const nlmsghdr* h) {
        // Messages too short for the fixed header are skipped rather than ending the walk.
        if (h->nlmsg_type != type || h->nlmsg_len < NLMSG_LENGTH(sizeof(H)))
            return;
        const auto* header = static_cast<const H*>(NLMSG_DATA(h));
        const char* attrs = reinterpret_cast<const char*>(header) + NLMSG_ALIGN(sizeof(H));
        // Attributes start after the aligned fixed header; their length is what the message holds
        // beyond it.
        const int len = int(h->nlmsg_len) - int(NLMSG_LENGTH(NLMSG_ALIGN(sizeof(H))));
        f(header, attrs, len);
    });
}

template <class T>
T readValue(const char* p)
{
    T v;
    // memcpy rather than a cast, since attribute payloads need not be aligned for T.
    memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

void parseLinks(const QByteArray& messages, QList<Link>* out)
{
    forEachMessageOf<ifinfomsg>(messages, RTM_NEWLINK, [out](const ifinfomsg* info, const char* attrs, int len) {
        Link link;
        link.index = info->ifi_index;
        link.flags = info->ifi_flags;
        link.type = info->ifi_type;
        forEachAttribute(attrs, len, [&](int type, const char* payload, int n) {
            if (type == IFLA_IFNAME && n > 0)
                link.name = QString::fromUtf8(payload, int(strnlen(payload, size_t(n))));
        });
        out->append(link);
    });
}

void parseAddresses(const QByteArray& messages, QList<Address>* out)
{
    forEachMessageOf<ifaddrmsg>(messages, RTM_NEWADDR, [out](const ifaddrmsg* info, const char* attrs, int len) {
        Address a;
        a.family = info->ifa_family;
        a.index = int(info->ifa_index);
        a.scope = info->ifa_scope;
        a.flags = info->ifa_flags;
        forEachAttribute(attrs, len, [&](int type, const char* payload, int n) {
            // The 32-bit IFA_FLAGS attribute, when present, replaces the 8-bit ifa_flags, which
            // cannot hold the higher flag bits.
            if (type == IFA_FLAGS && n >= int(sizeof(quint32)))
                a.flags = readValue<quint32>(payload);
        });
        out->append(a);
    });
}

} // namespace routetable
