/*
 * Hosts the panel's screens and swaps them as the user moves around. The constructor takes each
 * view model from the environment or makes a new one, parents all four to the panel, wires their
 * change signals to the header counts and the friends tab, and builds the first screen. navigate()
 * records the target screen, and rebuild() retires the header, divider and content (deleting them
 * later) before building either the main screen's header and tab or a single screen widget,
 * cross-fading when the panel is visible. A tab change replaces only the content below the header.
 * Listeners run between show and hide.
 */
#include "ui/AppMenu.h"

#include "arrival/FlashPanelManager.h"
#include "cloud/FriendRequestViewModel.h"
#include "cloud/FriendsViewModel.h"
#include "cloud/MessagesViewModel.h"
#include "cloud/PingsViewModel.h"
#include "cloud/SettingsViewModel.h"
#include "lan/LANPeerRegistry.h"
#include "lan/LANServiceManager.h"
#include "model/AppNotifications.h"
#include "model/UserPreferences.h"
#include "platform/auth/AuthService.h"
#include "ui/AccountView.h"
#include "ui/AddFriendView.h"
#include "ui/CrossFade.h"
#include "ui/FriendsListView.h"
#include "ui/LANSettingsView.h"
#include "ui/MenuHeaderView.h"
#include "ui/MessageSelectionView.h"
#include "ui/PanelStyle.h"
#include "ui/PingsListView.h"
#include "ui/ProgressSpinner.h"
#include "ui/RequestsListView.h"
#include "ui/SettingsView.h"
#include "ui/Style.h"
#include "ui/ToastOverlay.h"

#include <QApplication>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Screen changes ease in and out over 0.2 s, tab changes over 0.15 s.
constexpr int kScreenMs = 200;
constexpr int kTabMs = 150;

// The friends tab while its list loads: a centred, slightly enlarged spinner.
QWidget* loadingIndicator()
{
    // Built without a parent; buildTab gives it the panel as parent before it enters the layout.
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    layout->addWidget(new ProgressSpinner(style::primaryText(), 24, page), 0, Qt::AlignHCenter);
    layout->addStretch(1);
    page->setObjectName(QStringLiteral("friendsLoading"));
    return page;
}

} // namespace

// With an empty Environment every collaborator is the shared one and every view model is made
// fresh.
AppMenu::AppMenu(QWidget* parent) : AppMenu(Environment{}, parent) {}

// A null view model in env is replaced by a new one bound to env.auth; the requests view model
// takes an Environment filled in by a lambda that runs immediately.
AppMenu::AppMenu(Environment env, QWidget* parent)
    : QWidget(parent)
    , m_env(env)
    , m_friendsVM(env.friendsVM ? env.friendsVM : new FriendsViewModel(nullptr, env.auth))
    , m_messagesVM(env.messagesVM ? env.messagesVM : new MessagesViewModel)
    , m_requestsVM(env.requestsVM ? env.requestsVM : new FriendRequestViewModel([&env] {
          FriendRequestViewModel::Environment e;
          e.auth = env.auth;
          return e;
      }()))
    , m_pingsVM(env.pingsVM ? env.pingsVM : new PingsViewModel(PingsViewModel::Environment{nullptr, env.auth, {}}))
    , m_layout(new QVBoxLayout(this))
{
    // Given and fresh view models alike get the panel as parent, so all four are deleted with it.
    for (QObject* vm : {static_cast<QObject*>(m_friendsVM), static_cast<QObject*>(m_messagesVM),
                        static_cast<QObject*>(m_requestsVM), static_cast<QObject*>(m_pingsVM)})
        vm->setParent(this);
    setFixedSize(280, 400);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);

    // When the content is a friends list, rather than the loading page or another tab, the new
    // friends are pushed into it in place without rebuilding.
    connect(m_friendsVM, &FriendsViewModel::friendsChanged, this, [this] {
        refreshCounts();
        if (auto* list = qobject_cast<FriendsListView*>(m_content.data()))
            list->setFriends(m_friendsVM->friends());
    });
    // Loading changes swap the spinner page and the friends list through refreshTab().
    connect(m_friendsVM, &FriendsViewModel::isLoadingChanged, this, &AppMenu::refreshTab);
    connect(m_requestsVM, &FriendRequestViewModel::incomingRequestsChanged, this, &AppMenu::refreshCounts);
    connect(m_pingsVM, &PingsViewModel::pingsChanged, this, &AppMenu::refreshCounts);
    connect(notifications(), &AppNotifications::switchToTab, this, &AppMenu::handleSwitchToTab);
    // Only a header is renamed, which exists only on the main screen; rebuild() sets the name
    // again each time it builds one.
    if (AuthService* a = auth())
        connect(a, &AuthService::currentUserChanged, this, [this] {
            if (m_header)
                m_header->setUserName(userName());
        });

    // Made before the first rebuild(), which never fades because there is no content yet.
    m_fade = new CrossFade(this);
    rebuild();
    // Made after the first screen so it starts above it; later rebuilds and fades raise it again.
    m_toasts = new ToastOverlay(this, env.toasts);
}

