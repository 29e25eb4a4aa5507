#include "HostileSupport.h"

#include "support/TestUtil.h"

#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QSslConfiguration>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace servertest {

QByteArray proxyHeader(const QString& client, quint16 serverPort)
{
    const QHostAddress address(client);
    const bool v4 = address.protocol() == QAbstractSocket::IPv4Protocol;
    QByteArray out("\r\n\r\n\0\r\nQUIT\n", 12);
    out += char(0x21); // version 2, PROXY
    out += char(v4 ? 0x11 : 0x21); // TCP over IPv4 or IPv6
    QByteArray addresses;
    if (v4) {
        const quint32 a = address.toIPv4Address();
        const quint32 to = QHostAddress(QHostAddress::LocalHost).toIPv4Address();
        for (quint32 value : {a, to})
            for (int shift = 24; shift >= 0; shift -= 8)
                addresses += char((value >> shift) & 0xff);
    } else {
        const Q_IPV6ADDR a = address.toIPv6Address();
        const Q_IPV6ADDR to = QHostAddress(QHostAddress::LocalHostIPv6).toIPv6Address();
        addresses.append(reinterpret_cast<const char*>(&a), 16);
        addresses.append(reinterpret_cast<const char*>(&to), 16);
    }
    for (quint16 port : {quint16(40000), serverPort}) {
        addresses += char(port >> 8);
        addresses += char(port & 0xff);
    }
    out += char(addresses.size() >> 8);
    out += char(addresses.size() & 0xff);
    return out + addresses;
}

std::unique_ptr<QSslSocket> tlsConnect(const ServerProcess& server, const From& from, QSslConfiguration tls, int timeoutMs)
{
    auto socket = std::make_unique<QSslSocket>();
    tls.setCaCertificates(QSslCertificate::fromPath(server.caFile()));
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket->setSslConfiguration(tls);
    if (!socket->bind(QHostAddress(from.source)))
        return nullptr;
    socket->connectToHost(QStringLiteral("127.0.0.1"), server.port());
    if (!socket->waitForConnected(timeoutMs))
        return nullptr;
    if (!from.proxied.isEmpty()) {
        socket->write(proxyHeader(from.proxied, server.port()));
        socket->flush();
    }
    socket->setPeerVerifyName(QStringLiteral("localhost"));
    socket->startClientEncryption();
    if (!socket->waitForEncrypted(timeoutMs))
        return nullptr;
    return socket;
}

HttpAnswer httpFrom(const ServerProcess& server, const From& from, const QByteArray& head)
{
    std::unique_ptr<QSslSocket> socket = tlsConnect(server, from);
    if (!socket)
        return {};
    socket->write(head);
    return readHttpAnswer(*socket);
}

bool RawWire::open(int timeoutMs, const QByteArray& afterHead)
{
    m_socket = tlsConnect(m_server, m_from, QSslConfiguration::defaultConfiguration(), timeoutMs);
    if (!m_socket)
        return false;
    m_socket->write("GET /v1 HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_server.port()) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n" + afterHead);
    return testutil::waitUntil([&] {
        m_in += m_socket->readAll();
        return afterHead.isEmpty() ? m_in.contains("\"hello\"") : m_in.contains("\r\n\r\n");
    }, timeoutMs);
}

QByteArray clientFrame(quint8 opcode, const QByteArray& payload, qint64 announced, bool masked, bool final)
{
    const quint64 length = quint64(std::max<qint64>(announced, payload.size()));
    const char maskBit = masked ? char(0x80) : char(0);
    QByteArray out;
    out += char((final ? 0x80 : 0) | opcode);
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
    const quint32 key = QRandomGenerator::global()->generate();
    const char mask[4] = {char(key >> 24), char(key >> 16), char(key >> 8), char(key)};
    out.append(mask, 4);
    for (qsizetype i = 0; i < payload.size(); ++i)
        out += char(payload[i] ^ mask[i % 4]);
    return out;
}

void RawWire::writeFrame(quint8 opcode, const QByteArray& payload, qint64 announced)
{
    writeBytes(clientFrame(opcode, payload, announced));
}

void RawWire::writeBytes(const QByteArray& bytes)
{
    m_socket->write(bytes);
    m_socket->flush();
}

