#include "HostileSupport.h"

#include "support/TestUtil.h"

#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSslConfiguration>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace servertest {

bool RawWire::open(int timeoutMs, const QByteArray& afterHead)
{
    m_socket = std::make_unique<QSslSocket>();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(m_server.caFile()));
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_socket->setSslConfiguration(tls);
    if (!m_from.isEmpty() && !m_socket->bind(QHostAddress(m_from)))
        return false;
    m_socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server.port(), QStringLiteral("localhost"));
    if (!m_socket->waitForEncrypted(timeoutMs))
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

void RawWire::read()
{
    if (m_socket)
        m_in += m_socket->readAll();
}

qint64 WireClient::send(const QString& op, QJsonObject args)
{
    const qint64 id = m_nextId++;
    args.insert(QStringLiteral("id"), double(id));
    args.insert(QStringLiteral("op"), op);
    m_wire.writeFrame(0x1, QJsonDocument(args).toJson(QJsonDocument::Compact));
    return id;
}

std::optional<QJsonObject> WireClient::reply(qint64 id)
{
    m_wire.read();
    const QList<ServerFrame> frames = m_wire.frames();
    for (; m_seen < frames.size(); ++m_seen) {
        const QJsonObject o = QJsonDocument::fromJson(frames[m_seen].payload).object();
        if (o.value(QStringLiteral("id")).isDouble())
            m_replies.insert(qint64(o.value(QStringLiteral("id")).toDouble()), o);
    }
    auto it = m_replies.constFind(id);
    return it == m_replies.cend() ? std::nullopt : std::optional<QJsonObject>(*it);
}

QJsonObject WireClient::call(const QString& op, QJsonObject args, int timeoutMs)
{
    const qint64 id = send(op, std::move(args));
    std::optional<QJsonObject> got;
    testutil::waitUntil([&] { return (got = reply(id)).has_value() || m_wire.closed(); }, timeoutMs);
    return got.value_or(QJsonObject{});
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

namespace {

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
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

QList<int> openIdle(quint16 port, int count)
{
    QList<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(port);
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
