#pragma once
// Reachability from rtnetlink: listens for link and address events on a NETLINK_ROUTE
// socket, folds each burst into one re-read of the links and addresses, and
// reports the path when it differs from the last one reported. Main thread only.
#include "platform/net/ReachabilitySource.h"
#include "platform/net/UpdateCoalescer.h"

#include <optional>

class QSocketNotifier;

class NetlinkReachabilitySource : public ReachabilitySource {
    Q_OBJECT
public:
    static constexpr int kDefaultCoalesceMs = 100;

    explicit NetlinkReachabilitySource(const QString& sysfsRoot = QStringLiteral("/sys/class/net"),
                                       int coalesceMs = kDefaultCoalesceMs, QObject* parent = nullptr);
    ~NetlinkReachabilitySource() override;

    void start() override;
    void stop() override;

    // Reads the current path from the kernel at once; no value when it cannot be read
    // (error then holds the errno; EAGAIN when the tables changed during the read).
    std::optional<NetworkPath> readPath(int* error = nullptr);

private:
    void onReadable();
    void refresh();

    QString m_sysfsRoot;
    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
    UpdateCoalescer m_coalescer;
    std::optional<NetworkPath> m_last;
    bool m_reportedFailure = false;
};
