#pragma once
// The cloud document store: what the application's services use to read, write and listen
// to shared documents. Everything is asynchronous; results and listener deliveries arrive
// queued on the thread that owns the store (the main thread), never inside the call.
// Failures are values (CloudError), never exceptions. No backend type shows here, so the
// embedded SQLite store and a networked one can stand behind the same calls.
#include "platform/cloud/CloudTypes.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

// The account the store acts for; the access rules check every operation against it.
struct CloudUser {
    CloudUser() = default;
    CloudUser(QString uid_, QString email_, QString displayName_ = QString())
        : uid(std::move(uid_)), email(std::move(email_)), displayName(std::move(displayName_))
    {
    }

    QString uid;
    QString email;       // the account's login address, as the auth service gives it; empty when none
    QString displayName; // the account's display name; empty when it has none
    bool isSignedIn() const { return !uid.isEmpty(); }
    friend bool operator==(const CloudUser&, const CloudUser&) = default;
};

// Handle of a live listener. Copies share one listener. remove() is idempotent, and once it
// has returned no callback of that listener runs any more. Dropping the handle does not
// remove the listener.
class CloudListenerRegistration {
public:
    struct Control;

    CloudListenerRegistration() = default;
    explicit CloudListenerRegistration(std::shared_ptr<Control> control) : m_control(std::move(control)) {}

    void remove();
    bool isActive() const; // false after remove(), after an error was delivered, or for an empty handle

private:
    std::shared_ptr<Control> m_control;
};

struct CloudListenerRegistration::Control {
    bool active = true;
    std::function<void()> onRemove; // backend's clean-up, run once
};

// One delivery: a snapshot, or an error (delivered once; the listener then ends).
using CloudQueryCallback = std::function<void(const CloudResult<CloudQuerySnapshot>&)>;

class CloudStore : public QObject {
    Q_OBJECT
public:
    explicit CloudStore(QObject* parent = nullptr) : QObject(parent) {}
    ~CloudStore() override = default;

    // The process-wide store: the one installed with setShared(), or else an embedded store
    // at defaultCloudDatabasePath(), created on first use.
    static CloudStore* shared();
    // Installs the store shared() returns (not owned; pass nullptr to go back to the default).
    static void setShared(CloudStore* store);

    // The signed-in account; every later operation and every live listener is checked
    // against it. Clearing it refuses everything.
    virtual void setSignedInUser(const CloudUser& user) = 0;
    void clearSignedInUser() { setSignedInUser(CloudUser{}); }
    virtual CloudUser signedInUser() const = 0;

    // References (plain values; building one never fails, an invalid one carries its error).
    static CloudCollectionRef collection(const QString& name) { return CloudCollectionRef(name); }
    static CloudDocumentRef document(const QString& path) { return CloudDocumentRef::fromPath(path); }

    // One document; a missing document is a snapshot that does not exist, not an error.
    virtual QCoro::Task<CloudResult<CloudDocumentSnapshot>> getDocument(CloudDocumentRef ref) = 0;
    // One query (possibly empty).
    virtual QCoro::Task<CloudResult<CloudQuerySnapshot>> getDocuments(CloudQuery query) = 0;

    // Set: without merge the document becomes exactly `data`; with merge only the given fields
    // change (maps merge field by field) and the document is created when missing.
    virtual QCoro::Task<CloudResult<void>> setData(CloudDocumentRef ref, CloudMap data, bool merge) = 0;
    // Changes the named fields; a missing document is a NotFound error.
    virtual QCoro::Task<CloudResult<void>> updateData(CloudDocumentRef ref, CloudMap data) = 0;
    // Adds a document under a generated 20-character id and gives its reference.
    virtual QCoro::Task<CloudResult<CloudDocumentRef>> addDocument(CloudCollectionRef collection, CloudMap data) = 0;
    // Deletes one document; a missing document is fine.
    virtual QCoro::Task<CloudResult<void>> deleteDocument(CloudDocumentRef ref) = 0;
    // All of the batch or none of it, with one completion. An empty batch succeeds.
    virtual QCoro::Task<CloudResult<void>> commit(CloudWriteBatch batch) = 0;
    // setData for a caller that awaits nothing: `failed` runs on this thread only when the
    // write fails. The embedded store then answers nothing when it succeeds.
    virtual void setDataUnawaited(CloudDocumentRef ref, CloudMap data, bool merge,
                                  std::function<void(const CloudError&)> failed);

    // Live listener on a query (or a whole collection, which converts to a query). The first
    // delivery lists every match as added; later ones come only when the result changed, with
    // the full list and the added, modified and removed documents. When `context` is given,
    // nothing is delivered once it is destroyed.
    virtual CloudListenerRegistration addSnapshotListener(CloudQuery query, CloudQueryCallback callback,
                                                          QObject* context = nullptr) = 0;

    // A new 20-character id of letters and digits from a strong random source.
    static QString generateDocumentId();
};

// Where the embedded store keeps its file: $BRELVO_CLOUD_DATABASE when set, else
// $XDG_DATA_HOME/brelvo/cloud.sqlite (~/.local/share/brelvo/cloud.sqlite). It lies outside
// the per-profile config directory on purpose: every profile of the OS user shares it.
QString defaultCloudDatabasePath();
