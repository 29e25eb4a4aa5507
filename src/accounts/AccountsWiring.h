#pragma once
// Where the auth service meets the cloud store: the function the application calls once,
// at start, after making both.
#include "platform/auth/EmbeddedAuthService.h"
#include "platform/cloud/CloudStore.h"

// The store acts for the signed-in account: set now, and again, synchronously, at every
// change (so a sign-in's first write already runs as the new user).
QMetaObject::Connection connectCloudStoreToAuth(CloudStore* store, AuthService* auth);

// The auth service's options for the current profile, with the shared accounts files in
// the folder of the embedded cloud's database.
AuthServiceOptions authServiceOptionsBesideCloud(const QString& cloudDatabasePath = defaultCloudDatabasePath());

// What the application calls once at start: the shared auth service for the current
// profile, with its accounts beside `store`'s database when that is the embedded one,
// installed as AuthService::shared() and connected to `store`. Owned by the caller.
AuthService* installSharedAuthService(CloudStore* store = CloudStore::shared());
