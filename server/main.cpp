// brelvo-cloud: the networked document store and auth service.
//   brelvo-cloud --config /etc/brelvo-cloud/config.json
#include "CloudServer.h"

#include "platform/log/Log.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brelvo-cloud"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The Brelvo cloud server"));
    parser.addHelpOption();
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
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });
    std::signal(SIGINT, [](int) { QCoreApplication::quit(); });
    CloudServer server(std::move(c));
    QString error;
    if (!server.start(&error)) {
        logLine(QStringLiteral("brelvo-cloud: cannot start: ") + error);
        return 1;
    }
    return app.exec();
}
