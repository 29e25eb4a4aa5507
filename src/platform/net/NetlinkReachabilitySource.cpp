/*
 * Watches the rtnetlink link and address groups on a non-blocking socket. Each readable event is
 * drained and only pokes the coalescer; the coalesced refresh takes full link and address dumps on
 * separate blocking sockets, parses them through routetable and emits pathChanged when the
 * evaluated path differs from the last one. start opens and binds the socket and pokes once; stop
 * cancels the coalescer and closes everything. m_last is cleared on start, so the first path after
 * each start is always emitted.
 */
#include "platform/net/NetlinkReachabilitySource.h"

#include "platform/log/Log.h"
#include "platform/net/RouteTable.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

QString errorText(int err) { return QString::fromLocal8Bit(strerror(err)); }

// Runs one rtnetlink dump request and returns the raw reply messages, or an errno.
int dump(quint16 type, QByteArray* out)
{
    // A fresh socket per dump keeps the dump replies apart from the multicast events arriving on
    // m_fd.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return errno;
    timeval timeout{2, 0};
    // With the two-second timeout, a silent kernel makes recv fail with EAGAIN, which refresh
    // treats like an interrupted dump and retries.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        union {
            ifinfomsg link;
            ifaddrmsg address;
        } body;
    } request;
    memset(&request, 0, sizeof request);
    // The length covers only the body matching the request, for example
    // NLMSG_LENGTH(sizeof(ifinfomsg)) for links.
    const size_t bodySize = type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(ifaddrmsg);
    request.header.nlmsg_len = NLMSG_LENGTH(bodySize);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    // A zeroed sockaddr_nl with nl_pid 0 addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        const int err = errno;
        close(fd);
        return err;
    }

    int result = 0;
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    bool done = false;
    while (!done) {
        const ssize_t n = recv(fd, buffer.data(), size_t(buffer.size()), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result = errno;
            break;
        }
        if (n == 0) {
            result = EPIPE;
            break;
        }
        int left = int(n);
        const char* p = buffer.constData();
        while (left >= int(sizeof(nlmsghdr))) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(p);
            // A truncated or malformed header ends parsing of this datagram, and the outer loop
            // reads the next one.
            if (h->nlmsg_len < sizeof(nlmsghdr) || int(h->nlmsg_len) > left)
                break;
            // Reading continues to NLMSG_DONE so the reply is consumed, but the dump reports
            // EAGAIN unless a later NLMSG_ERROR replaces it.
            if (h->nlmsg_flags & NLM_F_DUMP_INTR)
                result = EAGAIN; // the tables changed during the dump; read again later
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // The kernel's error field is a negative errno, so it is negated; a zero (an
                // acknowledgement) becomes EPROTO so the dump never ends as a success on it.
                result = e->error ? -e->error : EPROTO;
                done = true;
                break;
            }
            // Each message is copied with its alignment padding, or up to the end of the datagram
            // when the last padding is cut short.
            out->append(p, int(NLMSG_ALIGN(h->nlmsg_len)) <= left ? int(NLMSG_ALIGN(h->nlmsg_len)) : left);
            const int step = int(NLMSG_ALIGN(h->nlmsg_len));
            // A step that reaches the end of the datagram means this was its last message.
            if (step >= left)
                break;
            p += step;
            left -= step;
        }
    }
    close(fd);
    return result;
}

} // namespace

NetlinkReachabilitySource::NetlinkReachabilitySource(const QString& sysfsRoot, int coalesceMs, QObject* parent)
    : ReachabilitySource(parent)
    , m_sysfsRoot(sysfsRoot)
    , m_coalescer(coalesceMs, [this] { refresh(); })
{
}

NetlinkReachabilitySource::~NetlinkReachabilitySource() { stop(); }

void NetlinkReachabilitySource::start()
{
    // Calling start again while it is already running does nothing.
    if (m_fd >= 0)
        return;
    m_last.reset();
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        logLine(QStringLiteral("NetlinkReachabilitySource: Cannot open rtnetlink socket: ") + errorText(errno));
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Joins the link, IPv4 address and IPv6 address multicast groups; only changes in these wake
    // the source.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        logLine(QStringLiteral("NetlinkReachabilitySource: Cannot listen to rtnetlink: ") + errorText(errno));
        close(fd);
        return;
    }
    m_fd = fd;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { onReadable(); });
    // The first report comes from the event loop, like every later one.
    m_coalescer.poke();
}

void NetlinkReachabilitySource::stop()
{
    m_coalescer.cancel();
    if (m_notifier) {
        m_notifier->setEnabled(false);
        delete m_notifier;
        m_notifier = nullptr;
    }
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

void NetlinkReachabilitySource::onReadable()
{
    char buffer[16 * 1024];
    for (;;) {
        // Event contents are discarded, because refresh re-reads the full tables; only the fact of
        // a change matters.
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN: drained. ENOBUFS: events were dropped, which the full re-read covers.
        if (n < 0 && errno == ENOBUFS)
            continue;
        // EAGAIN, a zero read or any other error ends the drain.
        break;
    }
    m_coalescer.poke();
}

std::optional<NetworkPath> NetlinkReachabilitySource::readPath(int* error)
{
    QByteArray linkMessages;
    QByteArray addressMessages;
    int err = dump(RTM_GETLINK, &linkMessages);
    if (!err)
        err = dump(RTM_GETADDR, &addressMessages);
    if (error)
        *error = err;
    if (err) {
        // Only the first failure in a run is logged, and EAGAIN never is; the next success re-arms
        // logging.
        if (err != EAGAIN && !m_reportedFailure) {
            m_reportedFailure = true;
            logLine(QStringLiteral("NetlinkReachabilitySource: Cannot read links and routes: ") + errorText(err));
        }
        return std::nullopt;
    }
    m_reportedFailure = false;
    QList<routetable::Link> links;
    QList<routetable::Address> addresses;
    routetable::parseLinks(linkMessages, &links);
    routetable::parseAddresses(addressMessages, &addresses);
    const QString root = m_sysfsRoot;
    // Each link is classified by classifyInterface against m_sysfsRoot while the path is
    // evaluated.
    return routetable::evaluate(links, addresses,
                                [&root](const routetable::Link& link) { return routetable::classifyInterface(root, link); });
}

void NetlinkReachabilitySource::refresh()
{
    // A refresh that arrives after stop finds no socket and does nothing.
    if (m_fd < 0)
        return;
    int err = 0;
    const auto path = readPath(&err);
    if (!path) {
        // An interrupted read is tried again; any other failure waits for the next event.
        if (err == EAGAIN)
            m_coalescer.poke();
        return;
    }
    // An unchanged path emits nothing, so listeners hear only real transitions.
    if (m_last && *m_last == *path)
        return;
    m_last = path;
    emit pathChanged(*path);
}