AppMenu::~AppMenu()
{
    // Stops the listeners unconditionally, whether or not they were running.
    stopListeners();
}

MenuHeaderView* AppMenu::header() const
{
    return m_header;
}

AuthService* AppMenu::auth() const
{
    // A null environment entry means the shared instance, looked up on every call.
    return m_env.auth ? m_env.auth : AuthService::shared();
}

AppNotifications* AppMenu::notifications() const
{
    return m_env.notifications ? m_env.notifications : AppNotifications::shared();
}

UserPreferences* AppMenu::preferences() const
{
    return m_env.preferences ? m_env.preferences : UserPreferences::shared();
}

LANPeerRegistry* AppMenu::peers()
{
    if (m_env.peers)
        return m_env.peers;
    // With the local network off the shared stack is never touched: nobody is on it.
    if (preferences()->lanEnabled())
        return LANPeerRegistry::shared();
    // Made once, on first need, with the panel as parent; later calls reuse it.
    if (!m_noPeers)
        m_noPeers = new LANPeerRegistry(nullptr, this);
    return m_noPeers;
}

LANServiceManager* AppMenu::startedLanService() const
{
    LANServiceManager* s = m_env.lanService ? m_env.lanService : LANServiceManager::existingShared();
    // A service counts as started only when it has a current user id; a null service or one
    // without that id yields null.
    return s && s->currentUserId() ? s : nullptr;
}

LANPeerRegistry* AppMenu::lanPeers() const
{
    return m_env.peers ? m_env.peers : LANPeerRegistry::existingShared();
}

QString AppMenu::userName() const
{
    const std::optional<User> user = auth()->currentUser();
    // A missing user, a missing display name and an empty one all fall back to "User".
    if (user && user->displayName && !user->displayName->isEmpty())
        return *user->displayName;
    return QStringLiteral("User");
}

void AppMenu::navigate(const AppMenuScreen& screen)
{
    // Clearing the awaited send cancels any pending return to main: if send 3 is awaited and the
    // user opens settings, the later hand-over finds 0, not 3, and does nothing.
    m_sendAwaited = 0;
    m_screen = screen;
    rebuild();
    emit screenChanged();
}

void AppMenu::goBack()
{
    // Account steps back to settings, main stays where it is, and every other screen returns to
    // main.
    switch (m_screen.kind) {
    case AppMenuScreen::Kind::main:
        return;
    case AppMenuScreen::Kind::account:
        navigate(AppMenuScreen::settings());
        return;
    default:
        navigate(AppMenuScreen::main());
    }
}

