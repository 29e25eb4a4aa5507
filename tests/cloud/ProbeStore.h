/*
 * Wraps another CloudStore for tests. Each call except signed-in-user access passes through
 * enter(), which bumps calls, appends "op path" to log and asks fail for an error. When fail
 * returns an error, the coroutine returns it without reaching the inner store. getDocument alone
 * also polls hold every 5 ms before reading, which lets a test keep a read pending. commit stores
 * its batch before the failure check. Listening is logged but cannot be failed.
 */
#pragma once
// A cloud store in front of another: counts the calls, keeps the committed batches, and can
// fail or hold chosen calls, so a test sees what a view model asked of the store.
#include "platform/cloud/CloudStore.h"

#include <qcoro/qcorotimer.h>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

class ProbeStore : public CloudStore {
public:
    explicit ProbeStore(CloudStore* inner) : m_inner(inner) {}

    // "get", "query", "set", "update", "add", "delete", "commit" or "listen", and the path.
    using Failure = std::function<std::optional<CloudError>(const QString& op, const QString& path)>;

    void setSignedInUser(const CloudUser& user) override { m_inner->setSignedInUser(user); }
    CloudUser signedInUser() const override { return m_inner->signedInUser(); }

    QCoro::Task<CloudResult<CloudDocumentSnapshot>> getDocument(CloudDocumentRef ref) override
    {
        const QString path = ref.path();
        if (auto e = enter("get", path))
            co_return *e;
        // hold is re-checked every 5 ms, and the inner read starts only once it returns false. The
        // caller's task stays pending meanwhile. An unset hold never waits.
        while (hold && hold(path))
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        auto t = m_inner->getDocument(ref);
        co_return co_await std::move(t);
    }
    QCoro::Task<CloudResult<CloudQuerySnapshot>> getDocuments(CloudQuery query) override
    {
        // Queries are logged under the queried collection's path.
        if (auto e = enter("query", query.collection().path()))
            co_return *e;
        auto t = m_inner->getDocuments(query);
        co_return co_await std::move(t);
    }
    QCoro::Task<CloudResult<void>> setData(CloudDocumentRef ref, CloudMap data, bool merge) override
    {
        if (auto e = enter("set", ref.path()))
            co_return *e;
        auto t = m_inner->setData(ref, data, merge);
        co_return co_await std::move(t);
    }
    QCoro::Task<CloudResult<void>> updateData(CloudDocumentRef ref, CloudMap data) override
    {
        if (auto e = enter("update", ref.path()))
            co_return *e;
        auto t = m_inner->updateData(ref, data);
        co_return co_await std::move(t);
    }
    QCoro::Task<CloudResult<CloudDocumentRef>> addDocument(CloudCollectionRef collection, CloudMap data) override
    {
        if (auto e = enter("add", collection.path()))
            co_return *e;
        auto t = m_inner->addDocument(collection, data);
        co_return co_await std::move(t);
    }
    QCoro::Task<CloudResult<void>> deleteDocument(CloudDocumentRef ref) override
    {
        if (auto e = enter("delete", ref.path()))
            co_return *e;
        auto t = m_inner->deleteDocument(ref);
        co_return co_await std::move(t);
    }
    QCoro::Task<CloudResult<void>> commit(CloudWriteBatch batch) override
    {
        // Kept before the failure check, so a failed commit's batch is still recorded.
        commits.append(batch);
        // Commits have no single path, so an empty string is logged.
        if (auto e = enter("commit", QString()))
            co_return *e;
        auto t = m_inner->commit(batch);
        co_return co_await std::move(t);
    }
    CloudListenerRegistration addSnapshotListener(CloudQuery query, CloudQueryCallback callback,
                                                  QObject* context = nullptr) override
    {
        // The result of fail is dropped, so the listener is always registered with the inner
        // store.
        enter("listen", query.collection().path());
        return m_inner->addSnapshotListener(query, std::move(callback), context);
    }

    // A ready-made error that a fail predicate can return.
    static CloudError injected() { return CloudError(CloudError::Code::Unavailable, QStringLiteral("Injected failure")); }

    int calls = 0;
    QStringList log; // "op path", in call order
    QList<CloudWriteBatch> commits;
    Failure fail;
    std::function<bool(const QString& path)> hold; // reads of these paths wait while it holds

private:
    std::optional<CloudError> enter(const char* op, const QString& path)
    {
        ++calls;
        log << QString::fromLatin1(op) + QLatin1Char(' ') + path;
        // With no predicate set, every call proceeds.
        return fail ? fail(QString::fromLatin1(op), path) : std::nullopt;
    }

    CloudStore* m_inner;
};
