/*
 * Runs the tray shell. start() follows the desktop colour scheme, then places the application in a
 * tray item or, without a tray host, in an ordinary window that moves into the tray once a host
 * appears. ensureWindow() creates the window and its ContentView on first use, in popup mode if a
 * tray item exists by then. The status menu is attached only once both the tray item and the
 * actions exist, whichever comes last. URLs from the command line and from later launches go to
 * the shared UrlHandler.
 */
#include "app/BrelvoApp.h"

#include "app/ContentView.h"
#include "app/SessionSource.h"
#include "app/UrlHandler.h"
#include "platform/desktop/DesktopColorScheme.h"
#include "platform/desktop/SingleInstance.h"
#include "platform/desktop/TrayHostWatcher.h"
#include "platform/desktop/TrayItem.h"
#include "platform/desktop/TrayWindow.h"
#include "platform/log/Log.h"
#include "services/NetworkMonitor.h"
#include "ui/Appearance.h"
#include "ui/Symbols.h"

#include <QCoreApplication>
#include <QMenu>

BrelvoApp::BrelvoApp(SingleInstance* instance, NetworkMonitor* network, SessionSource* session,
                     QObject* parent)
    : QObject(parent)
    , m_instance(instance)
    , m_network(network ? network : NetworkMonitor::shared())
    , m_session(session)
{
    // When no session source is given, one owned by this object is used, so m_session is never
    // null after construction.
    if (!m_session) {
        m_ownSession = new ManualSessionSource(this);
        m_session = m_ownSession;
    }
}

// The tray item is given a function from colour to icon rather than a single fixed icon.
TrayItem* BrelvoApp::makeTrayItem(QObject* parent)
{
    auto* tray = new TrayItem(
        QStringLiteral("Brelvo"),
        [](const QColor& c) { return Symbols::icon(QStringLiteral("hand"), c); }, parent);
    tray->show();
    return tray;
}

TrayItem* BrelvoApp::showTrayItemFirst()
{
    // The item is made without a parent because no BrelvoApp exists yet; showTrayItem adopts it
    // later.
    return TrayItem::isAvailable() ? makeTrayItem(nullptr) : nullptr;
}

void BrelvoApp::showTrayItem(TrayItem* shown)
{
    // Reparenting makes this object responsible for deleting the early tray item.
    if (shown)
        shown->setParent(this);
    m_tray = shown ? shown : makeTrayItem(this);
    // Attaching here covers a status menu that was installed before any tray item existed.
    attachStatusMenu();
    // The first click builds the window, and every click toggles it, anchored at the clicked
    // rectangle.
    connect(m_tray, &TrayItem::clicked, this, [this](const QRect& anchor) { ensureWindow()->toggle(anchor); });
}

TrayWindow* BrelvoApp::ensureWindow()
{
    if (!m_window) {
        m_content = new ContentView(m_network, m_session, m_factory);
        // The mode is fixed at creation from whether a tray item exists at that moment; the
        // hostAppeared handler in start() changes it later.
        m_window = new TrayWindow(m_content, m_tray ? TrayWindow::Mode::popup : TrayWindow::Mode::ordinary);
        if (!m_tray) {
            // The window is the only way into the application, so closing it quits (only in
            // ordinary mode: the popup hides instead).
            connect(m_window, &TrayWindow::closedByUser, this, &BrelvoApp::quit, Qt::QueuedConnection);
        }
    }
    return m_window;
}

BrelvoApp::~BrelvoApp()
{
    // Neither the window nor the menu has a Qt parent, so both are deleted here by hand.
    delete m_window; // holds the content view
    delete m_menu;
}

void BrelvoApp::installStatusMenu(StatusMenuActions actions)
{
    // Replacing the actions is allowed, because an existing menu picks them up when it next
    // rebuilds on aboutToShow.
    m_menuActions = std::move(actions);
    attachStatusMenu();
}

void BrelvoApp::attachStatusMenu()
{
    if (!m_tray || !m_menuActions)
        return;
    // The menu is made only once; later calls just reattach it to the current tray item.
    if (!m_menu) {
        m_menu = new QMenu;
        connect(m_menu, &QMenu::aboutToShow, this, &BrelvoApp::rebuildStatusMenu);
        // Building the menu once up front gives it entries before the first aboutToShow.
        rebuildStatusMenu();
    }
    m_tray->setContextMenu(m_menu);
}

void BrelvoApp::rebuildStatusMenu()
{
    m_menu->clear();
    // Queued: the menu closes before the action runs (Quit may end the program).
    const auto add = [this](const QString& title, const std::function<void()>& run) {
        QAction* action = m_menu->addAction(title);
        // `run` is copied into the slot, so the action keeps whatever callable was current when
        // the menu was rebuilt.
        connect(action, &QAction::triggered, this, [run] { run(); }, Qt::QueuedConnection);
        return action;
    };
    add(QStringLiteral("Open/Hide View"), m_menuActions->toggleView);
    m_menu->addSeparator();
    add(QStringLiteral("Check for Updates..."), m_menuActions->checkForUpdates);
    m_menu->addSeparator();
    add(QStringLiteral("&Quit"), m_menuActions->quit);
}

void BrelvoApp::quit()
{
    // Without a handler, this ends the event loop directly.
    if (m_quit)
        m_quit();
    else
        QCoreApplication::quit();
}

void BrelvoApp::start(const QList<QUrl>& urls, TrayItem* shown)
{
    // The panel's appearance is the desktop's colour scheme, live.
    auto* colorScheme = new DesktopColorScheme(this);
    appearance::followDesktop(colorScheme);
    colorScheme->start();

    // A tray item already passed in counts as a tray, even if isAvailable() would now say
    // otherwise.
    if (shown || TrayItem::isAvailable()) {
        showTrayItem(shown);
    } else {
        logLine(QStringLiteral("BrelvoApp: No system tray available, showing the window instead"));
        // Without a tray, the window is presented at once in ordinary mode, and closing it quits
        // the program.
        ensureWindow()->present();
        // A tray host that comes later (the desktop's panel starting after us) takes over.
        auto* watcher = new TrayHostWatcher(this);
        connect(watcher, &TrayHostWatcher::hostAppeared, this, [this, watcher] {
            logLine(QStringLiteral("BrelvoApp: A system tray appeared, moving into it"));
            // m_window is set here because ensureWindow() already ran earlier in this branch.
            m_window->setMode(TrayWindow::Mode::popup);
            showTrayItem();
            // The watcher is deleted later because this code runs inside the watcher's own signal;
            // dropping it also limits the handler to the first host that appears.
            watcher->deleteLater();
        });
        watcher->start();
    }

    if (m_instance) {
        // Later launches are routed here only when a single-instance socket exists.
        connect(m_instance, &SingleInstance::urlReceived, UrlHandler::shared(), &UrlHandler::open);
        connect(m_instance, &SingleInstance::activateRequested, this, [this] {
            // The window is presented near the tray item when there is one, and with an empty
            // rectangle otherwise.
            ensureWindow()->present(m_tray ? m_tray->geometry() : QRect());
        });
    }
    // URLs are opened only after the tray item or the window has been set up.
    for (const QUrl& url : urls)
        UrlHandler::shared()->open(url);
}