void AppMenu::selectTab(MenuTab tab)
{
    // Choosing the current tab again rebuilds nothing and emits nothing.
    if (tab == m_selectedTab)
        return;
    m_selectedTab = tab;
    if (m_header)
        m_header->setSelectedTab(tab);
    // Off the main screen only the stored tab changes; buildTab() reads it the next time main is
    // built.
    if (m_screen.kind == AppMenuScreen::Kind::main) {
        // The old tab's list fades out as the new one fades in.
        const bool fade = isVisible() && m_content;
        if (fade)
            m_fade->capture({m_content}, m_content->geometry());
        replaceContentWithTab();
        if (fade)
            startFade({m_content}, kTabMs);
    }
    // Emitted on every screen, not only when the content changed.
    emit selectedTabChanged(tab);
}

void AppMenu::handleSwitchToTab(MenuTab tab)
{
    if (m_screen.kind != AppMenuScreen::Kind::main)
        return;
    selectTab(tab);
}

void AppMenu::rebuild()
{
    // The screen that leaves fades out while the new one fades in, both over the whole panel.
    const QList<QWidget*> leaving{m_header.data(), m_divider.data(), m_content.data()};
    // The first build, or one while the panel is hidden, captures nothing and does not fade.
    const bool fade = isVisible() && m_content;
    if (fade)
        m_fade->capture(leaving, rect());
    // Whether the focus is on a widget that leaves: then the new screen takes it at its top.
    QWidget* focused = QApplication::focusWidget();
    bool focusLeaves = false;
    for (QWidget* w : leaving)
        focusLeaves = focusLeaves || (w && focused && (w == focused || w->isAncestorOf(focused)));
    // The widgets that leave may be inside one of their own signals: deleted later.
    for (QWidget* w : leaving) {
        if (!w)
            continue;
        // Hiding and removing now frees the layout for the new widgets at once, while deletion
        // waits for the event loop.
        w->hide();
        m_layout->removeWidget(w);
        w->deleteLater();
    }
    // Other screens have no header or divider; clearing these pointers is what stops
    // refreshCounts() and the user-change handler from touching a header that is leaving.
    m_header = nullptr;
    m_divider = nullptr;
    if (m_screen.kind == AppMenuScreen::Kind::main) {
        m_header = new MenuHeaderView(preferences(), m_env.presence, this);
        m_header->setUserName(userName());
        m_header->setSelectedTab(m_selectedTab);
        connect(m_header, &MenuHeaderView::tabSelected, this, &AppMenu::selectTab);
        connect(m_header, &MenuHeaderView::addPressed, this, [this] { navigate(AppMenuScreen::addFriend()); });
        connect(m_header, &MenuHeaderView::settingsPressed, this, [this] { navigate(AppMenuScreen::settings()); });
        m_layout->addWidget(m_header);
        m_divider = new PanelDivider(this);
        m_layout->addWidget(m_divider);
        // Needs the new header already in m_header.
        refreshCounts();
        m_content = buildTab();
    } else {
        m_content = buildScreen();
    }
    // Stretch 1 gives the content all the height the header and divider leave.
    m_layout->addWidget(m_content, 1);
    if (m_header)
        m_header->show();
    if (m_divider)
        m_divider->show();
    m_content->show();
    // Tab then starts at the screen's first control, and Escape reaches the screen, unless the
    // screen gave the focus to a field of its own when shown.
    if (focusLeaves) {
        const QWidget* now = QApplication::focusWidget();
        if (!now || !m_content->isAncestorOf(now))
            (m_header ? m_header.data() : m_content.data())->setFocus(Qt::OtherFocusReason);
    }
    if (fade)
        startFade({m_header.data(), m_divider.data(), m_content.data()}, kScreenMs);
    else if (m_toasts)
        m_toasts->raise();
}

