// One running instance of the local-network stack for the two-process tests: signs in
// USER_ID on the shared embedded cloud, then starts the way the application does (own id
// and name, advertising and browsing, the friend list). Reports on stdout, one line each,
// among them "PORT n" (its listener) and "PUBLISHED" (its key).
//   lan_stack_instance USER_ID USER_NAME CLOUD_DATABASE
// Commands on stdin: "ping FRIEND_ID TEXT", "quit".
#include "platform/log/Log.h"
#include "lan/LANConnectionManager.h"
#include "lan/LANIdentity.h"
#include "lan/LANConnector.h"
#include "lan/LANPeerRegistry.h"
#include "lan/LANServiceManager.h"
#include "lan/LANTrustValidator.h"
#include "platform/cloud/SqliteCloudStore.h"
#include "platform/dnssd/AvahiBackend.h"
#include "support/StdinLines.h"

#include <QCoreApplication>
#include <QTimer>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4)
        return 64;
    const QString id = args[1], name = args[2];

    SqliteCloudStore store(args[3]);
    store.setSignedInUser(CloudUser{id, id + QStringLiteral("@example.com")});
    AvahiBackend backend;
    LANServiceManager service(&backend);
    LANPeerRegistry registry(&service);
    std::unique_ptr<LANIdentity> identity(LANIdentity::forProfile(&store));
    LANIdentity& authenticator = *identity;
    LANTrustValidator validator(&store, &registry, &authenticator);
    LANConnectionManager manager(&service, &validator, &registry, &authenticator);
    // An optional fourth argument: how long this profile leaves the first move to a friend
    // whose id sorts first.
    // A fifth, "one-at-a-time": the services claiming a friend are tried one after another.
    LANConnector::Options options;
    if (args.size() > 4)
        options.yieldDelayMs = args[4].toInt();
    if (args.size() > 5 && args[5] == QLatin1String("one-at-a-time")) {
        options.firstParallel = 1;
        options.staggerMs = 24 * 3600 * 1000;
    }
    LANConnector connector(&manager, &service, &validator, &authenticator, options);

    manager.onMessageReceived = [](const LANMessage& m, const QString& sender) {
        logLine(QStringLiteral("PING ") + sender + QLatin1Char(' ') + m.payload.asPingContent()->message);
    };
    QObject::connect(&manager, &LANConnectionManager::peerConnected,
                     [](const QString& u) { logLine(QStringLiteral("CONNECTED ") + u); });
    QObject::connect(&manager, &LANConnectionManager::peerDisconnected,
                     [](const QString& u) { logLine(QStringLiteral("DISCONNECTED ") + u); });

    QObject::connect(&service, &LANServiceManager::listenerPortChanged, [&] {
        if (service.listenerPort())
            logLine(QStringLiteral("PORT ") + QString::number(*service.listenerPort()));
    });
    QObject::connect(&authenticator, &LANIdentity::keyPublished, [] { logLine(QStringLiteral("PUBLISHED")); });

    // The start routine.
    manager.currentUserId = id;
    manager.currentUserName = name;
    service.start(id, name);
    validator.startListening();

    StdinLines input;
    auto stopAndQuit = [&] {
        // The stop routine, then a moment for the notices to leave.
        service.stop();
        manager.disconnectAll();
        validator.stopListening();
        QTimer::singleShot(300, &app, &QCoreApplication::quit);
    };
    input.onEnd = [&] { stopAndQuit(); };
    input.onLine = [&](const QString& cmd) {
        if (cmd.startsWith(QStringLiteral("ping "))) {
            const QString rest = cmd.mid(5);
            const QString to = rest.section(QLatin1Char(' '), 0, 0);
            const QString text = rest.section(QLatin1Char(' '), 1);
            LANMessage m(LANMessage::MessageType::ping, id, name, QDateTime::currentDateTimeUtc(),
                         LANMessage::MessagePayload::pingContent(text, false, false, PingEffect::none));
            manager.send(m, to).then([to](const LANSendResult& r) {
                logLine(QStringLiteral("SENT ") + to + QLatin1Char(' ')
                    + (r.ok() ? QStringLiteral("ok") : r.description()));
            });
        } else if (cmd == QStringLiteral("quit")) {
            input.stop();
            stopAndQuit();
        }
    };
    logLine(QStringLiteral("STARTED ") + id);
    return app.exec();
}
