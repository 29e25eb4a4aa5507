// Pages of the panel's other screens over the real view models on a scratch embedded store:
// the requests and pings tabs (with rows, empty, the clear-all confirmation), add friend (with
// both banners), settings (top, and scrolled to the local-network card with the services
// running on a fake discovery), the flash-style and local-network cards, and the account screen.
#include "Gallery.h"
#include "GalleryAccounts.h"

#include "cloud/FriendRequestViewModel.h"
#include "cloud/PingsViewModel.h"
#include "cloud/SettingsViewModel.h"
#include "lan/LANPeerRegistry.h"
#include "lan/LANServiceManager.h"
#include "model/UserPreferences.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/desktop/LoginItem.h"
#include "ui/AccountView.h"
#include "ui/AddFriendView.h"
#include "ui/FlashSettingsView.h"
#include "ui/LANSettingsView.h"
#include "ui/PanelStyle.h"
#include "ui/PingsListView.h"
#include "ui/RequestsListView.h"
#include "ui/SettingsView.h"

#include <QApplication>
#include <QEnterEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

using gallery::showScreen;

// The signed-in account for every World: address, display name, avatar URL and an empty last
// field.
const EmulatedAccount kAnn{"ann@example.com", "Ann Example", "https://example.com/ann.png", {}};

// Ann signed in on a scratch store, with requests and pings seeded for her.
struct World {
    // Signs the account in first, because uid is read from the current user. The seeder then
    // writes to the same cloud.sqlite file the Accounts store uses, so seeded documents are
    // visible through the store. The user document carries the name and email.
    World()
    {
        accounts.signIn(kAnn);
        uid = accounts.auth->currentUser()->uid;
        seeder = std::make_unique<CloudSeeder>(accounts.dir.path() + "/cloud.sqlite");
        seeder->setData(CloudStore::collection("users").document(uid), {{"name", "Ann Example"}, {"email", "ann@example.com"}});
        settings = accounts.dir.path() + "/settings.ini";
    }
    void seedRequest(const QString& id, const QString& name, const QString& email)
    {
        // A pending request addressed to the signed-in uid and email, with the sender's id formed
        // as "u-" plus id and a creation time of now.
        seeder->setData(CloudStore::collection("friend_requests").document(id),
                        {{"from_user_id", "u-" + id}, {"from_user_name", name}, {"from_user_email", email},
                         {"to_user_id", uid}, {"to_email", "ann@example.com"}, {"status", "pending"},
                         {"created_at", CloudTimestamp::now()}});
    }
    void seedPing(const QString& id, const QString& sender, const QString& message, int minutesAgo, bool urgent)
    {
        // Pings go under the signed-in user's incoming_pings collection, already read. The
        // timestamp is minutesAgo earlier, so 40 gives 2400 seconds before now.
        seeder->setData(CloudStore::collection("users").document(uid).collection("incoming_pings").document(id),
                        {{"message", message}, {"sender_id", "u-" + id}, {"sender_name", sender}, {"read", true},
                         {"is_urgent", urgent},
                         {"timestamp", CloudTimestamp::fromDateTime(QDateTime::currentDateTime().addSecs(-60 * minutesAgo))}});
    }
    // The view model is created lazily and reused on later calls, so startListening and the view
    // built afterwards share one instance.
    FriendRequestViewModel* requests()
    {
        if (!requestsVm)
            requestsVm = std::make_unique<FriendRequestViewModel>(
                FriendRequestViewModel::Environment{accounts.store.get(), accounts.auth.get(), nullptr, settings});
        return requestsVm.get();
    }
    PingsViewModel* pings()
    {
        if (!pingsVm)
            pingsVm = std::make_unique<PingsViewModel>(PingsViewModel::Environment{accounts.store.get(), accounts.auth.get(), {}});
        return pingsVm.get();
    }

    // Members are built in declaration order and destroyed in reverse. The view models and seeder
    // are therefore gone before accounts tears down the store and auth service they point to.
    gallery::Accounts accounts;
    QString uid;
    QString settings;
    std::unique_ptr<CloudSeeder> seeder;
    std::unique_ptr<FriendRequestViewModel> requestsVm;
    std::unique_ptr<PingsViewModel> pingsVm;
};

// A discovery backend whose registration and browser are ready at once and which sees two
// friends.
class ReadyRegistration : public dnssd::Registration {
public:
    explicit ReadyRegistration(QString name) : m_name(std::move(name)) {}
    QString registeredName() const override { return m_name; }
    void start() override
    {
        // The ready state is queued rather than emitted inside start, so listeners hear it on a
        // later event-loop pass, after start has returned.
        QMetaObject::invokeMethod(this, [this] { emit stateChanged(dnssd::State::ready, {}); }, Qt::QueuedConnection);
    }
    void cancel() override {}

private:
    QString m_name;
};

