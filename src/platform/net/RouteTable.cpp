#include "platform/net/RouteTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <net/if.h>
#include <net/if_arp.h>
// After net/if.h, so the kernel headers leave its definitions alone.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

namespace routetable {

NetworkPath evaluate(const QList<Link>& links, const QList<Route>& routes,
                     const std::function<InterfaceKind(const Link&)>& classify)
{
    QMap<int, const Link*> byIndex;
    for (const Link& l : links)
        byIndex.insert(l.index, &l);

    QMap<int, PathInterface> used;
    for (const Route& r : routes) {
        if (r.dstLen != 0 || r.type != RTN_UNICAST || r.table == RT_TABLE_LOCAL)
            continue;
        for (int oif : r.outputInterfaces) {
            const Link* l = byIndex.value(oif);
            if (!l || used.contains(oif))
                continue;
            if ((l->flags & IFF_LOOPBACK) || !(l->flags & IFF_UP) || !(l->flags & IFF_RUNNING))
                continue;
            used.insert(oif, PathInterface{l->name, classify(*l)});
        }
    }
    NetworkPath path;
    path.interfaces = used.values();
    path.satisfied = !path.interfaces.isEmpty();
    return path;
}

static QByteArray readSmall(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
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
    const int sysfsIndex = usableName ? readSmall(dir + QStringLiteral("/ifindex")).trimmed().toInt(&ok) : 0;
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
        if (a->rta_len < sizeof(rtattr) || int(a->rta_len) > len)
            return;
        f(a->rta_type, data + RTA_LENGTH(0), int(a->rta_len) - int(RTA_LENGTH(0)));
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
        if (h->nlmsg_len < sizeof(nlmsghdr) || int(h->nlmsg_len) > left)
            return;
        f(h);
        const int step = int(NLMSG_ALIGN(h->nlmsg_len));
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
        if (h->nlmsg_type != type || h->nlmsg_len < NLMSG_LENGTH(sizeof(H)))
            return;
        const auto* header = static_cast<const H*>(NLMSG_DATA(h));
        const char* attrs = reinterpret_cast<const char*>(header) + NLMSG_ALIGN(sizeof(H));
        const int len = int(h->nlmsg_len) - int(NLMSG_LENGTH(NLMSG_ALIGN(sizeof(H))));
        f(header, attrs, len);
    });
}

template <class T>
T readValue(const char* p)
{
    T v;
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

void parseRoutes(const QByteArray& messages, QList<Route>* out)
{
    forEachMessageOf<rtmsg>(messages, RTM_NEWROUTE, [out](const rtmsg* rt, const char* attrs, int len) {
        Route route;
        route.family = rt->rtm_family;
        route.dstLen = rt->rtm_dst_len;
        route.type = rt->rtm_type;
        route.table = rt->rtm_table;
        forEachAttribute(attrs, len, [&](int type, const char* payload, int n) {
            if (type == RTA_TABLE && n >= int(sizeof(quint32))) {
                route.table = readValue<quint32>(payload);
            } else if (type == RTA_OIF && n >= int(sizeof(int))) {
                route.outputInterfaces.append(readValue<int>(payload));
            } else if (type == RTA_MULTIPATH) {
                while (n >= int(sizeof(rtnexthop))) {
                    const auto hop = readValue<rtnexthop>(payload);
                    if (hop.rtnh_len < sizeof(rtnexthop) || int(hop.rtnh_len) > n)
                        break;
                    if (!(hop.rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)))
                        route.outputInterfaces.append(hop.rtnh_ifindex);
                    const int step = int(RTNH_ALIGN(hop.rtnh_len));
                    payload += step;
                    n -= step;
                }
            }
        });
        out->append(route);
    });
}

} // namespace routetable
