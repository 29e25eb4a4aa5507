/*
 * Wires the auth service to the cloud store. installSharedAuthService builds the embedded auth
 * service with its accounts in the folder of the store's database, installs it as the shared one
 * and hands it to connectCloudStoreToAuth. When both sides are the embedded ones, the auth service
 * gets a contact prover that asks the embedded store. The store's signed-in user is then set at
 * once and on every later change, and proveOnEmbeddedCloud turns the store's answer into an
 * AuthResult.
 */
#include "accounts/AccountsWiring.h"

#include "platform/cloud/SqliteCloudStore.h"

#include <QFileInfo>

namespace {

// Signed out gives a default CloudUser; a missing email or display name becomes an empty string.
CloudUser cloudUserOf(const std::optional<User>& user)
{
    if (!user)
        return CloudUser{};
    return CloudUser{user->uid, user->email.value_or(QString()), user->displayName.value_or(QString())};
}

// The store is held by QPointer, so a store closed before the prover runs gives a mailUnavailable
// error instead of a call on it. A store error passes on its localized text, no address gives
// noContactAddress, and any address gives true.
QCoro::Task<AuthResult<bool>> proveOnEmbeddedCloud(QPointer<SqliteCloudStore> store)
{
    if (!store)
        co_return authServiceError(AuthServiceErrorCode::mailUnavailable,
                                   QStringLiteral("The embedded cloud is closed."));
    auto proving = store->proveContactAddress();
    const CloudResult<std::optional<QString>> proven = co_await std::move(proving);
    if (!proven)
        co_return AuthError::own(proven.error().localizedDescription());
    if (!proven.value())
        co_return authServiceError(AuthServiceErrorCode::noContactAddress,
                                   QStringLiteral("The profile holds no contact address."));
    co_return true;
}

} // namespace

QMetaObject::Connection connectCloudStoreToAuth(CloudStore* store, AuthService* auth)
{
    // The embedded pair: the cloud proves contact addresses for the accounts.
    auto* embeddedStore = qobject_cast<SqliteCloudStore*>(store);
    // The prover is set only when the store and the auth service are both the embedded kinds; any
    // other pairing gets none from here.
    if (auto* embeddedAuth = qobject_cast<EmbeddedAuthService*>(auth); embeddedStore && embeddedAuth) {
        embeddedAuth->setContactProver(
            [target = QPointer<SqliteCloudStore>(embeddedStore)] { return proveOnEmbeddedCloud(target); });
    }
    store->setSignedInUser(cloudUserOf(auth->currentUser()));
    QPointer<CloudStore> target(store);
    // A direct connection updates the store before currentUserChanged returns; the store as
    // context ends the connection with it.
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
    // The default path stands unless `store` is the embedded store; a null `store` also keeps it
    // and skips the connection below.
    QString databasePath = defaultCloudDatabasePath();
    if (auto* embedded = qobject_cast<SqliteCloudStore*>(store))
        databasePath = embedded->databasePath();
    auto* auth = new EmbeddedAuthService(authServiceOptionsBesideCloud(databasePath));
    AuthService::setShared(auth);
    if (store)
        connectCloudStoreToAuth(store, auth);
    return auth;
}
