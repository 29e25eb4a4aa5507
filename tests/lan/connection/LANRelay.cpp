// The hostile host of the relay test: advertises USER_ID's service name ("talvek-" and
// the id) before the real instance starts, forwards every byte between whoever connects
// and the real instance, and tries to read, inject and replay. Reports on stdout.
//   lan_relay USER_ID
// Commands on stdin: "target PORT" (the real instance on 127.0.0.1), "inject SENDER TEXT"
// (a ping frame in the clear towards the target), "replay PORT" (what the first client
// sent, played to 127.0.0.1:PORT), "report", "quit".
#include "ByteRelay.h"

#include "lan/LANMessage.h"
#include "lan/LANMessageProtocol.h"
#include "lan/LANServiceManager.h"
#include "platform/dnssd/AvahiBackend.h"
#include "platform/log/Log.h"
#include "support/StdinLines.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

// Whether bytes hold anything of the messages in the clear.
bool readable(const QByteArray& bytes)
{
    return bytes.contains("senderId") || bytes.contains("handshake") || bytes.contains("payload");
}

QString count(const QByteArray& bytes)
{
    return QString::number(bytes.size()) + (readable(bytes) ? QStringLiteral(" readable") : QStringLiteral(" opaque"));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2)
        return 64;
    ByteRelay relay;
    if (!relay.listen(QHostAddress::Any))
        return 1;
    AvahiBackend backend;
    dnssd::ServiceInfo info;
    info.name = LANServiceManager::serviceNamePrefix + args[1];
    info.type = LANServiceManager::serviceType;
    info.port = relay.port();
    info.txt = dnssd::TxtRecord{{"userId", args[1].toUtf8()}, {"userName", "relay"}, {"version", "1.0"}};
    std::unique_ptr<dnssd::Registration> registration = backend.createRegistration(info);
    QObject::connect(registration.get(), &dnssd::Registration::stateChanged, [&](dnssd::State s, const dnssd::Error&) {
        if (s == dnssd::State::ready)
            logLine(QStringLiteral("ADVERTISED ") + registration->registeredName());
    });
    registration->start();

    QByteArray replyOfReplay;
    QTcpSocket replaySocket;
    QObject::connect(&replaySocket, &QTcpSocket::readyRead, [&] { replyOfReplay += replaySocket.readAll(); });
    QObject::connect(&replaySocket, &QTcpSocket::disconnected,
                     [&] { logLine(QStringLiteral("REPLAY-CLOSED ") + count(replyOfReplay)); });

    StdinLines input;
    input.onEnd = [&] { app.quit(); };
    input.onLine = [&](const QString& cmd) {
        const QString verb = cmd.section(QLatin1Char(' '), 0, 0);
        if (verb == QStringLiteral("target")) {
            relay.setTarget(QHostAddress::LocalHost, quint16(cmd.section(QLatin1Char(' '), 1, 1).toUInt()));
            logLine(QStringLiteral("TARGET SET"));
        } else if (verb == QStringLiteral("inject")) {
            const QString sender = cmd.section(QLatin1Char(' '), 1, 1);
            LANMessage m(LANMessage::MessageType::ping, sender, sender, QDateTime::currentDateTimeUtc(),
                         LANMessage::MessagePayload::pingContent(cmd.section(QLatin1Char(' '), 2), false, false,
                                                                 PingEffect::none));
            const auto frame = LANMessageProtocol::frame(m);
            logLine(QStringLiteral("INJECTED ") + (frame && relay.inject(frame.value()) ? "yes" : "no"));
        } else if (verb == QStringLiteral("replay")) {
            replyOfReplay.clear();
            const QByteArray recorded = relay.legs().empty() ? QByteArray() : relay.legs().front()->fromClient;
            replaySocket.connectToHost(QHostAddress::LocalHost, quint16(cmd.section(QLatin1Char(' '), 1, 1).toUInt()));
            QObject::connect(&replaySocket, &QTcpSocket::connected, &replaySocket,
                             [&, recorded] { replaySocket.write(recorded); }, Qt::SingleShotConnection);
            logLine(QStringLiteral("REPLAYING ") + QString::number(recorded.size()));
        } else if (verb == QStringLiteral("report")) {
            QByteArray fromClients, fromTarget;
            for (const auto& l : relay.legs()) {
                fromClients += l->fromClient;
                fromTarget += l->fromServer;
            }
            logLine(QStringLiteral("LEGS ") + QString::number(relay.legs().size()) + QStringLiteral(" CLIENT ")
                    + count(fromClients) + QStringLiteral(" TARGET ") + count(fromTarget));
        } else if (verb == QStringLiteral("quit")) {
            input.stop();
            registration->cancel();
            QTimer::singleShot(200, &app, &QCoreApplication::quit);
        }
    };
    logLine(QStringLiteral("RELAY ") + QString::number(relay.port()));
    return app.exec();
}
