#pragma once
// What decides the network path: the links and addresses the kernel reports, and the kind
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

struct Address {
    int family = 0;      // AF_INET or AF_INET6
    int index = 0;       // interface index
    unsigned scope = 0;  // RT_SCOPE_*
    unsigned flags = 0;  // IFA_F_* (the 32-bit IFA_FLAGS when present)
};

// Whether an address can carry traffic beyond this host: any IPv4 address but a host-scoped
// one; an IPv6 address, link-local included, that has passed duplicate address detection
// (two machines on a cable with no DHCP are a local network).
bool isUsable(const Address& address);

// The interfaces that are up, running and not loopback and hold a usable address, in
// interface-index order; a default route is not needed (a local network without a gateway
// is a network). The path is satisfied when there is at least one.
NetworkPath evaluate(const QList<Link>& links, const QList<Address>& addresses,
                     const std::function<InterfaceKind(const Link& link)>& classify);

// Wi-Fi when sysfs shows a wireless extension, a phy80211 link or DEVTYPE=wlan; cellular for
// DEVTYPE=wwan or a raw-IP device; wired Ethernet for any other Ethernet-type device; other
// kinds (tunnels, PPP, loopback) are other. root is normally /sys/class/net; its entry is
// used only when its ifindex is the link's (sysfs may show another network namespace).
InterfaceKind classifyInterface(const QString& sysfsRoot, const Link& link);

// Reads the messages of an rtnetlink dump (RTM_NEWLINK / RTM_NEWADDR); other messages are
// skipped. Truncated messages end the parse.
void parseLinks(const QByteArray& messages, QList<Link>* out);
void parseAddresses(const QByteArray& messages, QList<Address>* out);

} // namespace routetable
