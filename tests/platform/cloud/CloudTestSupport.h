#pragma once
// Shared helpers of the cloud store tests: a private database per test, seeding, and waiting
// for tasks and listener deliveries on the event loop.
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/SqliteCloudStore.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <sqlite3.h>

#include <string>

#include <memory>

namespace cloudtest {

template<class T>
T await(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

// A ping as the sender writes it; "Someone" is the name of a sender without a users document.
inline CloudMap pingData(const QString& sender, bool read = false, const QString& message = QStringLiteral("Ping!"),
                         const QString& senderName = QStringLiteral("Someone"))
{
    return CloudMap{{"message", message},
                    {"sender_id", sender},
                    {"sender_name", senderName},
                    {"timestamp", CloudValue::serverTimestamp()},
                    {"read", read},
                    {"is_urgent", false},
                    {"is_silent", false},
                    {"effect", "none"}};
}

inline CloudDocumentRef doc(const QString& path)
{
    return CloudDocumentRef::fromPath(path);
}

inline CloudCollectionRef pingsOf(const QString& uid)
{
    return CloudCollectionRef("users").document(uid).collection("incoming_pings");
}

inline CloudUser user(const QString& uid)
{
    return CloudUser{uid, uid + QStringLiteral("@example.com"), uid};
}

// Pages in the log now, as another connection sees it (its own checkpoint copies pages but
// never shortens the log: only a later write starts it over).
inline int logPages(const QString& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    int log = -1;
    int copied = -1;
    // A connection opens the log with its first read.
    sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    sqlite3_close(db);
    return rc == SQLITE_OK ? log : -1;
}

// Collects listener deliveries.
struct Deliveries {
    QList<CloudResult<CloudQuerySnapshot>> all;
    CloudQueryCallback callback()
    {
        return [this](const CloudResult<CloudQuerySnapshot>& r) { all.append(r); };
    }
    const CloudQuerySnapshot& last() const { return all.last().value(); }
};

// Which backend a fixture runs against: the embedded store on a private file, or the cloud
// server the test runs beside (tests/support/with-cloud-server; skipped without one).
enum class Backend { Embedded, Remote };

inline const char* backendName(Backend b)
{
    return b == Backend::Embedded ? "Embedded" : "Remote";
}

// Trusted access for seeding and checking: no access rules, synchronous.
class CloudTrusted {
public:
    virtual ~CloudTrusted() = default;
    virtual CloudResult<void> setData(const CloudDocumentRef& ref, const CloudMap& data, bool merge = false) = 0;
    virtual CloudResult<void> updateData(const CloudDocumentRef& ref, const CloudMap& data) = 0;
    virtual CloudResult<CloudDocumentRef> addDocument(const CloudCollectionRef& collection, const CloudMap& data) = 0;
    virtual CloudResult<void> deleteDocument(const CloudDocumentRef& ref) = 0;
    virtual CloudResult<void> commit(const CloudWriteBatch& batch) = 0;
    virtual CloudResult<CloudDocumentSnapshot> getDocument(const CloudDocumentRef& ref) = 0;
    virtual CloudResult<CloudQuerySnapshot> getDocuments(const CloudQuery& query) = 0;
    // Stores raw bytes as the document's stored form (to test damaged rows).
    virtual CloudResult<void> putRawDocument(const CloudDocumentRef& ref, const QByteArray& bytes) = 0;
};

// The remote backend's parts (RemoteFixture.cpp).
std::unique_ptr<CloudTrusted> remoteTrusted();
std::unique_ptr<CloudStore> remoteStore(const CloudUser& user);
bool remoteAvailable();

class EmbeddedTrusted final : public CloudTrusted {
public:
    explicit EmbeddedTrusted(const QString& path) : m_seeder(path) {}
    CloudResult<void> setData(const CloudDocumentRef& ref, const CloudMap& data, bool merge = false) override
    {
        return m_seeder.setData(ref, data, merge);
    }
    CloudResult<void> updateData(const CloudDocumentRef& ref, const CloudMap& data) override { return m_seeder.updateData(ref, data); }
    CloudResult<CloudDocumentRef> addDocument(const CloudCollectionRef& c, const CloudMap& data) override
    {
        return m_seeder.addDocument(c, data);
    }
    CloudResult<void> deleteDocument(const CloudDocumentRef& ref) override { return m_seeder.deleteDocument(ref); }
    CloudResult<void> commit(const CloudWriteBatch& batch) override { return m_seeder.commit(batch); }
    CloudResult<CloudDocumentSnapshot> getDocument(const CloudDocumentRef& ref) override { return m_seeder.getDocument(ref); }
    CloudResult<CloudQuerySnapshot> getDocuments(const CloudQuery& q) override { return m_seeder.getDocuments(q); }
    CloudResult<void> putRawDocument(const CloudDocumentRef& ref, const QByteArray& bytes) override
    {
        return m_seeder.putRawDocument(ref, bytes);
    }

private:
    CloudSeeder m_seeder;
};

// A fresh database (a new file, or the server emptied) with trusted access and stores signed
// in as given users.
class CloudFixture {
public:
    explicit CloudFixture(Backend backend = Backend::Embedded)
        : m_backend(backend), m_path(m_dir.filePath(QStringLiteral("cloud/cloud.sqlite")))
    {
    }

    Backend backend() const { return m_backend; }
    // Whether the backend can run here (the remote one needs a server).
    bool available() const { return m_backend == Backend::Embedded || remoteAvailable(); }
    QString path() const { return m_path; } // the embedded backend's file
    CloudTrusted& seeder()
    {
        if (!m_seeder) {
            if (m_backend == Backend::Embedded)
                m_seeder = std::make_unique<EmbeddedTrusted>(m_path);
            else
                m_seeder = remoteTrusted();
        }
        return *m_seeder;
    }
    // A store signed in as `uid` (nobody when empty).
    std::unique_ptr<CloudStore> store(const QString& uid)
    {
        return uid.isEmpty() ? storeFor(CloudUser{}) : storeFor(user(uid));
    }
    // A store signed in as exactly `who` (the remote one through a session for that account).
    std::unique_ptr<CloudStore> storeFor(const CloudUser& who)
    {
        if (m_backend == Backend::Remote) {
            seeder(); // the database is emptied first
            return remoteStore(who);
        }
        auto s = std::make_unique<SqliteCloudStore>(m_path);
        if (who.isSignedIn())
            s->setSignedInUser(who);
        return s;
    }
    // Both friends documents, as an accepted request leaves them.
    void befriend(const QString& a, const QString& b)
    {
        seeder().setData(CloudDocumentRef::fromPath("users/" + a + "/friends/" + b),
                         {{"friend_user_id", b}, {"added_at", CloudValue::serverTimestamp()}});
        seeder().setData(CloudDocumentRef::fromPath("users/" + b + "/friends/" + a),
                         {{"friend_user_id", a}, {"added_at", CloudValue::serverTimestamp()}});
    }

private:
    Backend m_backend;
    QTemporaryDir m_dir;
    QString m_path;
    std::unique_ptr<CloudTrusted> m_seeder;
};

// alice and bob are friends; the store is signed in as alice.
class AliceAndBob : public ::testing::Test {
protected:
    explicit AliceAndBob(Backend backend = Backend::Embedded) : fx(backend) {}
    void SetUp() override
    {
        if (!fx.available())
            GTEST_SKIP() << "no cloud server here (tests/support/with-cloud-server runs one)";
        fx.befriend("alice", "bob");
        store = fx.store("alice");
    }
    CloudFixture fx;
    std::unique_ptr<CloudStore> store;
};

// The same on each backend.
class AliceAndBobOn : public AliceAndBob, public ::testing::WithParamInterface<Backend> {
protected:
    AliceAndBobOn() : AliceAndBob(GetParam()) {}
};

inline std::string backendParamName(const ::testing::TestParamInfo<Backend>& info)
{
    return backendName(info.param);
}

} // namespace cloudtest
