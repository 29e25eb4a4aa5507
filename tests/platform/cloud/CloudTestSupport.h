#pragma once
// Shared helpers of the cloud store tests: a private database per test, seeding, and waiting
// for tasks and listener deliveries on the event loop.
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/SqliteCloudStore.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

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

// Collects listener deliveries.
struct Deliveries {
    QList<CloudResult<CloudQuerySnapshot>> all;
    CloudQueryCallback callback()
    {
        return [this](const CloudResult<CloudQuerySnapshot>& r) { all.append(r); };
    }
    const CloudQuerySnapshot& last() const { return all.last().value(); }
};

// A fresh database file with a seeder and a store signed in as `uid`.
class CloudFixture {
public:
    CloudFixture() : m_path(m_dir.filePath(QStringLiteral("cloud/cloud.sqlite"))) {}

    QString path() const { return m_path; }
    CloudSeeder& seeder()
    {
        if (!m_seeder)
            m_seeder = std::make_unique<CloudSeeder>(m_path);
        return *m_seeder;
    }
    std::unique_ptr<SqliteCloudStore> store(const QString& uid)
    {
        auto s = std::make_unique<SqliteCloudStore>(m_path);
        if (!uid.isEmpty())
            s->setSignedInUser(user(uid));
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
    QTemporaryDir m_dir;
    QString m_path;
    std::unique_ptr<CloudSeeder> m_seeder;
};

// alice and bob are friends; the store is signed in as alice.
class AliceAndBob : public ::testing::Test {
protected:
    void SetUp() override
    {
        fx.befriend("alice", "bob");
        store = fx.store("alice");
    }
    CloudFixture fx;
    std::unique_ptr<SqliteCloudStore> store;
};

} // namespace cloudtest
