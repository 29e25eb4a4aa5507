#pragma once
// What decides the network path: the links and routes the kernel reports, and the kind
// of each interface as sysfs describes it. Plain functions, so they can be tested alone.
#include "platform/net/NetworkPath.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>

namespace routetable {

struct Link {
    int index = 0;
    QString name;
    unsigned flags = 0; // IFF_* bits
    unsigned type = 0;  // ARPHRD_* hardware type
};

struct Route {
    int family = 0;      // AF_INET or AF_INET6
    int dstLen = 0;      // prefix length of the destination; 0 for a default route
    int type = 0;        // RTN_* route type
    unsigned table = 0;  // routing table id
    QList<int> outputInterfaces; // RTA_OIF, or every hop of RTA_MULTIPATH
};

// The interfaces that carry a default unicast route, outside the local table, and are
// up, running and not loopback. The path is satisfied when there is at least one.
NetworkPath evaluate(const QList<Link>& links, const QList<Route>& routes,
                     const std::function<InterfaceKind(const Link& link)>& classify);

// Wi-Fi when sysfs shows a wireless extension, a phy80211 link or DEVTYPE=wlan; cellular for
// DEVTYPE=wwan or a raw-IP device; wired Ethernet for any other Ethernet-type device; other
// kinds (tunnels, PPP, loopback) are other. root is normally /sys/class/net; its entry is
// used only when its ifindex is the link's (sysfs may show another network namespace).
InterfaceKind classifyInterface(const QString& sysfsRoot, const Link& link);

// Reads the messages of an rtnetlink dump (RTM_NEWLINK / RTM_NEWROUTE); other messages are
// skipped. Truncated messages end the parse.
void parseLinks(const QByteArray& messages, QList<Link>* out);
void parseRoutes(const QByteArray& messages, QList<Route>* out);

} // namespace routetable
