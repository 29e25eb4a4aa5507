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
    // True while an up, non-loopback interface holds a usable address (IPv4, or IPv6 that
    // has passed duplicate detection, link-local included), with or without a default route.
    bool satisfied = false;
    // Those interfaces, in interface-index order.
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
