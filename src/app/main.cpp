#include "accounts/AuthViewModel.h"
#include "accounts/ZohoAuthProvider.h"
#include "app/AppDelegate.h"
#include "app/AppPages.h"
#include "app/AuthSessionSource.h"
#include "app/BrelvoApp.h"
#include "app/UrlHandler.h"
#include "cloud/AppSignInHooks.h"
#include "cloud/FloatingPanelModel.h"
#include "model/AppVersion.h"
#include "platform/desktop/SingleInstance.h"
#include "platform/desktop/TrayItem.h"
#include "platform/desktop/UnixSignalWatcher.h"
#include "platform/log/Log.h"
#include "services/UpdateController.h"
#include "ui/FloatingPanel.h"
#include "ui/UpdateWindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstring>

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
// A relative XDG_CONFIG_HOME names a folder below the one the program started in (where Qt
// keeps the settings): made absolute for all that reads it, the profile's single-instance
// socket and the login item's command included.
void makeConfigHomeAbsolute()
{
    const QString dir = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (dir.isEmpty() || QDir::isAbsolutePath(dir))
        return;
    const QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(dir));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(absolute));
    logLine(QStringLiteral("BrelvoApp: XDG_CONFIG_HOME is relative (%1); using %2").arg(dir, absolute));
}
} // namespace

int main(int argc, char** argv)
{
    // Answered before anything else starts: no display, no running instance needed.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("brelvo %s\n", applicationVersion().toUtf8().constData());
            return 0;
        }
    }
    const QList<QUrl> urls = urlArguments(argc, argv);
    makeConfigHomeAbsolute();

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
    app.setApplicationVersion(applicationVersion());
    // The tray item goes up before the rest is made; the shell takes it over below.
    TrayItem* trayItem = BrelvoApp::showTrayItemFirst();

    // The launch sequence: the services the program runs, in their order.
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    // Quitting from anywhere else still runs the stop steps (without the wait).
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);

    UnixSignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &UnixSignalWatcher::received, &delegate, &AppDelegate::terminate);

    // The one authentication view model: the root view's session; its sign-ins and sign-outs
    // run the other services' steps.
    auto hooks = std::make_shared<AppSignInHooks>();
    hooks->setRoutines({[] { AppDelegate::shared()->startLANServices(); },
                        [] { AppDelegate::shared()->stopLANServices(); },
                        [] { AppDelegate::shared()->withdrawLANKey(); }});
    AuthViewModel authViewModel(nullptr, nullptr, hooks);
    AuthSessionSource session(&authViewModel);

    instance.listen();
    BrelvoApp brelvo(&instance, nullptr, &session);
    brelvo.setPageFactory(appPageFactory(&authViewModel));
    brelvo.setQuitHandler([&delegate] { delegate.terminate(); });
    // The tray item's menu (installed by the launch sequence) and the floating panel.
    delegate.setStatusMenuInstaller([&brelvo, &delegate] {
        brelvo.installStatusMenu({[&delegate] { delegate.toggleViewAction(); },
                                  [&delegate] { delegate.checkForUpdatesAction(); },
                                  [&delegate] { delegate.quitAction(); }});
    });
    // The update check answers in a small window of its own (from the tray menu and the
    // settings screen alike).
    QObject::connect(delegate.updaterController(), &UpdateController::checkFinished, &app,
                     [](const QString& message) { UpdateWindow::present(message); });
    delegate.setFloatingPanelFactory([&delegate]() -> QObject* {
        auto* panel = new FloatingPanel(new FloatingPanelModel);
        QObject::connect(panel, &FloatingPanel::quitRequested, &delegate, &AppDelegate::toggleViewAction);
        panel->present();
        return panel;
    });
    // The stand-in for the providers' sign-in pages, signed by the backend's emulated providers.
    installProviderPageDialog(&brelvo);
    // The real providers: the system browser; Zoho's callback comes back as a brelvo URL.
    installBrowserSignIn(&brelvo);
    UrlHandler::shared()->setHandler([](const QUrl& url) {
        if (ZohoAuthProvider::isCallbackURL(url))
            ZohoAuthProvider::shared()->handleCallbackURL(url);
    });
    brelvo.start(urls, trayItem);
    logLine(QStringLiteral("BrelvoApp: Ready"));
    return app.exec();
}
