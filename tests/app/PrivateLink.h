#pragma once
// A private namespace holds loopback only, which the program counts as no network: a veth pair
// of its own with an address makes it see one (both ends stay in the namespace).
#include <QProcess>
#include <QStringList>

inline bool addPrivateLink(const QString& address = QStringLiteral("192.168.77.2/24"))
{
    const QList<QStringList> steps = {{"link", "add", "brelvo0", "type", "veth", "peer", "name", "brelvo1"},
                                      {"addr", "add", address, "dev", "brelvo0"},
                                      {"link", "set", "brelvo0", "up"},
                                      {"link", "set", "brelvo1", "up"}};
    for (const QStringList& args : steps) {
        QProcess p;
        p.start("ip", args);
        if (!p.waitForFinished(5000) || p.exitCode() != 0)
            return false;
    }
    return true;
}
