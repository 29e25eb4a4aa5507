#pragma once
// The hostile-client library, shared by the server's hostile tests and its attack run
// (bench/cloudserver/run-attack): frames as a client writes them (masked or not, half sent,
// fragments), PROXY protocol headers naming any client, a captured ClientHello to replay,
// connections from any loopback source address opened, held and dropped in bulk, and a
// process's memory and CPU from /proc.
#include <QByteArray>
#include <QList>
#include <QString>

namespace servertest {

// A client's frame: masked unless asked otherwise; `announced` (when larger) is the length its
// header claims.
QByteArray clientFrame(quint8 opcode, const QByteArray& payload, qint64 announced = -1, bool masked = true, bool final = true);
// The WebSocket upgrade's request head for the server on the loopback `port`.
QByteArray upgradeHead(quint16 port);
// The PROXY protocol v2 header of a TCP connection from `client` (IPv4 or IPv6).
QByteArray proxyHeader(const QString& client, quint16 serverPort);
// A ClientHello record, as a real client sends it (made once).
QByteArray clientHello();

// A TCP connection being made from `source` to the loopback port (non-blocking); -1 on failure.
int connectFrom(const QString& source, quint16 port);
// Opens `count` TCP connections in waves; each sends `bytes` (none: nothing) and is closed.
// Whether every connect went through.
bool abandonConnections(quint16 port, int count, const QByteArray& bytes);
// `count` TCP connections left open (descriptors); closeAll ends them.
QList<int> openIdle(quint16 port, int count, const QString& source = QStringLiteral("127.0.0.1"));
void closeAll(QList<int>& fds);

qint64 rssKib(qint64 pid);
double cpuSeconds(qint64 pid);

} // namespace servertest