class ReadyBrowser : public dnssd::Browser {
public:
    void start() override
    {
        QMetaObject::invokeMethod(this, [this] {
            emit stateChanged(dnssd::State::ready, {});
            QList<dnssd::BrowseChange> seen;
            // Builds two added results of the service type in the local domain on interface 1.
            // They are reported together in one resultsChanged, right after the ready state.
            for (const char* name : {"talvek-u-bob", "talvek-u-chen"}) {
                dnssd::ServiceResult r;
                r.name = QString::fromLatin1(name);
                r.type = LANServiceManager::serviceType;
                r.domain = QStringLiteral("local");
                r.interfaceIndex = 1;
                seen.append({dnssd::BrowseChange::Kind::added, r});
            }
            emit resultsChanged(seen);
        }, Qt::QueuedConnection);
    }
    void cancel() override {}
};

class ReadyDnsSd : public dnssd::Backend {
public:
    std::unique_ptr<dnssd::Registration> createRegistration(const dnssd::ServiceInfo& info) override
    {
        return std::make_unique<ReadyRegistration>(info.name);
    }
    std::unique_ptr<dnssd::Browser> createBrowser(const QString&, const QString&) override
    {
        return std::make_unique<ReadyBrowser>();
    }
};

// The local network running, with Bob and Chen friends on it.
struct Lan {
    Lan()
    {
        LANServiceManager::Options o;
        // The service listens only on the loopback address.
        o.listenAddress = QHostAddress::LocalHost;
        service = std::make_unique<LANServiceManager>(&dnssd, o);
        registry = std::make_unique<LANPeerRegistry>(service.get());
        // Both peer user ids are marked as friends before start, so they count as friends once
        // browsing reports them.
        registry->setFriendUserIds({QStringLiteral("u-bob"), QStringLiteral("u-chen")});
    }
    void start()
    {
        // Starts registration and browsing under the given id and name. The 150 ms pass handles
        // the queued ready signals and browse results.
        service->start(QStringLiteral("u-ann"), QStringLiteral("Ann"));
        gallery::advance(150);
    }
    // dnssd is declared first, so the service and registry that use it are destroyed before it.
    ReadyDnsSd dnssd;
    std::unique_ptr<LANServiceManager> service;
    std::unique_ptr<LANPeerRegistry> registry;
};

// A tab's content on the panel background, as the panel root shows it.
class TabPage : public QWidget {
public:
    explicit TabPage(QWidget* tab)
    {
        // Adding tab to the layout reparents it to the page, so the page owns and deletes it.
        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(0, 0, 0, 0);
        col->addWidget(tab);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), panelstyle::background()); }
};

void hover(QWidget* w)
{
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(w, &enter);
}

// A card on the panel background, at the settings screen's content width.
void saveCard(QWidget* card, const QString& name, gallery::Appearance appearance)
{
    // Adding card to this local page's layout reparents it, so the card is destroyed when saveCard
    // returns. Callers must not use the card afterwards.
    QWidget page;
    page.setAttribute(Qt::WA_DontShowOnScreen);
    auto* col = new QVBoxLayout(&page);
    col->setContentsMargins(16, 16, 16, 16);
    col->addWidget(card);
    page.setFixedWidth(280);
    // Auto-fill with the panel background in the Window role paints the page opaque, so
    // saveWidget's transparent start is covered.
    page.setAutoFillBackground(true);
    QPalette p = page.palette();
    p.setColor(QPalette::Window, panelstyle::background());
    page.setPalette(p);
    page.show();
    // The width is fixed at 280, and adjustSize then takes the height the layout asks for with the
    // card in it.
    page.adjustSize();
    gallery::advance(150);
    gallery::saveWidget(&page, name, appearance);
}

void settingsPage(const QString& name, gallery::Appearance appearance, bool scrolled)
{
    World world;
    Lan lan;
    lan.start();
    UserPreferences prefs(world.settings);
    // The login item writes into the scratch folder's autostart directory, not the user's.
    LoginItem item(world.accounts.dir.path() + "/autostart", {"/usr/bin/brelvo"});
    SettingsViewModel settings({world.accounts.model(), &prefs, &item, nullptr});
    SettingsView view({&settings, &prefs, lan.service.get(), lan.registry.get()});
    showScreen(&view);
    if (scrolled) {
        // Scrolls so the local-network card's top sits 8 px below the top of the viewport. The
        // unscrolled variant hovers two controls instead.
        view.scrollArea()->verticalScrollBar()->setValue(view.lanSettings()->y() - 8);
    } else {
        hover(view.accountRow());
        hover(view.testFlashButton());
    }
    gallery::advance(200);
    gallery::saveWidget(&view, name, appearance);
}

} // namespace

