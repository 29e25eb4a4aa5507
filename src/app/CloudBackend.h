#pragma once
// Which cloud the program uses: the auth configuration's "backend" picks the embedded store
// (the default) or a brelvo-cloud server, and this makes the store and the auth service of
// that backend, installs them as the shared ones and joins them.
#include <QObject>
#include <QString>

class AuthService;
class CloudStore;

struct CloudBackend {
    CloudStore* store = nullptr;
    AuthService* auth = nullptr;
};

// `embeddedPath`: the embedded store's file when the preferences name one (empty: the
// default). Everything made is owned by `owner`.
CloudBackend installCloudBackend(QObject* owner, const QString& embeddedPath = QString());
