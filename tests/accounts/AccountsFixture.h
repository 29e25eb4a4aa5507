/*
 * Each test gets a fresh setup: a SQLite cloud store registered as the shared store, a seeder that
 * reads and writes the same database file directly, and an embedded auth service for profile "one"
 * wired to that store. Tests sign in through the service with tokens from its local issuer. They
 * then check the stored user documents through the seeder rather than through the store under
 * test. The await helpers block until a QCoro task finishes, so coroutine APIs can be called from
 * plain test bodies. LogCapture routes the log sink into a list while it lives and clears the sink
 * when destroyed.
 */
#pragma once
// An embedded cloud store and an auth service in a private folder: a data folder shared by
// profiles (cloud.sqlite, accounts.sqlite, the issuer key) and one config folder per profile.
#include "accounts/AccountsWiring.h"
#include "accounts/AuthViewModel.h"
#include "platform/auth/EmbeddedAuthService.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/crypto/Crypto.h"
#include "platform/cloud/SqliteCloudStore.h"
#include "platform/log/Log.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <memory>

template <class T>
T await(QCoro::Task<T>&& task)
{
    // Blocks the calling thread until the task completes and returns its result.
    return QCoro::waitFor(std::move(task));
}
inline void await(QCoro::Task<>&& task)
{
    QCoro::waitFor(std::move(task));
}

// Collects log lines while alive.
class LogCapture {
public:
    LogCapture()
    {
        // The sink captures this, so the destructor clears it; log lines written after the capture
        // is gone would otherwise reach a destroyed object.
        setLogSink([this](const QString& line) { lines << line; });
    }
    ~LogCapture() { setLogSink({}); }
    // Substring match: true if any captured line contains the text anywhere.
    bool contains(const QString& text) const
    {
        for (const auto& l : lines) {
            if (l.contains(text))
                return true;
        }
        return false;
    }
    QStringList lines;
};

class AccountsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The seeder opens the same file as the store, so writes made through one are read back by
        // the other.
        store = std::make_unique<SqliteCloudStore>(cloudPath());
        CloudStore::setShared(store.get());
        seeder = std::make_unique<CloudSeeder>(cloudPath());
        auth = makeAuth("one");
        // The auth service must exist before the wiring, since both the store and the service are
        // passed to the connection.
        wiring = connectCloudStoreToAuth(store.get(), auth.get());
    }
    void TearDown() override
    {
        // Clears the shared pointer here because the store member is destroyed after TearDown, and
        // the shared pointer must not outlive it.
        CloudStore::setShared(nullptr);
    }

    QString dataDir() const { return root.path() + "/data/brelvo"; }
    QString cloudPath() const { return dataDir() + "/cloud.sqlite"; }
    QString profileDir(const QString& name) const { return root.path() + "/config-" + name + "/brelvo"; }

    // The accounts file and issuer key sit in the data folder shared by all profiles, so "one" and
    // "two" see the same accounts; only the session folder is per profile.
    std::unique_ptr<AuthService> makeAuth(const QString& profile)
    {
        AuthServiceOptions o;
        o.profileDir = profileDir(profile);
        o.accountsFile = dataDir() + "/accounts.sqlite";
        o.issuerKeyFile = dataDir() + "/local-issuer.pem";
        o.config = AuthConfig::defaults();
        o.passwordIterations = 20000;
        return std::make_unique<EmbeddedAuthService>(o);
    }

    // Signs in through the auth service only (the flows then call finishSignIn).
    User signInGoogle(const EmulatedAccount& account, AuthService* service = nullptr)
    {
        // A null service means the fixture's own auth.
        AuthService* a = service ? service : auth.get();
        auto token = a->localIssuer()->issueIdToken("google.com", account);
        auto result = await(a->signIn(AuthCredential::googleCredential(QString::fromLatin1(*token), "access-token")));
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message.toStdString());
        return result.value();
    }

    CloudMap userDoc(const QString& uid)
    {
        auto snap = seeder->getDocument(CloudStore::collection("users").document(uid));
        EXPECT_TRUE(snap.ok());
        // A missing document or a failed read both give an empty map.
        return snap.ok() && snap->exists() ? snap->data() : CloudMap{};
    }
    bool userDocExists(const QString& uid)
    {
        auto snap = seeder->getDocument(CloudStore::collection("users").document(uid));
        return snap.ok() && snap->exists();
    }

    QTemporaryDir root;
    std::unique_ptr<SqliteCloudStore> store;
    std::unique_ptr<CloudSeeder> seeder;
    std::unique_ptr<AuthService> auth;
    QMetaObject::Connection wiring;

    const EmulatedAccount ann{"Ann.Lee@Example.COM", "Ann Lee", "https://example.com/ann.png", {}};
};
