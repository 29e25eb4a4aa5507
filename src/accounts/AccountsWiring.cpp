#include "accounts/AccountsWiring.h"

#include "platform/cloud/SqliteCloudStore.h"

#include <QFileInfo>

namespace {

CloudUser cloudUserOf(const std::optional<User>& user)
{
    if (!user)
        return CloudUser{};
    return CloudUser{user->uid, user->email.value_or(QString()), user->displayName.value_or(QString())};
}

} // namespace

QMetaObject::Connection connectCloudStoreToAuth(CloudStore* store, AuthService* auth)
{
    store->setSignedInUser(cloudUserOf(auth->currentUser()));
    QPointer<CloudStore> target(store);
    return QObject::connect(auth, &AuthService::currentUserChanged, store, [target, auth] {
        if (target)
            target->setSignedInUser(cloudUserOf(auth->currentUser()));
    }, Qt::DirectConnection);
}

AuthServiceOptions authServiceOptionsBesideCloud(const QString& cloudDatabasePath)
{
    return AuthServiceOptions::forCurrentProfile(QFileInfo(cloudDatabasePath).absolutePath());
}

AuthService* installSharedAuthService(CloudStore* store)
{
    QString databasePath = defaultCloudDatabasePath();
    if (auto* embedded = qobject_cast<SqliteCloudStore*>(store))
        databasePath = embedded->databasePath();
    auto* auth = new EmbeddedAuthService(authServiceOptionsBesideCloud(databasePath));
    AuthService::setShared(auth);
    if (store)
        connectCloudStoreToAuth(store, auth);
    return auth;
}
