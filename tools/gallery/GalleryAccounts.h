#pragma once
// An embedded cloud and auth service in a scratch folder, with one view model over them,
// for pages that need a store or a session.
#include "Gallery.h"
#include "accounts/AccountsWiring.h"
#include "accounts/AuthViewModel.h"
#include "platform/auth/EmbeddedAuthService.h"
#include "platform/cloud/SqliteCloudStore.h"

#include <QTemporaryDir>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>

namespace gallery {

struct Accounts {
    Accounts()
    {
        store = std::make_unique<SqliteCloudStore>(dir.path() + "/cloud.sqlite");
        CloudStore::setShared(store.get());
        AuthServiceOptions o;
        o.profileDir = dir.path() + "/profile";
        o.accountsFile = dir.path() + "/accounts.sqlite";
        o.issuerKeyFile = dir.path() + "/issuer.pem";
        o.config = AuthConfig::defaults();
        auth = std::make_unique<EmbeddedAuthService>(o);
        wiring = connectCloudStoreToAuth(store.get(), auth.get());
    }
    ~Accounts()
    {
        QObject::disconnect(wiring);
        viewModel.reset();
        CloudStore::setShared(nullptr);
    }
    void signIn(const EmulatedAccount& account)
    {
        auto token = auth->localIssuer()->issueIdToken("google.com", account);
        QCoro::waitFor(auth->signIn(AuthCredential::googleCredential(QString::fromLatin1(*token), QString())));
    }
    AuthViewModel* model()
    {
        if (!viewModel)
            viewModel = std::make_unique<AuthViewModel>(auth.get(), store.get());
        return viewModel.get();
    }

    QTemporaryDir dir;
    std::unique_ptr<SqliteCloudStore> store;
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<AuthViewModel> viewModel;
    QMetaObject::Connection wiring;
};

// Shows w at the panel's size, off screen, and lets it settle.
inline void showScreen(QWidget* w)
{
    w->setFixedSize(280, 400);
    w->setAttribute(Qt::WA_DontShowOnScreen);
    w->show();
    advance(50);
}

} // namespace gallery
