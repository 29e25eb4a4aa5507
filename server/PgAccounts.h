#pragma once
// Accounts, their sign-in identities, password credentials, sessions and address
// verifications in PostgreSQL. Tokens are random; only their SHA-256 is stored.
#include "Pg.h"

#include "platform/auth/AuthError.h"

#include <QByteArray>
#include <QString>

#include <optional>

struct Account {
    QString uid;
    QString email;
    bool emailVerified = false;
    QString displayName;
    QString photoURL;
    // The address that counts: the login address once verified, else none.
    QString verifiedEmail() const { return emailVerified ? email : QString(); }
};

struct IdentityClaims {
    QString email;
    bool emailVerified = false;
    QString displayName;
    QString photoURL;
};

inline constexpr const char* kLoginVerification = "login";
inline constexpr const char* kContactVerification = "contact";

// A used verification token: whose, which address, and what kind of address it proved.
struct Verification {
    QString uid;
    QString email;
    QString kind;
};

struct SessionTokens {
    QString accessToken;
    QString refreshToken;
    qint64 accessExpiresMicros = 0;
    QString key; // names the session (not a token): the hex of its refresh token's hash
};

struct SessionInfo {
    QString uid;
    qint64 accessExpiresMicros = 0;
    QString key;
};

// How a sign-in by password may go on: now (the try counted), or only after `waitSeconds`;
// `newPlace` when only because the account is under attack and the address never signed in to it.
struct GuessCheck {
    bool allowed = true;
    qint64 waitSeconds = 0;
    bool newPlace = false;
};

struct PasswordCredential {
    QString uid;
    QByteArray salt;
    int iterations = 0;
    QByteArray hash;
};

class PgAccounts {
public:
    explicit PgAccounts(Pg& pg) : m_pg(pg) {}

    AuthStatus prepare();

    // The account of provider + subject, made on first sight. Empty profile fields are filled
    // in; a verified address from the token replaces an unverified one.
    AuthResult<Account> accountForIdentity(const QString& provider, const QString& subject, const IdentityClaims& claims);
    // An account with exactly this uid and a verified address (test administration).
    AuthResult<Account> accountWithUid(const QString& uid, const QString& email, const QString& displayName);
    std::optional<Account> account(const QString& uid);
    // Replaces the account's display name; the account as it is then.
    AuthResult<Account> setDisplayName(const QString& uid, const QString& name);

    AuthResult<Account> createPasswordAccount(const QString& email, const PasswordCredential& credential);
    std::optional<PasswordCredential> passwordCredential(const QString& email);

    AuthResult<SessionTokens> createSession(const QString& uid, qint64 accessSeconds, qint64 refreshSeconds);
    // The session of an access token; nullopt for an unknown token.
    std::optional<SessionInfo> sessionForAccess(const QString& accessToken);
    // A new access token for a live refresh token (which stays the same).
    AuthResult<SessionTokens> refresh(const QString& refreshToken, qint64 accessSeconds);
    // Ends the session; its key, empty when there was none.
    QString deleteSessionByAccess(const QString& accessToken);
    // Sessions kept per account; the oldest beyond go at the next sign-in.
    static constexpr int kMaxSessionsPerAccount = 50;

    // Tries of passwords, counted in the database so every server sees the same counts, each
    // before its hash is computed. `source` is the client's key (ServerLimits::clientKey).
    // An account's tries count per source: after 5 from one address, each waits 1 s, 2 s, 4 s ...
    // (at most 15 minutes) after the one before. While an account gets many wrong passwords from
    // anywhere, an address that never signed in to it waits a few seconds between its tries; an
    // address that did is never held by others' failures. Tries for addresses of no account count
    // per source on their own (20 free) and never delay a sign-in to an account.
    GuessCheck reserveGuess(const QString& email, bool accountExists, const QString& uid, const QString& source);
    // The reserved try's outcome: a right password clears its source's count; a wrong one counts
    // for the account too.
    void settleGuess(const QString& email, bool accountExists, const QString& source, bool right);
    // The account was signed in to (or refreshed) from `source`.
    void noteSignIn(const QString& uid, const QString& source);
    static constexpr int kFreeSourceGuesses = 5;
    static constexpr int kFreeUnknownGuesses = 20;
    static constexpr int kAttackedAccountFailures = 10;
    static constexpr qint64 kNewPlaceSeconds = 5;

    // A verification token for `email`: the account's login address, or (kContactVerification)
    // the contact address of its profile.
    std::optional<QString> createVerification(const QString& uid, const QString& email, qint64 seconds,
                                              const QString& kind = QLatin1String(kLoginVerification));
    // Whether a token of `kind` was made for the account less than `withinSeconds` ago (tokens
    // live `lifetimeSeconds`); true too when that cannot be told.
    bool recentVerification(const QString& uid, const QString& kind, qint64 withinSeconds, qint64 lifetimeSeconds);
    // Counts one mail to `address` when fewer than `perHour` went to it in the last hour, from
    // any account; else the seconds until the next may go (nullopt: this one may go).
    std::optional<qint64> reserveMail(const QString& address, int perHour);
    // Uses up a live token. A login address is marked verified here (nullopt when the account's
    // address changed since); a contact address is the caller's to record.
    std::optional<Verification> verify(const QString& token);

private:
    std::optional<Account> accountFrom(const PgResult& r);
    AuthError storage() const;
    AuthResult<Account> written(const QString& uid); // the account read back after a write

    Pg& m_pg;
};