GALLERY_PAGE(panel_requests)
{
    World world;
    world.seedRequest("bob", "Bob Stone", "bob@example.com");
    world.seedRequest("carol", "carol with a very long name that will not fit",
                      "carol.long.address.for.the.row@example.com");
    // Listening starts before the view is built. The 300 ms after showScreen lets the seeded
    // requests arrive as rows.
    world.requests()->startListening();
    auto* tab = new RequestsListView(world.requests());
    TabPage page(tab);
    // A reference is kept because the page now owns tab.
    RequestsListView& view = *tab;
    showScreen(&page);
    gallery::advance(300);
    // Only the first row is hovered, and only if rows arrived in time.
    if (!view.rows().isEmpty())
        hover(view.rows().first());
    gallery::advance(200);
    gallery::saveWidget(&page, "panel-requests", appearance);
}

GALLERY_PAGE(panel_requests_empty)
{
    World world;
    world.requests()->startListening();
    TabPage page(new RequestsListView(world.requests()));
    showScreen(&page);
    gallery::advance(300);
    gallery::saveWidget(&page, "panel-requests-empty", appearance);
}

GALLERY_PAGE(panel_pings)
{
    World world;
    world.seedPing("a", "Bob Stone", "Need you urgently!", 40, true);
    world.seedPing("b", "carol", "A rather long custom message that goes on and on so that it needs more than "
                                 "two lines in the row and gets cut after the second one", 25, false);
    world.seedPing("c", "Dan", "Let's grab coffee", 5, false);
    world.pings()->startListening();
    auto* tab = new PingsListView(world.pings());
    TabPage page(tab);
    PingsListView& view = *tab;
    showScreen(&page);
    gallery::advance(300);
    if (!view.rows().isEmpty())
        hover(view.rows().first());
    gallery::advance(200);
    gallery::saveWidget(&page, "panel-pings", appearance);
    // After the list capture, the clear-all confirmation is opened. It is rendered on its Window
    // colour like saveWindow does, then closed with reject.
    view.confirmClearAll();
    gallery::advance(100);
    if (QMessageBox* box = view.clearAllConfirmation()) {
        box->adjustSize();
        QImage image(box->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(box->palette().color(QPalette::Window));
        box->render(&image);
        gallery::saveImage(image, "panel-pings-clear-all", appearance);
        box->reject();
    }
}

GALLERY_PAGE(panel_pings_empty)
{
    World world;
    world.pings()->startListening();
    TabPage page(new PingsListView(world.pings()));
    showScreen(&page);
    gallery::advance(300);
    gallery::saveWidget(&page, "panel-pings-empty", appearance);
}

GALLERY_PAGE(add_friend)
{
    World world;
    world.requests()->startListening();
    // The requests model listens, with 200 ms of events, before the add-friend view is built over
    // it.
    gallery::advance(200);
    AddFriendView view(world.requests());
    showScreen(&view);
    gallery::saveWidget(&view, "add-friend", appearance);
    // No account owns the address: the invitation path (no mail client in the gallery).
    view.emailField()->setText(QStringLiteral("zed@example.com"));
    // Two sends follow, one with an unowned address and one with text that is not an address, so
    // both banners appear. The last address is only typed, not sent, before the capture.
    view.send();
    gallery::advance(400);
    view.emailField()->setText(QStringLiteral("not an address"));
    view.send();
    gallery::advance(200);
    view.emailField()->setText(QStringLiteral("friend@example.com"));
    gallery::advance(50);
    gallery::saveWidget(&view, "add-friend-banners", appearance);
}

GALLERY_PAGE(settings)
{
    settingsPage(QStringLiteral("settings"), appearance, false);
}

GALLERY_PAGE(settings_local_network)
{
    settingsPage(QStringLiteral("settings-local-network"), appearance, true);
}

GALLERY_PAGE(flash_style_card)
{
    World world;
    UserPreferences prefs(world.settings);
    prefs.setFlashStyleRawValue(QStringLiteral("classic"));
    auto* card = new FlashSettingsView(&prefs);
    // The last flash-style option is hovered while classic is the saved choice.
    hover(card->options().last());
    saveCard(card, QStringLiteral("flash-style-card"), appearance);
}

GALLERY_PAGE(lan_card)
{
    World world;
    UserPreferences prefs(world.settings);
    prefs.setLanPriorityRawValue(QStringLiteral("ask"));
    Lan lan;
    lan.start();
    saveCard(new LANSettingsView(&prefs, lan.service.get(), lan.registry.get()), QStringLiteral("lan-card"), appearance);
    // The second card is built after the local network is turned off in preferences, over the same
    // running service and registry.
    prefs.setLanEnabled(false);
    saveCard(new LANSettingsView(&prefs, lan.service.get(), lan.registry.get()), QStringLiteral("lan-card-off"), appearance);
}

GALLERY_PAGE(account)
{
    World world;
    AccountView view(world.accounts.model());
    showScreen(&view);
    gallery::advance(300);
    gallery::saveWidget(&view, "account", appearance);
    view.nameField()->setText(QStringLiteral("Ann Marie"));
    // The name is edited and saved, and 300 ms lets the save complete before the second capture.
    view.save();
    gallery::advance(300);
    gallery::saveWidget(&view, "account-saved", appearance);
}
