/*
 * Builds raw wire bytes and drives bare sockets for tests. clientFrame encodes WebSocket frames
 * whose header may claim more bytes than follow it. proxyHeader builds a PROXY protocol v2 header,
 * upgradeHead a fixed upgrade request, and clientHello captures a real TLS first record once.
 * connectFrom, openIdle, abandonConnections and closeAll work on nonblocking POSIX descriptors
 * bound to chosen loopback sources, so many connections can be opened and dropped without Qt
 * objects. rssKib and cpuSeconds read a process's memory and CPU time from /proc.
 */
#include "HostileWire.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace servertest {

QByteArray clientFrame(quint8 opcode, const QByteArray& payload, qint64 announced, bool masked, bool final)
{
    // The header claims the larger of announced and the real size: announced 1000000 with a
    // 10-byte payload gives an 8-byte length of 1000000, followed by only 10 bytes.
    const quint64 length = quint64(std::max<qint64>(announced, payload.size()));
    const char maskBit = masked ? char(0x80) : char(0);
    QByteArray out;
    // Clearing the FIN bit turns the frame into a non-final fragment.
    out += char((final ? 0x80 : 0) | opcode);
    // Lengths up to 125 fit in the 7-bit field; 126 marks a 16-bit length and 127 a 64-bit length,
    // both big-endian.
    if (length < 126) {
        out += char(maskBit | char(length));
    } else if (length < 65536) {
        out += char(maskBit | 126);
        out += char(length >> 8);
        out += char(length & 0xff);
    } else {
        out += char(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += char((length >> shift) & 0xff);
    }
    if (!masked)
        return out + payload;
    // Each frame gets a fresh random key, and payload byte i is XORed with key byte i % 4.
    const quint32 key = QRandomGenerator::global()->generate();
    const char mask[4] = {char(key >> 24), char(key >> 16), char(key >> 8), char(key)};
    out.append(mask, 4);
    for (qsizetype i = 0; i < payload.size(); ++i)
        out += char(payload[i] ^ mask[i % 4]);
    return out;
}

QByteArray proxyHeader(const QString& client, quint16 serverPort)
{
    // An address that does not parse as IPv4 takes the IPv6 path.
    const QHostAddress address(client);
    const bool v4 = address.protocol() == QAbstractSocket::IPv4Protocol;
    // The 12-byte v2 signature is given an explicit length because it contains a NUL byte.
    QByteArray out("\r\n\r\n\0\r\nQUIT\n", 12);
    out += char(0x21); // version 2, PROXY
    out += char(v4 ? 0x11 : 0x21); // TCP over IPv4 or IPv6
    QByteArray addresses;
    if (v4) {
        const quint32 a = address.toIPv4Address();
        // The destination is always the loopback address of the same family.
        const quint32 to = QHostAddress(QHostAddress::LocalHost).toIPv4Address();
        for (quint32 value : {a, to})
            for (int shift = 24; shift >= 0; shift -= 8)
                addresses += char((value >> shift) & 0xff);
    } else {
        const Q_IPV6ADDR a = address.toIPv6Address();
        const Q_IPV6ADDR to = QHostAddress(QHostAddress::LocalHostIPv6).toIPv6Address();
        // Q_IPV6ADDR already holds the bytes in network order, so they are copied as they are.
        addresses.append(reinterpret_cast<const char*>(&a), 16);
        addresses.append(reinterpret_cast<const char*>(&to), 16);
    }
    // A fixed source port, then the server's port, each big-endian.
    for (quint16 port : {quint16(40000), serverPort}) {
        addresses += char(port >> 8);
        addresses += char(port & 0xff);
    }
    // The block's length is 12 bytes for IPv4 (4+4+2+2) and 36 for IPv6.
    out += char(addresses.size() >> 8);
    out += char(addresses.size() & 0xff);
    return out + addresses;
}

QByteArray upgradeHead(quint16 port)
{
    return "GET /v1 HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

int connectFrom(const QString& source, quint16 port)
{
    // IPv4 only, and nonblocking, so connect normally returns EINPROGRESS and the caller must poll
    // for completion.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The zeroed port lets the kernel pick an ephemeral source port.
    from.sin_addr.s_addr = htonl(QHostAddress(source).toIPv4Address());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The descriptor is returned with its connect possibly still pending; the caller owns it and
    // must close it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

QByteArray clientHello()
{
    // The static lambda runs once per process, so later calls return the same bytes, even if the
    // capture came back short or empty.
    static const QByteArray hello = [] {
        // A real client's first record, caught by a listener that never answers.
        QTcpServer catcher;
        catcher.listen(QHostAddress::LocalHost);
        QSslSocket client;
        client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), catcher.serverPort(), QStringLiteral("localhost"));
        QByteArray record;
        QTcpSocket* caught = nullptr;
        QElapsedTimer t;
        t.start();
        // The loop waits for the 5-byte record header plus the length in bytes 3 and 4: a header
        // ending 0x02 0x00 needs 517 bytes.
        while (t.elapsed() < 5000 && !(record.size() >= 5 && record.size() >= 5 + ((uchar(record[3]) << 8) | uchar(record[4])))) {
            // Processing events lets the QSslSocket connect and write while the listener never
            // answers.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (!caught)
                caught = catcher.nextPendingConnection();
            if (caught)
                record += caught->readAll();
        }
        return record;
    }();
    return hello;
}

namespace {

// Whether every one of `fds` finished its connect within the time.
bool connected(const QList<int>& fds, int timeoutMs)
{
    // POLLOUT reports a finished nonblocking connect.
    std::vector<pollfd> polls;
    for (int fd : fds)
        polls.push_back(pollfd{fd, POLLOUT, 0});
    QElapsedTimer t;
    t.start();
    size_t done = 0;
    while (done < polls.size() && t.elapsed() < timeoutMs) {
        if (::poll(polls.data(), polls.size(), 100) < 0)
            return false;
        // done is recounted on each pass; descriptors already finished have events 0 and still
        // count.
        done = 0;
        for (pollfd& p : polls) {
            // One error or hangup fails the whole set.
            if (p.revents & (POLLERR | POLLHUP))
                return false;
            if (p.revents & POLLOUT) {
                p.events = 0;
                ++done;
            } else if (p.events == 0) {
                ++done;
            }
        }
    }
    return done == polls.size();
}

} // namespace

bool abandonConnections(quint16 port, int count, const QByteArray& bytes)
{
    // Waves of at most 400 bound the descriptors open at once: count 1000 runs as 400, 400 and
    // 200.
    constexpr int kWave = 400;
    bool all = true;
    for (int sent = 0; sent < count; sent += kWave) {
        QList<int> fds = openIdle(port, std::min(kWave, count - sent));
        all = all && fds.size() == std::min(kWave, count - sent);
        if (!bytes.isEmpty())
            for (int fd : fds)
                [[maybe_unused]] const ssize_t n = ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
        closeAll(fds);
    }
    return all;
}

QList<int> openIdle(quint16 port, int count, const QString& source)
{
    QList<int> fds;
    for (int i = 0; i < count; ++i) {
        // Failed connects are skipped, so the list can hold fewer than count descriptors.
        const int fd = connectFrom(source, port);
        if (fd >= 0)
            fds << fd;
    }
    // If any connect fails or times out, every descriptor is closed and the list comes back empty.
    if (!connected(fds, 5000))
        closeAll(fds);
    return fds;
}

void closeAll(QList<int>& fds)
{
    // After closing, the list is cleared so the same descriptors cannot be closed twice.
    for (int fd : std::as_const(fds))
        ::close(fd);
    fds.clear();
}

qint64 rssKib(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    // Returns -1 when the process's status cannot be read, for example once it has exited.
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray s = f.readAll();
    // The process name in parentheses may contain spaces, so splitting starts two bytes past the
    // last ')'; the tick counts are then divided by the clock rate to give seconds.
    const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    // utime and stime are the 14th and 15th fields of the line, 12th and 13th after the name.
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

} // namespace servertest
