/*
 * Extends the accounts fixture with a second signed-in user on the same cloud file. The base SetUp
 * runs first. Ann then signs in on the base fixture's auth and store, and her users document is
 * seeded. Bob gets his own store on the same file, his own auth and wiring, and his own sign-in
 * and users document. Last come a probe over Ann's store, an auth that is never signed in, and a
 * settings path. The read helpers all go through the seeder and return empty results on failure,
 * after recording it.
 */
#pragma once
// Two signed-in users, Ann and Bob, on one embedded cloud in a private folder, each with
// their own auth service and store (as two profiles would be), their users documents
// seeded, a mail opener that records and starts nothing, and a settings file.
#include "accounts/AccountsFixture.h"
#include "cloud/ProbeStore.h"
#include "platform/desktop/MailOpener.h"
#include "support/TestUtil.h"

#include <QSettings>
#include <QUrlQuery>

class RecordingMailOpener : public MailOpener {
public:
    // Records every URL it is asked to open and returns accepts, without starting anything.
    QCoro::Task<bool> open(QUrl url) override
    {
        opened << url;
        co_return accepts;
    }
    QList<QUrl> opened;
    bool accepts = true;
};

class SocialFixture : public AccountsFixture {
protected:
    void SetUp() override
    {
        AccountsFixture::SetUp();
        annUser = signInGoogle(ann);
        // The email is stored lowercased, whatever its case in the account.
        seedUser(annUser.uid, {{"email", ann.email.toLower()}, {"name", ann.displayName}});

        bobStore = std::make_unique<SqliteCloudStore>(cloudPath());
        bobAuth = makeAuth("two");
        // The connection is kept so Bob's store stays wired to his auth for the whole test.
        bobWiring = connectCloudStoreToAuth(bobStore.get(), bobAuth.get());
        bobUser = signInGoogle(bob, bobAuth.get());
        seedUser(bobUser.uid, {{"email", bob.email.toLower()}, {"name", bob.displayName}});

        // Wraps Ann's store, the one from the base fixture, not Bob's.
        probe = std::make_unique<ProbeStore>(store.get());
        signedOut = makeAuth("nobody");
        settingsFile = root.path() + "/settings.ini";
    }

    void seedUser(const QString& uid, const CloudMap& data)
    {
        ASSERT_TRUE(seeder->setData(users().document(uid), data, true).ok());
    }
    void befriend(const QString& a, const QString& b)
    {
        // Writes the friendship in both directions, each stamped with the current time. Unlike the
        // road fixtures, it sets no name field.
        ASSERT_TRUE(seeder->setData(friendsOf(a).document(b), {{"friend_user_id", b}, {"added_at", CloudTimestamp::now()}}).ok());
        ASSERT_TRUE(seeder->setData(friendsOf(b).document(a), {{"friend_user_id", a}, {"added_at", CloudTimestamp::now()}}).ok());
    }

    static CloudCollectionRef users() { return CloudStore::collection("users"); }
    static CloudCollectionRef requests() { return CloudStore::collection("friend_requests"); }
    static CloudCollectionRef invites() { return CloudStore::collection("pending_invites"); }
    static CloudCollectionRef friendsOf(const QString& uid) { return users().document(uid).collection("friends"); }

    QList<CloudDocumentSnapshot> all(const CloudQuery& query)
    {
        auto r = seeder->getDocuments(query);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->documents() : QList<CloudDocumentSnapshot>{};
    }
    QList<CloudDocumentSnapshot> requestsFrom(const QString& uid) { return all(requests().whereEqualTo("from_user_id", uid)); }
    std::optional<CloudMap> doc(const CloudDocumentRef& ref)
    {
        auto r = seeder->getDocument(ref);
        EXPECT_TRUE(r.ok());
        // nullopt covers two cases: a failed read, which also records a failure, and a document
        // that does not exist.
        return r.ok() && r->exists() ? std::optional<CloudMap>(r->data()) : std::nullopt;
    }

    User annUser;
    std::unique_ptr<SqliteCloudStore> bobStore;
    std::unique_ptr<AuthService> bobAuth;
    QMetaObject::Connection bobWiring;
    User bobUser;
    std::unique_ptr<ProbeStore> probe;
    std::unique_ptr<AuthService> signedOut;
    QString settingsFile;
    RecordingMailOpener mail;

    // Used by SetUp to sign Bob in and to seed his name and lowercased email.
    const EmulatedAccount bob{"bob@example.com", "Bob Stone", "", {}};
};
