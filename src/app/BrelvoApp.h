#pragma once
// The application shell: the tray item titled "Brelvo" with the "hand" image, the window it
// toggles (holding ContentView), the item's right-click menu, URLs from the command line and
// from later starts, and quitting. The window and its content are built when first shown.
#include "app/ContentView.h"

#include <QList>
#include <QObject>
#include <QUrl>

#include <functional>
#include <optional>

class ManualSessionSource;
class NetworkMonitor;
class QMenu;
class SessionSource;
class SingleInstance;
class TrayItem;
class TrayWindow;

class BrelvoApp : public QObject {
    Q_OBJECT
public:
    // instance may be null (no single-instance socket); network defaults to
    // NetworkMonitor::shared(), session to a signed-out stand-in.
    explicit BrelvoApp(SingleInstance* instance, NetworkMonitor* network = nullptr,
                       SessionSource* session = nullptr, QObject* parent = nullptr);
    ~BrelvoApp() override;

    // Before start(): how the root view builds its pages (its defaults when empty), and
    // what the tray menu's Quit and closing the tray-less window run (quit by default).
    void setPageFactory(ContentView::PageFactory factory) { m_factory = std::move(factory); }
    void setQuitHandler(std::function<void()> quit) { m_quit = std::move(quit); }

    // The tray item's right-click menu, built anew each time it opens: "Open/Hide View",
    // "Check for Updates...", "Quit" (Q chooses it while the menu is open). Until this is
    // called the item has no menu; a tray item made later gets it too.
    struct StatusMenuActions {
        std::function<void()> toggleView;
        std::function<void()> checkForUpdates;
        std::function<void()> quit;
    };
    void installStatusMenu(StatusMenuActions actions);

    // Shows the tray item before anything else of the program is made; null without a
    // tray host. start() takes it over.
    static TrayItem* showTrayItemFirst();

    // Shows the tray item (`shown`, or a new one; without a tray, the window until a tray
    // host appears) and opens `urls`.
    void start(const QList<QUrl>& urls, TrayItem* shown = nullptr);

    // Null until the window is first shown.
    ContentView* contentView() const { return m_content; }
    TrayWindow* window() const { return m_window; }
    TrayItem* trayItem() const { return m_tray; }

private:
    static TrayItem* makeTrayItem(QObject* parent);
    void showTrayItem(TrayItem* shown = nullptr);
    // The window, made with its content on first use.
    TrayWindow* ensureWindow();
    void quit();
    void attachStatusMenu();
    void rebuildStatusMenu();

    SingleInstance* m_instance;
    NetworkMonitor* m_network;
    SessionSource* m_session;
    ManualSessionSource* m_ownSession = nullptr;
    ContentView::PageFactory m_factory;
    std::function<void()> m_quit;
    ContentView* m_content = nullptr;
    TrayWindow* m_window = nullptr;
    TrayItem* m_tray = nullptr;
    QMenu* m_menu = nullptr;
    std::optional<StatusMenuActions> m_menuActions;
};
