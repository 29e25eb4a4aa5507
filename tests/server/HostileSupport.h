#pragma once
// The hostile-client tests' side of the hostile-client library (HostileWire.h), with a server
// of ServerTestSupport: a WebSocket client that writes frames byte by byte as it likes (half
// frames, huge announced lengths, fragments), from any loopback source address or through a
// PROXY protocol header naming any client, and TLS with chosen suites.
#include "HostileWire.h"
#include "ServerTestSupport.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QSslSocket>

#include <memory>
#include <optional>

namespace servertest {

struct ServerFrame {
    quint8 opcode = 0;
    QByteArray payload;
};

// Where a connection comes from: a loopback source address, and (through a trusted proxy) the
// client a PROXY protocol v2 header names.
struct From {
    From() = default;
    From(QString from, QString naming = {}) : source(std::move(from)), proxied(std::move(naming)) {}
    QString source = QStringLiteral("127.0.0.1");
    QString proxied; // empty: no header
};

// TLS to the server from `from` with `tls` (the server's CA is added); null when the handshake
// fails within the time.
std::unique_ptr<QSslSocket> tlsConnect(const ServerProcess& server, const From& from,
                                       QSslConfiguration tls = QSslConfiguration::defaultConfiguration(),
                                       int timeoutMs = 5000);
// A plain HTTP request from `from`.
HttpAnswer httpFrom(const ServerProcess& server, const From& from, const QByteArray& head);

class RawWire {
public:
    explicit RawWire(const ServerProcess& server, From from = {}) : m_server(server), m_from(std::move(from)) {}
    // TLS, the upgrade and the server's hello. With `afterHead`, those bytes go out with the
    // upgrade's head, and only the server's answer to it is waited for.
    bool open(int timeoutMs = 5000, const QByteArray& afterHead = {});
    // One masked frame; `announced` (when larger) is the length its header claims, so only
    // the start of it goes out.
    void writeFrame(quint8 opcode, const QByteArray& payload, qint64 announced = -1);
    void writeBytes(const QByteArray& bytes);
    // A masked text frame with one request, and the reply's raw bytes seen by then.
    bool request(const QByteArray& json, const QByteArray& expect, int timeoutMs = 5000);
    bool closed() const;
    // Whether the server closed the connection within `ms`.
    bool closedWithin(int ms);
    QByteArray received() const { return m_in; }
    // Takes in what has come so far.
    void read();
    // The server's frames received so far, after its answer to the upgrade.
    QList<ServerFrame> frames() const;

    // Signs in as the administrator (full-size frames, no sign-in deadline).
    bool trust();
    // The code of the server's close frame; 0 when there is none.
    int closeCode() const;
    // Whether the server's reply to request `id` has come.
    bool answered(int id) const;

private:
    const ServerProcess& m_server;
    From m_from;
    std::unique_ptr<QSslSocket> m_socket;
    QByteArray m_in;
};

// A client of the raw protocol from a loopback address of its own, for rules that count
// client addresses: requests sent at once, their replies matched to their ids.
class WireClient {
public:
    WireClient(const ServerProcess& server, const QString& from) : m_wire(server, from) {}
    bool open() { return m_wire.open(); }
    qint64 send(const QString& op, QJsonObject args = {});
    // The reply to `id` once it has come.
    std::optional<QJsonObject> reply(qint64 id);
    QJsonObject call(const QString& op, QJsonObject args = {}, int timeoutMs = 10000);

private:
    RawWire m_wire;
    qint64 m_nextId = 1;
    qsizetype m_seen = 0; // frames taken so far
    QHash<qint64, QJsonObject> m_replies;
};

} // namespace servertest