QWidget* AppMenu::buildTab()
{
    // Records whether the friends tab shows the spinner, so refreshTab() can tell when loading has
    // changed.
    m_tabShowsLoading = false;
    switch (m_selectedTab) {
    case MenuTab::friends: {
        if (m_friendsVM->isLoading()) {
            m_tabShowsLoading = true;
            QWidget* page = loadingIndicator();
            page->setParent(this);
            return page;
        }
        auto* list = new FriendsListView(preferences(), peers(), m_env.avatars, this);
        list->setFriends(m_friendsVM->friends());
        connect(list, &FriendsListView::friendSelected, this,
                [this](const Friend& f) { navigate(AppMenuScreen::messageSelection(f)); });
        connect(list, &FriendsListView::removeFriendRequested, this, &AppMenu::handleRemoveFriend);
        return list;
    }
    // The requests and pings views get their view model and follow it themselves.
    case MenuTab::requests:
        return new RequestsListView(m_requestsVM, this);
    case MenuTab::pings:
        return new PingsListView(m_pingsVM, this);
    }
    // Reached only for a tab value with no case above.
    return new QWidget(this);
}

QWidget* AppMenu::buildScreen()
{
    const auto back = [this] { goBack(); };
    switch (m_screen.kind) {
    case AppMenuScreen::Kind::main:
        break;
    case AppMenuScreen::Kind::messageSelection: {
        // A copy, so the lambdas keep this friend after m_screen changes on the next navigation.
        const Friend recipient = m_screen.recipient;
        auto* view = new MessageSelectionView(recipient, m_messagesVM->predefinedMessages(), this);
        connect(view, &MessageSelectionView::backPressed, this, back);
        connect(view, &MessageSelectionView::messageSelected, this,
                [this, recipient](const PredefinedMessage& m, bool urgent, bool silent, PingEffect effect) {
                    sendPing(recipient, PingRequest::compose(m.text, urgent, silent, effect, QString()));
                });
        connect(view, &MessageSelectionView::customMessageSent, this,
                [this, recipient](const QString& text, bool urgent, bool silent, PingEffect effect) {
                    sendPing(recipient, PingRequest::compose(text, urgent, silent, effect, QString()));
                });
        return view;
    }
    case AppMenuScreen::Kind::addFriend: {
        auto* view = new AddFriendView(m_requestsVM, this);
        connect(view, &AddFriendView::backPressed, this, back);
        return view;
    }
    case AppMenuScreen::Kind::settings: {
        // Parented to the view below, so it is deleted with the screen.
        auto* settings = new SettingsViewModel({m_env.authViewModel, preferences()});
        // The card shows the services that were started; looking at it starts nothing. Once
        // they start, it follows them without leaving the screen.
        auto* view = new SettingsView({settings, preferences(), startedLanService(),
                                       startedLanService() ? lanPeers() : nullptr},
                                      this);
        settings->setParent(view);
        LANSettingsView* card = view->lanSettings();
        // Uses the card as context, so the connection ends when the screen is deleted; by now the
        // services have started, so the shared ones are taken.
        connect(notifications(), &AppNotifications::lanServicesStarted, card, [this, card] {
            card->setServices(m_env.lanService ? m_env.lanService : LANServiceManager::shared(),
                              m_env.peers ? m_env.peers : LANPeerRegistry::shared());
        });
        connect(view, &SettingsView::backPressed, this, back);
        connect(view, &SettingsView::accountPressed, this, [this] { navigate(AppMenuScreen::account()); });
        connect(view, &SettingsView::testFlashPressed, this, &AppMenu::showTestFlash);
        return view;
    }
    case AppMenuScreen::Kind::account: {
        auto* view = new AccountView(m_env.authViewModel, m_env.avatars, this);
        connect(view, &AccountView::backPressed, this, back);
        return view;
    }
    }
    // Main is never built here (rebuild builds it from the header and a tab), so this case yields
    // an empty widget.
    return new QWidget(this);
}

void AppMenu::refreshTab()
{
    // The loading indicator gives way to a fresh list (and back) on the friends tab.
    if (m_screen.kind != AppMenuScreen::Kind::main || m_selectedTab != MenuTab::friends)
        return;
    // Acts only when the page shown no longer matches: a spinner on screen (true) while the view
    // model has stopped loading (false) brings the list; equal values leave the content as it is.
    if (m_tabShowsLoading == m_friendsVM->isLoading())
        return;
    replaceContentWithTab();
}

