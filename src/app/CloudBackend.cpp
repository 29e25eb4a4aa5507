/*
 * Chooses the program's cloud store and auth service from the auth configuration and installs
 * them. When the backend is "remote", it builds one connection to the first configured URL,
 * passing the remaining URLs along. It then builds a remote store and a remote auth service over
 * that connection, installs both as shared and joins them. Otherwise it replaces the shared store
 * with an SQLite one when a path is given, and takes the auth service from
 * installSharedAuthService.
 */
#include "app/CloudBackend.h"

#include "accounts/AccountsWiring.h"
#include "platform/auth/AuthConfig.h"
#include "platform/cloud/SqliteCloudStore.h"
#include "platform/log/Log.h"
#include "platform/remote/CloudConnection.h"
#include "platform/remote/RemoteAuthService.h"
#include "platform/remote/RemoteCloudStore.h"

#include <QStandardPaths>

CloudBackend installCloudBackend(QObject* owner, const QString& embeddedPath)
{
    const AuthConfig config = AuthConfig::load(AuthConfig::defaultPath());
    CloudBackend made;
    if (config.backend == QLatin1String("remote")) {
        QStringList shown;
        for (const QUrl& url : config.serverUrls)
            shown << url.toString(QUrl::RemoveUserInfo);
        logLine(QStringLiteral("Cloud: Using the cloud server at ") + shown.join(QStringLiteral(", ")));
        auto* connection = new CloudConnection(
            CloudServerSettings{config.serverUrls.value(0), config.caFile, config.serverUrls.mid(1)}, owner);
        auto* store = new RemoteCloudStore(connection, owner);
        RemoteAuthOptions options;
        options.profileDir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/brelvo");
        options.config = config;
        // A keychain is supplied only while its service runs; otherwise options.keychain stays
        // unset.
        if (KeychainSecretStore::serviceRunning())
            options.keychain = std::make_shared<KeychainSecretStore>();
        auto* auth = new RemoteAuthService(std::move(options), connection, owner);
        CloudStore::setShared(store);
        AuthService::setShared(auth);
        connectCloudStoreToAuth(store, auth);
        return CloudBackend{store, auth};
    }
    // With an empty path, whatever store is already shared is kept.
    if (!embeddedPath.isEmpty())
        CloudStore::setShared(new SqliteCloudStore(embeddedPath, owner));
    made.store = CloudStore::shared();
    made.auth = installSharedAuthService(made.store);
    // installSharedAuthService may return null; a non-null service is reparented to `owner`.
    if (made.auth)
        made.auth->setParent(owner);
    return made;
}