bool RawWire::request(const QByteArray& json, const QByteArray& expect, int timeoutMs)
{
    writeFrame(0x1, json);
    return testutil::waitUntil([&] {
        m_in += m_socket->readAll();
        return m_in.contains(expect);
    }, timeoutMs);
}

QList<ServerFrame> RawWire::frames() const
{
    QList<ServerFrame> out;
    const qsizetype head = m_in.indexOf("\r\n\r\n");
    if (head < 0)
        return out;
    for (qsizetype at = head + 4; at + 2 <= m_in.size();) {
        const uchar b1 = uchar(m_in[at + 1]) & 0x7f;
        const int extra = b1 == 126 ? 2 : b1 == 127 ? 8 : 0;
        if (at + 2 + extra > m_in.size())
            break;
        quint64 length = b1;
        if (extra > 0) {
            length = 0;
            for (int i = 0; i < extra; ++i)
                length = (length << 8) | uchar(m_in[at + 2 + i]);
        }
        const qsizetype start = at + 2 + extra;
        if (quint64(m_in.size() - start) < length)
            break;
        out.append(ServerFrame{quint8(uchar(m_in[at]) & 0x0f), m_in.mid(start, qsizetype(length))});
        at = start + qsizetype(length);
    }
    return out;
}

bool RawWire::trust()
{
    return request(QStringLiteral(R"({"id":1,"op":"admin.auth","token":"%1"})").arg(m_server.adminToken()).toUtf8(),
                   R"("ok":true)");
}

int RawWire::closeCode() const
{
    for (const ServerFrame& f : frames())
        if (f.opcode == 0x8 && f.payload.size() >= 2)
            return (uchar(f.payload[0]) << 8) | uchar(f.payload[1]);
    return 0;
}

bool RawWire::answered(int id) const
{
    const QByteArray key = "\"id\":" + QByteArray::number(id);
    for (const ServerFrame& f : frames())
        if (f.opcode == 0x1 && (f.payload.contains(key + ',') || f.payload.contains(key + '}')))
            return true;
    return false;
}

bool RawWire::closed() const
{
    return !m_socket || m_socket->state() == QAbstractSocket::UnconnectedState;
}

bool RawWire::closedWithin(int ms)
{
    return testutil::waitUntil([&] {
        if (m_socket)
            m_in += m_socket->readAll();
        return closed();
    }, ms);
}

int connectFrom(const QString& source, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(QHostAddress(source).toIPv4Address());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

QByteArray clientHello()
{
    static const QByteArray hello = [] {
        // A real client's first record, caught by a listener that never answers.
        QTcpServer catcher;
        catcher.listen(QHostAddress::LocalHost);
        QSslSocket client;
        client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), catcher.serverPort(), QStringLiteral("localhost"));
        QByteArray record;
        QTcpSocket* caught = nullptr;
        testutil::waitUntil([&] {
            if (!caught)
                caught = catcher.nextPendingConnection();
            if (caught)
                record += caught->readAll();
            return record.size() >= 5 && record.size() >= 5 + ((uchar(record[3]) << 8) | uchar(record[4]));
        }, 5000);
        return record;
    }();
    return hello;
}

namespace {

// Whether every one of `fds` finished its connect within the time.
bool connected(const QList<int>& fds, int timeoutMs)
{
    std::vector<pollfd> polls;
    for (int fd : fds)
        polls.push_back(pollfd{fd, POLLOUT, 0});
    QElapsedTimer t;
    t.start();
    size_t done = 0;
    while (done < polls.size() && t.elapsed() < timeoutMs) {
        if (::poll(polls.data(), polls.size(), 100) < 0)
            return false;
        done = 0;
        for (pollfd& p : polls) {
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
        const int fd = connectFrom(source, port);
        if (fd >= 0)
            fds << fd;
    }
    if (!connected(fds, 5000))
        closeAll(fds);
    return fds;
}

void closeAll(QList<int>& fds)
{
    for (int fd : std::as_const(fds))
        ::close(fd);
    fds.clear();
}

qint64 rssKib(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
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
    const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    // utime and stime are the 14th and 15th fields of the line, 12th and 13th after the name.
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

} // namespace servertest
