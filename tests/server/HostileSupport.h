#pragma once
// What the hostile-client tests need beside ServerTestSupport: a WebSocket client that writes
// frames byte by byte as it likes (half frames, huge announced lengths), connections that
// are opened and dropped in bulk, and a process's memory and CPU from /proc.
#include "ServerTestSupport.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QSslSocket>

#include <memory>
#include <optional>

namespace servertest {

// A client's frame: masked unless asked otherwise; `announced` (when larger) is the length its
// header claims.
QByteArray clientFrame(quint8 opcode, const QByteArray& payload, qint64 announced = -1, bool masked = true, bool final = true);

struct ServerFrame {
    quint8 opcode = 0;
    QByteArray payload;
};

class RawWire {
public:
    // `from`: the loopback address the connection comes from (any of 127.0.0.0/8 reaches the server).
    explicit RawWire(const ServerProcess& server, QString from = {}) : m_server(server), m_from(std::move(from)) {}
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

private:
    const ServerProcess& m_server;
    QString m_from;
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

// Opens `count` TCP connections in waves; each sends `bytes` (none: nothing) and is closed.
// Whether every connect went through.
bool abandonConnections(quint16 port, int count, const QByteArray& bytes);
// `count` TCP connections left open (descriptors); closeAll ends them.
QList<int> openIdle(quint16 port, int count);
void closeAll(QList<int>& fds);

qint64 rssKib(qint64 pid);
double cpuSeconds(qint64 pid);

} // namespace servertest
