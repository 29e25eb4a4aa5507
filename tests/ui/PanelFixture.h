#pragma once
// The panel of Ann (signed in, on the embedded store of SocialFixture) with her own settings,
// toasts, notifications, a peer registry fed by hand and a presence manager over the store;
// its four view models are real ones on that store.
#include "arrival/FlashPanelManager.h"
#include "cloud/FriendRequestViewModel.h"
#include "cloud/FriendsViewModel.h"
#include "cloud/MessagesViewModel.h"
#include "cloud/PingsViewModel.h"
#include "cloud/PresenceManager.h"
#include "cloud/SocialFixture.h"
#include "lan/LANPeerRegistry.h"
#include "lan/LANServiceManager.h"
#include "model/AppNotifications.h"
#include "model/UserPreferences.h"
#include "services/ToastManager.h"
#include "support/TestUtil.h"
#include "ui/AppMenu.h"
#include "ui/FriendRowView.h"
#include "ui/FriendsListView.h"
#include "ui/MessageSelectionView.h"

#include <memory>

inline Friend named(const QString& name, const QString& uid)
{
    Friend f;
    f.id = uid;
    f.name = name;
    f.userId = uid;
    return f;
}

inline QStringList names(const QList<FriendRowView*>& rows)
{
    QStringList out;
    for (FriendRowView* r : rows)
        out << r->friendValue().name;
    return out;
}

class PanelFixture : public SocialFixture {
protected:
    void SetUp() override
    {
        SocialFixture::SetUp();
        prefs = std::make_unique<UserPreferences>(settingsFile, &notifications);
        prefs->setLanEnabled(false);
        PresenceManager::Environment env;
        env.db = store.get();
        env.currentUserId = [this] { return auth->currentUserId(); };
        env.dndEnabled = [this] { return prefs->dndEnabled(); };
        presence = std::make_unique<PresenceManager>(env);
    }
    void TearDown() override
    {
        menu.reset();
        SocialFixture::TearDown();
    }

    // A panel for the user of `as` (Ann's auth service when null).
    AppMenu* makeMenu(AuthService* as = nullptr)
    {
        AuthService* a = as ? as : auth.get();
        AppMenu::Environment env;
        env.auth = a;
        env.preferences = prefs.get();
        env.presence = presence.get();
        env.peers = &peers;
        env.lanService = lanService;
        env.toasts = &toasts;
        env.notifications = &notifications;
        env.flash = flash;
        env.friendsVM = new FriendsViewModel(store.get(), a);
        MessagesViewModel::Environment m;
        m.db = messagesDb ? messagesDb : store.get();
        m.preferences = prefs.get();
        m.toasts = &toasts;
        env.messagesVM = new MessagesViewModel(m);
        FriendRequestViewModel::Environment r;
        r.db = store.get();
        r.auth = a;
        r.mail = &mail;
        r.settingsFile = settingsFile;
        env.requestsVM = new FriendRequestViewModel(r);
        PingsViewModel::Environment p;
        p.db = store.get();
        p.auth = a;
        env.pingsVM = new PingsViewModel(p);
        menu = std::make_unique<AppMenu>(env);
        return menu.get();
    }

    // A friend of Ann with her own user document.
    void addFriend(const QString& uid, const CloudMap& data)
    {
        seedUser(uid, data);
        befriend(annUser.uid, uid);
    }
    void seedRequest(const QString& id, const QString& from)
    {
        ASSERT_TRUE(seeder->setData(requests().document(id), {{"from_user_id", from}, {"from_user_name", from},
                                                              {"from_user_email", from + "@example.com"},
                                                              {"to_user_id", annUser.uid}, {"to_email", ann.email},
                                                              {"status", "pending"},
                                                              {"created_at", CloudTimestamp::now()}}).ok());
    }
    void seedPing(const QString& id)
    {
        ASSERT_TRUE(seeder->setData(users().document(annUser.uid).collection("incoming_pings").document(id),
                                    {{"message", "hi"}, {"sender_id", bobUser.uid}, {"sender_name", "Bob"},
                                     {"read", true}, {"is_urgent", false}, {"timestamp", CloudTimestamp::now()}}).ok());
    }
    // Shows a panel and waits for its friends list.
    AppMenu* shownMenu(AuthService* as = nullptr)
    {
        AppMenu* m = makeMenu(as);
        m->show();
        EXPECT_TRUE(testutil::waitUntil([&] { return qobject_cast<FriendsListView*>(m->content()) != nullptr; }));
        return m;
    }
    FriendsListView* list() const { return qobject_cast<FriendsListView*>(menu->content()); }
    MessageSelectionView* composer() const { return qobject_cast<MessageSelectionView*>(menu->content()); }
    QList<CloudDocumentSnapshot> bobsPings() { return all(users().document(bobUser.uid).collection("incoming_pings")); }

    AppNotifications notifications;
    std::unique_ptr<UserPreferences> prefs;
    std::unique_ptr<PresenceManager> presence;
    LANPeerRegistry peers{nullptr};
    LANServiceManager* lanService = nullptr; // the settings card's services; none: the shared ones
    CloudStore* messagesDb = nullptr;        // the messages view model's store; none: the fixture's
    ToastManager toasts;
    FlashPanelManager* flash = nullptr; // the panel's test flashes; none: the shared manager
    std::unique_ptr<AppMenu> menu;
};
