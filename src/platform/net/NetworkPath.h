#pragma once
// The machine's current network path as our reachability source sees it.
#include <QList>
#include <QMetaType>
#include <QString>

enum class InterfaceKind {
    wifi,
    wiredEthernet,
    cellular,
    other,
};

struct PathInterface {
    QString name;
    InterfaceKind kind = InterfaceKind::other;
    friend bool operator==(const PathInterface&, const PathInterface&) = default;
};

struct NetworkPath {
    // True while a default route (IPv4 or IPv6) runs over an up, non-loopback interface.
    bool satisfied = false;
    // The interfaces that carry such a default route, in interface-index order.
    QList<PathInterface> interfaces;

    bool usesInterfaceKind(InterfaceKind kind) const
    {
        for (const PathInterface& i : interfaces) {
            if (i.kind == kind)
                return true;
        }
        return false;
    }

    friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

Q_DECLARE_METATYPE(NetworkPath)