void AppMenu::refreshCounts()
{
    if (!m_header)
        return;
    // The header gets, in order, incoming requests, today's pings and friends.
    m_header->setCounts(int(m_requestsVM->incomingRequests().size()), int(m_pingsVM->todayPings().size()),
                        int(m_friendsVM->friends().size()));
}

// The content below the header becomes the selected tab, built afresh; the old one is
// deleted later (it may be inside one of its own signals).
void AppMenu::replaceContentWithTab()
{
    QWidget* old = m_content;
    m_content = buildTab();
    if (old) {
        // Puts the new widget at the old one's place in the layout; with no old content it is
        // appended with stretch 1.
        m_layout->replaceWidget(old, m_content);
        old->hide();
        old->deleteLater();
    } else {
        m_layout->addWidget(m_content, 1);
    }
    m_content->show();
}

void AppMenu::startFade(const QList<QWidget*>& incoming, int ms)
{
    m_fade->start(incoming, ms);
    if (m_toasts)
        m_toasts->raise(); // toasts stay over everything
}

void AppMenu::sendPing(const Friend& to, PingRequest ping)
{
    // Sending is marked before the sender check, so the early return below must clear it again.
    m_messagesVM->setIsSending(true);
    m_messagesVM->setLastDeliveryMethod(std::nullopt);
    const std::optional<QString> sender = auth()->currentUserId();
    if (!sender) {
        m_messagesVM->setIsSending(false);
        navigate(AppMenuScreen::main());
        return;
    }
    ping.senderId = *sender;
    // Each send gets a new number. With m_sends at 4 this is send 5; the hand-over signal and the
    // timer both call toMain, the first one navigates, which sets m_sendAwaited to 0, so the
    // second finds 0 and not 5 and does nothing.
    const quint64 send = ++m_sends;
    m_sendAwaited = send;
    const auto toMain = [this, send] {
        if (m_sendAwaited == send)
            navigate(AppMenuScreen::main());
    };
    // The connection is dropped after its first emission, so it cannot answer a later send.
    connect(m_messagesVM, &MessagesViewModel::pingHandedOver, this, toMain, Qt::SingleShotConnection);
    // The panel is the timer's context, so the call is dropped if the panel is deleted first.
    QTimer::singleShot(kHandOverWaitMs, this, toMain);
    // Runs to its end on its own; the panel neither waits for it nor cancels it.
    m_messagesVM->sendMessage(to, std::move(ping));
}

void AppMenu::handleRemoveFriend(const Friend& f)
{
    m_friendsVM->removeFriend(f);
}

void AppMenu::showTestFlash(PingEffect effect)
{
    // The deferred call checks the pointer, so a manager deleted before it runs is skipped.
    QPointer<FlashPanelManager> manager(m_env.flash ? m_env.flash : FlashPanelManager::shared());
    QTimer::singleShot(0, this, [manager, effect] {
        if (manager)
            manager->show(kTestFlashMessage, kTestFlashSender, false, effect);
    });
}

void AppMenu::startListeners()
{
    m_listening = true;
    m_friendsVM->startListening();
    m_requestsVM->startListening();
    m_pingsVM->startListening();
}

void AppMenu::stopListeners()
{
    m_listening = false;
    m_friendsVM->stopListening();
    m_requestsVM->stopListening();
    m_pingsVM->stopListening();
}

void AppMenu::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // Shows while already listening start nothing, so listeners are never attached twice.
    if (!m_listening)
        startListeners();
}

void AppMenu::hideEvent(QHideEvent* e)
{
    QWidget::hideEvent(e);
    // Any running fade is finished at hide, before the listeners stop.
    m_fade->finish();
    if (m_listening)
        stopListeners();
}

void AppMenu::paintEvent(QPaintEvent*)
{
    // The whole rect is filled on every paint, under the child widgets.
    QPainter(this).fillRect(rect(), panelstyle::background());
}
