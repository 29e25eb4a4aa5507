#pragma once
// The embedded backend: one SQLite file shared by every profile (and every process) of the
// OS user. One worker thread owns the connection and runs the work in the order it was
// asked for; writes queued behind each other share one transaction, each still all or
// nothing on its own. Results come back queued to the thread that created the store.
// Every commit ends with a write to "<file>-notify"; other processes watch that file with
// inotify and bring only the listeners of the changed collections up to date from a change
// log, with a slow poll of the database as the fallback.
// The file is a write-ahead log with synchronous=NORMAL: a commit acknowledged to the caller
// survives the writer's crash. The log is copied into the database (which syncs the disk)
// while the worker is idle, never inside a commit, so no delivery waits for the disk.
//
// The access rules are checked on every read and write against the signed-in user. In this
// backend they guard the store's contract between the application's own users; they do not
// protect against the same OS user opening the file directly.
#include "platform/cloud/CloudStore.h"

#include <memory>

class SqliteCloudStore final : public CloudStore {
    Q_OBJECT
public:
    // Opens (creating when needed) the database at `databasePath`; its folder is made 0700,
    // the file 0600. An unusable path makes every operation fail with Unavailable.
    explicit SqliteCloudStore(const QString& databasePath, QObject* parent = nullptr);
    ~SqliteCloudStore() override;

    QString databasePath() const;

    void setSignedInUser(const CloudUser& user) override;
    CloudUser signedInUser() const override;

    QCoro::Task<CloudResult<CloudDocumentSnapshot>> getDocument(CloudDocumentRef ref) override;
    QCoro::Task<CloudResult<CloudQuerySnapshot>> getDocuments(CloudQuery query) override;
    QCoro::Task<CloudResult<void>> setData(CloudDocumentRef ref, CloudMap data, bool merge) override;
    QCoro::Task<CloudResult<void>> updateData(CloudDocumentRef ref, CloudMap data) override;
    QCoro::Task<CloudResult<CloudDocumentRef>> addDocument(CloudCollectionRef collection, CloudMap data) override;
    QCoro::Task<CloudResult<void>> deleteDocument(CloudDocumentRef ref) override;
    QCoro::Task<CloudResult<void>> commit(CloudWriteBatch batch) override;
    void setDataUnawaited(CloudDocumentRef ref, CloudMap data, bool merge,
                          std::function<void(const CloudError&)> failed) override;

    CloudListenerRegistration addSnapshotListener(CloudQuery query, CloudQueryCallback callback,
                                                  QObject* context = nullptr) override;

    // The proof a server gets through a mailed link: every profile here belongs to the one OS
    // user, who can read the whole file, so the contact address the signed-in user gave in
    // their profile ("contact_email") is recorded as theirs ("verified_contact_email") and then
    // finds them and binds the invitations sent to it. The address; none when the profile
    // holds no contact address.
    QCoro::Task<CloudResult<std::optional<QString>>> proveContactAddress();

    class Private;

private:
    std::unique_ptr<Private> d;
};
