// The remote backend of the store tests: the cloud server that tests/support/with-cloud-server
// runs, reached through its test-only administration (a trusted connection that seeds and
// empties the database, and sessions bound to exact test accounts).
#include "CloudTestSupport.h"

#include "platform/cloud/CloudWire.h"
#include "platform/remote/CloudConnection.h"
#include "platform/remote/RemoteCloudStore.h"
#include "support/CloudServerTest.h"
#include "support/TestUtil.h"

#include <QJsonArray>
#include <QSemaphore>
#include <QThread>

namespace cloudtest {

namespace {

using cloudservertest::server;

// Waits on the test's thread for the connection to be bound; false when it never is.
bool waitReady(CloudConnection& connection)
{
    // Starts the connection before polling, so readiness can become true; it is polled on the
    // test's thread up to the 15000 limit, not awaited.
    connection.start();
    return testutil::waitUntil([&] { return connection.isReady(); }, 15000);
}

// Runs on the anchor's thread and writes the reply through pointers into call()'s stack; this is
// sound only because call() blocks on the semaphore until the release below, and op and args are
// taken by value so they outlive the suspension.
QCoro::Task<> answerInto(CloudConnection* connection, QString op, QJsonObject args, CloudReply* out, QSemaphore* done)
{
    auto asking = connection->request(std::move(op), std::move(args));
    *out = co_await std::move(asking);
    done->release();
}

// Synchronous like the embedded seeder: its connection lives on a thread of its own, so the
// test's event loop does not turn (and deliver to listeners) while it waits for an answer.
class RemoteTrusted final : public CloudTrusted {
public:
    // The connection is built, bound as admin and started on m_thread, and the blocking invocation
    // waits for that; then admin.reset empties the database before any test seeds it.
    RemoteTrusted()
    {
        m_thread.start();
        // After the move, lambdas invoked on the anchor run on m_thread, so each use of the
        // connection happens there.
        m_anchor.moveToThread(&m_thread);
        QMetaObject::invokeMethod(&m_anchor, [this] {
            m_connection = new CloudConnection(server());
            cloudservertest::bindAsAdmin(*m_connection);
            m_connection->start();
        }, Qt::BlockingQueuedConnection);
        const CloudReply reset = call(QStringLiteral("admin.reset"), {});
        EXPECT_TRUE(reset.ok) << "the cloud server cannot be emptied: " << reset.error.toString().toStdString();
    }
    ~RemoteTrusted() override
    {
        // The connection is deleted on its own thread while that thread's event loop still runs,
        // which the blocking invocation needs; only then is the thread stopped and joined.
        QMetaObject::invokeMethod(&m_anchor, [this] { delete m_connection; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    CloudResult<void> setData(const CloudDocumentRef& ref, const CloudMap& data, bool merge) override
    {
        return status(call(QStringLiteral("set"), {{QStringLiteral("path"), ref.path()},
                                                   {QStringLiteral("data"), cloudwire::encodeMap(data)},
                                                   {QStringLiteral("merge"), merge}}));
    }
    CloudResult<void> updateData(const CloudDocumentRef& ref, const CloudMap& data) override
    {
        return status(call(QStringLiteral("update"), {{QStringLiteral("path"), ref.path()},
                                                      {QStringLiteral("data"), cloudwire::encodeMap(data)}}));
    }
    CloudResult<CloudDocumentRef> addDocument(const CloudCollectionRef& collection, const CloudMap& data) override
    {
        const CloudReply r = call(QStringLiteral("add"), {{QStringLiteral("collection"), collection.path()},
                                                         {QStringLiteral("data"), cloudwire::encodeMap(data)}});
        if (!r.ok)
            return r.error;
        // The server picks the new document's id and replies with its full path.
        return CloudDocumentRef::fromPath(r.frame.value(QStringLiteral("path")).toString());
    }
    CloudResult<void> deleteDocument(const CloudDocumentRef& ref) override
    {
        return status(call(QStringLiteral("delete"), {{QStringLiteral("path"), ref.path()}}));
    }
    CloudResult<void> commit(const CloudWriteBatch& batch) override
    {
        return status(call(QStringLiteral("commit"), {{QStringLiteral("writes"), cloudwire::encodeWrites(batch.writes())}}));
    }
    CloudResult<CloudDocumentSnapshot> getDocument(const CloudDocumentRef& ref) override
    {
        const CloudReply r = call(QStringLiteral("get"), {{QStringLiteral("path"), ref.path()}});
        if (!r.ok)
            return r.error;
        // A missing document is a successful read whose snapshot has no data.
        if (!r.frame.value(QStringLiteral("exists")).toBool())
            return CloudDocumentSnapshot(ref, std::nullopt);
        return CloudDocumentSnapshot(ref, cloudwire::decodeMap(r.frame.value(QStringLiteral("data"))));
    }
    CloudResult<CloudQuerySnapshot> getDocuments(const CloudQuery& query) override
    {
        const CloudReply r = call(QStringLiteral("query"), {{QStringLiteral("query"), cloudwire::encodeQuery(query)}});
        if (!r.ok)
            return r.error;
        QList<CloudDocumentSnapshot> docs;
        for (const QJsonValue& v : r.frame.value(QStringLiteral("documents")).toArray()) {
            const QJsonObject o = v.toObject();
            // Replies carry only ids, so each reference is rebuilt under the query's collection.
            docs.append(CloudDocumentSnapshot(query.collection().document(o.value(QStringLiteral("id")).toString()),
                                              cloudwire::decodeMap(o.value(QStringLiteral("data")))));
        }
        return CloudQuerySnapshot(docs, {});
    }
    CloudResult<void> putRawDocument(const CloudDocumentRef& ref, const QByteArray& bytes) override
    {
        // Raw bytes travel as base64 text so they fit in the JSON arguments.
        return status(call(QStringLiteral("admin.put_raw"), {{QStringLiteral("path"), ref.path()},
                                                             {QStringLiteral("bytes"), QString::fromLatin1(bytes.toBase64())}}));
    }

private:
    // Queues the request onto m_thread and blocks on the semaphore without running the test's
    // event loop; called from m_thread itself it would wait forever, since the coroutine could
    // never run there.
    CloudReply call(const QString& op, const QJsonObject& args)
    {
        CloudReply out;
        QSemaphore done;
        QMetaObject::invokeMethod(&m_anchor, [&] { answerInto(m_connection, op, args, &out, &done); }, Qt::QueuedConnection);
        done.acquire();
        return out;
    }
    static CloudResult<void> status(const CloudReply& r)
    {
        if (r.ok)
            return {};
        return r.error;
    }

    QThread m_thread;
    QObject m_anchor;
    // Owned by this object and both created and deleted on m_thread.
    CloudConnection* m_connection = nullptr;
};

} // namespace

bool remoteAvailable()
{
    return cloudservertest::available();
}

std::unique_ptr<CloudTrusted> remoteTrusted()
{
    return std::make_unique<RemoteTrusted>();
}

std::unique_ptr<CloudStore> remoteStore(const CloudUser& who)
{
    // A signed-out user gets a connection with no binding; a signed-in one is bound to that exact
    // account before it starts.
    auto* connection = new CloudConnection(server());
    if (who.isSignedIn())
        cloudservertest::bindAs(*connection, who);
    auto store = std::make_unique<RemoteCloudStore>(connection);
    // The store becomes the connection's parent, so destroying the store also frees the
    // connection.
    connection->setParent(store.get());
    // EXPECT rather than ASSERT: the store is returned even when the server is unreachable, and
    // the failure is still reported.
    EXPECT_TRUE(waitReady(*connection)) << "the cloud server cannot be reached";
    if (who.isSignedIn())
        store->setSignedInUser(who);
    else
        store->clearSignedInUser();
    return store;
}

} // namespace cloudtest
