/*
 * Builds TLS test clients against a server process. tlsConnect binds a chosen loopback source
 * address. It may send a PROXY header in clear before the handshake, and it checks the server
 * against its CA. RawWire keeps one such socket and a buffer, m_in, that only ever grows; open,
 * request, read and closedWithin append to it. frames, closeCode and answered re-parse that buffer
 * from the blank line that ends the upgrade answer. WireClient adds ids on top: it sends JSON text
 * frames and scans only the frames it has not yet seen into a table of replies keyed by id.
 */
#include "HostileSupport.h"

#include "support/TestUtil.h"

#include <QHostAddress>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSslConfiguration>

namespace servertest {

std::unique_ptr<QSslSocket> tlsConnect(const ServerProcess& server, const From& from, QSslConfiguration tls, int timeoutMs)
{
    auto socket = std::make_unique<QSslSocket>();
    // The CA is added to whatever configuration the caller passed, and VerifyPeer makes the
    // handshake fail unless the server's certificate chains to it.
    tls.setCaCertificates(QSslCertificate::fromPath(server.caFile()));
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket->setSslConfiguration(tls);
    // Binding before connecting fixes the source address the server sees; if the bind fails, no
    // connection is tried.
    if (!socket->bind(QHostAddress(from.source)))
        return nullptr;
    socket->connectToHost(QStringLiteral("127.0.0.1"), server.port());
    if (!socket->waitForConnected(timeoutMs))
        return nullptr;
    // The header goes out in clear before encryption starts, so the server reads it ahead of the
    // ClientHello.
    if (!from.proxied.isEmpty()) {
        socket->write(proxyHeader(from.proxied, server.port()));
        socket->flush();
    }
    // The name is checked as localhost although the connection is made by IP, so the server
    // certificate must name localhost.
    socket->setPeerVerifyName(QStringLiteral("localhost"));
    socket->startClientEncryption();
    if (!socket->waitForEncrypted(timeoutMs))
        return nullptr;
    return socket;
}

HttpAnswer httpFrom(const ServerProcess& server, const From& from, const QByteArray& head)
{
    std::unique_ptr<QSslSocket> socket = tlsConnect(server, from);
    // An empty answer stands for a failed connection or handshake.
    if (!socket)
        return {};
    socket->write(head);
    return readHttpAnswer(*socket);
}

bool RawWire::open(int timeoutMs, const QByteArray& afterHead)
{
    // On failure m_socket stays null, which closed() reports as closed.
    m_socket = tlsConnect(m_server, m_from, QSslConfiguration::defaultConfiguration(), timeoutMs);
    if (!m_socket)
        return false;
    m_socket->write(upgradeHead(m_server.port()) + afterHead);
    return testutil::waitUntil([&] {
        m_in += m_socket->readAll();
        // Without afterHead, the wait is for the server's hello message; with it, only for the end
        // of the HTTP answer head, since the extra bytes may make the server refuse the upgrade.
        return afterHead.isEmpty() ? m_in.contains("\"hello\"") : m_in.contains("\r\n\r\n");
    }, timeoutMs);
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
        // The match runs over every byte received so far, so text from an earlier reply can
        // satisfy it.
        return m_in.contains(expect);
    }, timeoutMs);
}

QList<ServerFrame> RawWire::frames() const
{
    QList<ServerFrame> out;
    const qsizetype head = m_in.indexOf("\r\n\r\n");
    if (head < 0)
        return out;
    // Server frames carry no masking key, so the payload starts right after the length bytes; a
    // frame not yet complete ends the scan.
    for (qsizetype at = head + 4; at + 2 <= m_in.size();) {
        const uchar b1 = uchar(m_in[at + 1]) & 0x7f;
        // Example: bytes 0x81 0x7e 0x01 0x00 give a text frame with a 16-bit length of 256, whose
        // payload starts four bytes in.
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
        // Only the low nibble is kept as the opcode; the FIN bit is dropped, so fragments show as
        // separate frames.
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
    // The first close frame with a two-byte code wins, read big-endian: 0x03 0xE8 gives 1000.
    for (const ServerFrame& f : frames())
        if (f.opcode == 0x8 && f.payload.size() >= 2)
            return (uchar(f.payload[0]) << 8) | uchar(f.payload[1]);
    return 0;
}

bool RawWire::answered(int id) const
{
    // Requiring a ',' or '}' after the number keeps id 1 from matching "id":12.
    const QByteArray key = "\"id\":" + QByteArray::number(id);
    for (const ServerFrame& f : frames())
        if (f.opcode == 0x1 && (f.payload.contains(key + ',') || f.payload.contains(key + '}')))
            return true;
    return false;
}

void RawWire::read()
{
    if (m_socket)
        m_in += m_socket->readAll();
}

qint64 WireClient::send(const QString& op, QJsonObject args)
{
    const qint64 id = m_nextId++;
    // Stored as a double because JSON numbers are doubles.
    args.insert(QStringLiteral("id"), double(id));
    args.insert(QStringLiteral("op"), op);
    m_wire.writeFrame(0x1, QJsonDocument(args).toJson(QJsonDocument::Compact));
    return id;
}

std::optional<QJsonObject> WireClient::reply(qint64 id)
{
    m_wire.read();
    const QList<ServerFrame> frames = m_wire.frames();
    // m_seen moves past every frame, parsed or not, so each frame is decoded once; frames without
    // a numeric id are skipped.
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
    // The wait ends early when the server closes; both that and a timeout return an empty object.
    testutil::waitUntil([&] { return (got = reply(id)).has_value() || m_wire.closed(); }, timeoutMs);
    return got.value_or(QJsonObject{});
}

bool RawWire::closed() const
{
    // A socket that was never opened counts as closed.
    return !m_socket || m_socket->state() == QAbstractSocket::UnconnectedState;
}

bool RawWire::closedWithin(int ms)
{
    return testutil::waitUntil([&] {
        // Reading before checking keeps the bytes the server sent just before closing.
        if (m_socket)
            m_in += m_socket->readAll();
        return closed();
    }, ms);
}

} // namespace servertest
