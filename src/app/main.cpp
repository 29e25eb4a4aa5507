#include "app/BrelvoApp.h"
#include "model/UserPreferences.h"
#include "platform/cloud/CloudStore.h"
#include "platform/cloud/SqliteCloudStore.h"
#include "platform/desktop/SingleInstance.h"
#include "platform/desktop/UnixSignalWatcher.h"
#include "platform/log/Log.h"

#include <QApplication>

namespace {
// The arguments that are URLs (scheme and all); everything else is left to Qt.
QList<QUrl> urlArguments(int argc, char** argv)
{
    QList<QUrl> urls;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg.startsWith(QLatin1Char('-')) || !arg.contains(QStringLiteral("://")))
            continue;
        const QUrl url(arg, QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty())
            urls.append(url);
    }
    return urls;
}
} // namespace

int main(int argc, char** argv)
{
    const QList<QUrl> urls = urlArguments(argc, argv);

    // Hand over to a running instance before touching the display.
    SingleInstance instance;
    switch (instance.handOff(urls)) {
    case SingleInstance::Role::secondary:
        return 0;
    case SingleInstance::Role::failed:
        return 1;
    case SingleInstance::Role::primary:
        break;
    }

    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    app.setApplicationName(QStringLiteral("brelvo"));
    app.setApplicationDisplayName(QStringLiteral("Brelvo"));
    app.setDesktopFileName(QStringLiteral("brelvo"));

    // The embedded cloud database is shared by the user's profiles; a profile may point elsewhere.
    const QString cloudPath = UserPreferences::shared()->cloudDatabasePath();
    if (!cloudPath.isEmpty())
        CloudStore::setShared(new SqliteCloudStore(cloudPath, &app));

    UnixSignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &UnixSignalWatcher::received, &app,
                     [] { QCoreApplication::quit(); });

    instance.listen();
    BrelvoApp brelvo(&instance);
    brelvo.start(urls);
    logLine(QStringLiteral("BrelvoApp: Ready"));
    return app.exec();
}
