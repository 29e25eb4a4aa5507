// brelvo-cloud: the networked document store and auth service.
//   brelvo-cloud --config /etc/brelvo-cloud/config.json
#include "CloudServer.h"

#include "platform/log/Log.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalFd = -1; // the write end: signal handlers only write a byte there

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brelvo-cloud"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BRELVO_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The Brelvo cloud server"));
    parser.addHelpOption();
    parser.addVersionOption();
    QCommandLineOption config(QStringLiteral("config"), QStringLiteral("The configuration file."), QStringLiteral("file"));
    parser.addOption(config);
    parser.process(app);
    if (!parser.isSet(config)) {
        logLine(QStringLiteral("brelvo-cloud: --config is required"));
        return 2;
    }
    QStringList problems;
    ServerConfig c = ServerConfig::load(parser.value(config), &problems);
    if (!problems.isEmpty()) {
        for (const QString& p : std::as_const(problems))
            logLine(QStringLiteral("brelvo-cloud: configuration: ") + p);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection is a descriptor: the soft limit goes up to the hard one (systemd's
    // LimitNOFILE sets both).
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const qint64 shutdownDelayMs = c.shutdownDelayMs;
    CloudServer server(std::move(c));
    // SIGTERM or SIGINT: not ready any more, then quit after the delay; a second one quits now.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        logLine(QStringLiteral("brelvo-cloud: cannot start: no socket pair for signals"));
        return 1;
    }
    g_signalFd = fds[0];
    QSocketNotifier signalNotifier(fds[1], QSocketNotifier::Read);
    int received = 0;
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char byte;
        while (::recv(fds[1], &byte, 1, MSG_DONTWAIT) == 1)
            ++received;
        if (received > 1 || shutdownDelayMs == 0)
            return QCoreApplication::quit();
        logLine(QStringLiteral("brelvo-cloud: stopping in %1 ms").arg(shutdownDelayMs));
        server.beginShutdown();
        QTimer::singleShot(shutdownDelayMs, &app, &QCoreApplication::quit);
    });
    auto onSignal = [](int) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(g_signalFd, &byte, 1);
    };
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    QString error;
    if (!server.start(&error)) {
        logLine(QStringLiteral("brelvo-cloud: cannot start: ") + error);
        return 1;
    }
    return app.exec();
}
