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
#include "ui/AppMenu.h"

#include <memory>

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
        m.db = store.get();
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

    AppNotifications notifications;
    std::unique_ptr<UserPreferences> prefs;
    std::unique_ptr<PresenceManager> presence;
    LANPeerRegistry peers{nullptr};
    LANServiceManager* lanService = nullptr; // the settings card's services; none: the shared ones
    ToastManager toasts;
    FlashPanelManager* flash = nullptr; // the panel's test flashes; none: the shared manager
    std::unique_ptr<AppMenu> menu;
};
