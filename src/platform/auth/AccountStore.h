#pragma once
// The accounts of the embedded backend: one SQLite file beside the embedded cloud's data,
// shared by every profile (and process) of the OS user. Accounts, the provider identities
// that lead to them, password credentials and sessions. Thread-safe; every call blocks, so
// the auth service runs them on its worker thread (except the restore at start).
#include "platform/auth/AuthError.h"
#include "platform/auth/User.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <memory>
#include <optional>

struct sqlite3;

struct IdentityProfile {
    QString email;
    QString displayName;
    QString photoURL;
};

struct PasswordRecord {
    QString uid;
    QByteArray salt;
    int iterations = 0;
    QByteArray hash;
};

class AccountStore {
public:
    static constexpr int kUidLength = 28;

    // Opens (creating when needed) the file; its folder is made 0700 and the file 0600.
    static AuthResult<std::shared_ptr<AccountStore>> open(const QString& path);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    // The account of provider + subject, made on first sight with a new random uid. Empty
    // profile fields of an existing account are filled in from `profile`.
    AuthResult<User> accountForIdentity(const QString& provider, const QString& subject,
                                        const IdentityProfile& profile);
    std::optional<User> user(const QString& uid);
    // Replaces the account's display name; the account as it is then.
    AuthResult<User> setDisplayName(const QString& uid, const QString& name);

    // A new account with a password identity for `email` (compared lowercased).
    AuthResult<User> createPasswordAccount(const QString& email, const PasswordRecord& credential);
    std::optional<PasswordRecord> passwordRecord(const QString& email);

    AuthStatus createSession(const QString& sessionId, const QString& uid, const QByteArray& secretHash);
    // The session's user when the id is known and the secret's hash matches.
    std::optional<QString> sessionUser(const QString& sessionId, const QByteArray& secretHash);
    AuthStatus deleteSession(const QString& sessionId);

    static std::optional<QString> newUid();

private:
    explicit AccountStore(sqlite3* db);
    std::optional<User> userLocked(const QString& uid);
    AuthResult<User> createAccountLocked(const QString& provider, const QString& subject,
                                         const IdentityProfile& profile);

    sqlite3* m_db;
    QMutex m_mutex;
};
