#pragma once
// The document store on a brelvo-cloud server, over the shared CloudConnection.
//
// - The signed-in user is the connection's session, never the caller's word:
//   setSignedInUser() accepts that account or nobody, and refuses any other.
// - Listeners keep the documents they hold and the change position they reflect; after a
//   reconnect (to the same server or another of the cloud) each resumes from there, so no
//   change is lost or delivered twice. An outage
//   is never delivered as an error; only the server's refusal ends a listener.
// - A listen the server's request rate refused is asked again after a pause that doubles
//   (1 s up to 60 s); any other refusal (a limit the query itself hits, a message too large,
//   no access) ends the listener with its error, since asking again cannot succeed. Each
//   refusal is logged.
#include "platform/cloud/CloudStore.h"

#include <QHash>
#include <QPointer>

class CloudConnection;

class RemoteCloudStore : public CloudStore {
    Q_OBJECT
public:
    explicit RemoteCloudStore(CloudConnection* connection, QObject* parent = nullptr);
    ~RemoteCloudStore() override;

    void setSignedInUser(const CloudUser& user) override;
    CloudUser signedInUser() const override;

    QCoro::Task<CloudResult<CloudDocumentSnapshot>> getDocument(CloudDocumentRef ref) override;
    QCoro::Task<CloudResult<CloudQuerySnapshot>> getDocuments(CloudQuery query) override;
    QCoro::Task<CloudResult<void>> setData(CloudDocumentRef ref, CloudMap data, bool merge) override;
    QCoro::Task<CloudResult<void>> updateData(CloudDocumentRef ref, CloudMap data) override;
    QCoro::Task<CloudResult<CloudDocumentRef>> addDocument(CloudCollectionRef collection, CloudMap data) override;
    QCoro::Task<CloudResult<void>> deleteDocument(CloudDocumentRef ref) override;
    QCoro::Task<CloudResult<void>> commit(CloudWriteBatch batch) override;

    CloudListenerRegistration addSnapshotListener(CloudQuery query, CloudQueryCallback callback,
                                                  QObject* context = nullptr) override;

    CloudConnection* connection() const { return m_connection; }

private:
    struct Listener {
        CloudQuery query;
        CloudQueryCallback callback;
        QPointer<QObject> context;
        bool hasContext = false;
        std::shared_ptr<CloudListenerRegistration::Control> control;
        QList<CloudDocumentSnapshot> docs; // in query order
        QHash<QString, CloudMap> data;
        qint64 position = -1;
        bool delivered = false;
        quint64 attempt = 0; // the listen request in flight; an older one's answer is ignored
        quint64 sentIn = ~quint64(0); // the period (count of resumes) its listen went out in; none yet
        int rateRefusals = 0; // the server's rate limit refused it this many times in a row
    };

    QCoro::Task<CloudResult<void>> write(QString op, QJsonObject args);
    // Sends the listener's listen once per bound period (again when `again`).
    QCoro::Task<> listen(quint64 id, bool again = false);
    void resumeAll();
    void onEvent(const QJsonObject& frame);
    void applySnapshot(quint64 id, const QJsonObject& frame);
    void end(quint64 id, const CloudError& error);
    void remove(quint64 id);
    std::optional<CloudError> refusal() const; // why nothing may run now, if so

    QPointer<CloudConnection> m_connection;
    bool m_cleared = false;
    QString m_listeningAs; // the session the live listeners were started for
    QHash<quint64, Listener> m_listeners;
    quint64 m_nextListener = 1;
    quint64 m_nextAttempt = 1;
    quint64 m_readyCount = 0;
};
