#pragma once
// The panel root of the tray window for a signed-in user. It owns the four view models of the
// lists and the composer, the selected tab and the current screen, and it alone navigates:
// child screens only report actions (signals or callbacks) and AppMenu turns each into a
// navigation step or a view-model call. The friends, requests and pings listeners run while
// the panel's content is shown (attached on every show, removed on every hide).
//
// Adding a screen:
//   1. add a case to AppMenuScreen::Kind (AppMenuScreen.h);
//   2. give the screen its own widget class in src/ui that takes what it shows in its
//      constructor and reports actions as signals (backPressed(), ...), never navigating;
//   3. build it in AppMenu::buildScreen() for that case and connect its signals to
//      navigate(...) or to the view models. Every screen is built afresh on every entry and
//      the one that leaves is deleted later, so no view state survives a visit.
// A tab's content is built the same way in AppMenu::buildTab().
#include "model/MenuTab.h"
#include "model/PingEffect.h"
#include "model/PingRequest.h"
#include "ui/AppMenuScreen.h"

#include <QPointer>
#include <QWidget>

class AppNotifications;
class AuthService;
class AuthViewModel;
class CrossFade;
class AvatarLoader;
class FlashPanelManager;
class FriendRequestViewModel;
class FriendsViewModel;
class LANPeerRegistry;
class LANServiceManager;
class MenuHeaderView;
class MessagesViewModel;
class PanelDivider;
class PingsViewModel;
class PresenceManager;
class QVBoxLayout;
class ToastManager;
class ToastOverlay;
class UserPreferences;

class AppMenu : public QWidget {
    Q_OBJECT
public:
    static inline const QString kTestFlashMessage = QStringLiteral("This is how the message will be shown");
    static inline const QString kTestFlashSender = QStringLiteral("Test User");

    // Null collaborators mean the shared ones, looked up when first needed. View models
    // given here become the panel's (it takes ownership); missing ones are made fresh.
    struct Environment {
        AuthService* auth = nullptr;
        AuthViewModel* authViewModel = nullptr; // for the settings and account screens; not owned
        UserPreferences* preferences = nullptr;
        PresenceManager* presence = nullptr;
        LANPeerRegistry* peers = nullptr;
        // Shown by the settings card once started (lanServicesStarted, or a stored user).
        LANServiceManager* lanService = nullptr;
        FlashPanelManager* flash = nullptr;
        ToastManager* toasts = nullptr;
        AvatarLoader* avatars = nullptr;
        AppNotifications* notifications = nullptr;
        FriendsViewModel* friendsVM = nullptr;
        MessagesViewModel* messagesVM = nullptr;
        FriendRequestViewModel* requestsVM = nullptr;
        PingsViewModel* pingsVM = nullptr;
    };

    explicit AppMenu(QWidget* parent = nullptr);
    explicit AppMenu(Environment env, QWidget* parent = nullptr);
    ~AppMenu() override;

    FriendsViewModel* friendsVM() const { return m_friendsVM; }
    MessagesViewModel* messagesVM() const { return m_messagesVM; }
    FriendRequestViewModel* requestsVM() const { return m_requestsVM; }
    PingsViewModel* pingsVM() const { return m_pingsVM; }

    MenuTab selectedTab() const { return m_selectedTab; }
    const AppMenuScreen& currentScreen() const { return m_screen; }
    // The header (main screen only, else null), the current screen's widget (the tab content
    // on the main screen) and the toast overlay.
    MenuHeaderView* header() const;
    QWidget* content() const { return m_content; }
    // The fade between screens and between tabs.
    CrossFade* crossFade() const { return m_fade; }

    // The display name of the signed-in user, or "User".
    QString userName() const;

    // Navigation. navigate() builds the screen afresh (also when it is the current one).
    void navigate(const AppMenuScreen& screen);
    void goBack();
    // Shows a tab of the main screen.
    void selectTab(MenuTab tab);
    // The "switchToTab" notification: applied only on the main screen.
    void handleSwitchToTab(MenuTab tab);

    // Starts a send of the ping made at the click, under the signed-in user (quietly nothing
    // without one), and returns to main: once the ping has left (so that building the main
    // screen does not hold it), at the latest after kHandOverWaitMs.
    void sendPing(const Friend& to, PingRequest ping);
    static constexpr int kHandOverWaitMs = 100;
    void handleRemoveFriend(const Friend& f);
    // The flash of a received ping, with the given effect, shown after the current event.
    void showTestFlash(PingEffect effect);

    void startListeners();
    void stopListeners();

signals:
    void screenChanged();
    void selectedTabChanged(MenuTab tab);

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void paintEvent(QPaintEvent*) override;

private:
    void rebuild();
    QWidget* buildScreen();
    QWidget* buildTab();
    void refreshTab();
    void refreshCounts();
    void replaceContentWithTab();
    void startFade(const QList<QWidget*>& incoming, int ms);
    AuthService* auth() const;
    UserPreferences* preferences() const;
    AppNotifications* notifications() const;
    LANPeerRegistry* peers();
    // The local-network services once started (never making the shared ones), else null.
    LANServiceManager* startedLanService() const;
    LANPeerRegistry* lanPeers() const;

    Environment m_env;
    FriendsViewModel* m_friendsVM;
    MessagesViewModel* m_messagesVM;
    FriendRequestViewModel* m_requestsVM;
    PingsViewModel* m_pingsVM;
    MenuTab m_selectedTab = MenuTab::friends;
    AppMenuScreen m_screen;
    QVBoxLayout* m_layout;
    QPointer<MenuHeaderView> m_header;
    QPointer<PanelDivider> m_divider;
    QPointer<QWidget> m_content;
    bool m_tabShowsLoading = false;
    bool m_listening = false;
    ToastOverlay* m_toasts = nullptr;
    CrossFade* m_fade = nullptr;
    LANPeerRegistry* m_noPeers = nullptr;
    // The send whose hand-over the return to main waits for (0: none); any navigation ends the wait.
    quint64 m_sendAwaited = 0;
    quint64 m_sends = 0;
};
