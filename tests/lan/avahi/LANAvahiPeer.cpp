// A second instance for the tests that run inside a private Avahi: advertises and
// browses with the real backend and reports on stdout, one line per event.
//   lan_avahi_peer USER_ID USER_NAME VERSION
// Commands on stdin: "start", "stop", "refresh", "peers", "quit".
#include "platform/log/Log.h"
#include "lan/LANServiceManager.h"
#include "platform/dnssd/AvahiBackend.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Needs a user id, a user name and a version; with fewer arguments it exits with 64 before
    // creating the backend.
    if (args.size() < 4)
        return 64;
    // The version argument becomes the application version, which the pair test then reads back as
    // the peer's appVersion.
    QCoreApplication::setApplicationVersion(args[3]);
    AvahiBackend backend;
    LANServiceManager manager(&backend);
    const QString id = args[1], name = args[2];

    QObject::connect(&manager, &LANServiceManager::isAdvertisingChanged, [&](bool on) {
        // Only the switch on is logged, together with the port, which is set by then.
        if (on)
            logLine(QStringLiteral("ADVERTISING %1").arg(*manager.listenerPort()));
    });
    // Prints the sorted ids joined by commas; for example, "PEERS here" when only the other host
    // is seen.
    auto printPeers = [&] {
        QStringList ids = manager.discoveredPeers().keys();
        ids.sort();
        logLine(QStringLiteral("PEERS ") + ids.join(QLatin1Char(',')));
    };
    QObject::connect(&manager, &LANServiceManager::discoveredPeersChanged, printPeers);
    // Accepted sockets are only logged and then deleted later; nothing is read from them.
    manager.onConnectionAccepted = [](QTcpSocket* s, const LANPeer& p) {
        logLine(QStringLiteral("ACCEPTED ") + p.endpoint.description());
        s->deleteLater();
    };

    // Stdin is watched from the event loop; end of input or a read error quits the program.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf - 1);
        if (n <= 0) {
            app.quit();
            return;
        }
        // One read may hold several commands, so each newline-separated piece is checked; empty
        // pieces match nothing.
        for (const QByteArray& cmd : QByteArray(buf, n).split('\n')) {
            if (cmd == "start")
                manager.start(id, name);
            else if (cmd == "stop")
                manager.stop();
            else if (cmd == "refresh")
                manager.refresh();
            else if (cmd == "peers")
                printPeers();
            else if (cmd == "quit")
                app.quit();
        }
    });
    // HELLO tells the pair test that commands can now be sent; it waits for this line before
    // sending start.
    logLine(QStringLiteral("HELLO"));
    return app.exec();
}
