/*
 * Keeps accounts, their sign-in identities, password credentials, sessions, address verifications,
 * sign-in try counts and mail counts in PostgreSQL through m_pg, with the tables made by
 * prepare(), which must have run before the other calls can find them. Tokens handed out are
 * random, and only their SHA-256 hashes are stored, so each lookup hashes the presented token and
 * matches it against a column. All times are microseconds from serverclock, and e-mails used as
 * lookup keys are trimmed and lowercased first. Try and mail limits are checked and counted in
 * single conditional statements, so several servers sharing the database see one count;
 * reserveGuess runs before a password is checked and settleGuess after.
 */
#include "PgAccounts.h"

#include "ServerClock.h"

#include "platform/auth/AccountStore.h"
#include "platform/cloud/CloudValue.h"
#include "platform/crypto/Crypto.h"

#include <algorithm>

namespace {

// Every statement is guarded by IF NOT EXISTS, so prepare() can run on each start against an
// existing database; the ALTER gives older verifications rows the kind 'login', which is
// kLoginVerification.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS accounts(uid text PRIMARY KEY, email text NOT NULL DEFAULT '',"
    " email_verified boolean NOT NULL DEFAULT false, display_name text NOT NULL DEFAULT '',"
    " photo_url text NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS identities(provider text NOT NULL, subject text NOT NULL,"
    " uid text NOT NULL REFERENCES accounts(uid), PRIMARY KEY(provider, subject));"
    "CREATE TABLE IF NOT EXISTS passwords(email text PRIMARY KEY, uid text NOT NULL REFERENCES accounts(uid),"
    " salt bytea NOT NULL, iterations integer NOT NULL, hash bytea NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sessions(refresh_hash bytea PRIMARY KEY, uid text NOT NULL REFERENCES accounts(uid),"
    " access_hash bytea NOT NULL UNIQUE, access_expires int8 NOT NULL, refresh_expires int8 NOT NULL);"
    "CREATE TABLE IF NOT EXISTS verifications(token_hash bytea PRIMARY KEY, uid text NOT NULL REFERENCES accounts(uid),"
    " email text NOT NULL, expires int8 NOT NULL);"
    "ALTER TABLE verifications ADD COLUMN IF NOT EXISTS kind text NOT NULL DEFAULT 'login';"
    "CREATE INDEX IF NOT EXISTS sessions_uid ON sessions(uid, refresh_expires);"
    "CREATE INDEX IF NOT EXISTS sessions_refresh_expires ON sessions(refresh_expires);"
    "CREATE TABLE IF NOT EXISTS sign_in_failures(key text PRIMARY KEY, failures integer NOT NULL, last_at int8 NOT "
    "NULL);"
    "CREATE INDEX IF NOT EXISTS sign_in_failures_last_at ON sign_in_failures(last_at);"
    "CREATE TABLE IF NOT EXISTS sign_in_sources(uid text NOT NULL, source text NOT NULL, last_at int8 NOT NULL,"
    " PRIMARY KEY(uid, source));"
    "CREATE TABLE IF NOT EXISTS mails_sent(address text NOT NULL, sent_at int8 NOT NULL);"
    "CREATE INDEX IF NOT EXISTS mails_sent_address ON mails_sent(address, sent_at);"
    "CREATE INDEX IF NOT EXISTS mails_sent_sent_at ON mails_sent(sent_at);";

// Order matters: accountFrom reads these by position, 0 to 4.
const char* kAccountColumns = "uid, email, email_verified, display_name, photo_url";

qint64 nowMicros()
{
    return serverclock::nowMicros();
}

// Returns nullopt when the random source fails, and callers turn that into randomSourceError or a
// nullopt of their own; the token is the URL-safe base64 of 32 random bytes.
std::optional<QString> newToken()
{
    std::optional<QByteArray> bytes = crypto::randomBytes(32);
    if (!bytes)
        return std::nullopt;
    return QString::fromLatin1(crypto::base64UrlEncode(*bytes));
}

// The stored form of any token; the same token always gives the same hash, which is what lets
// lookups match on it.
QByteArray tokenHash(const QString& token)
{
    return crypto::sha256(token.toUtf8());
}

// The hex of a 32-byte refresh hash, 64 characters, used as the session key given to callers and
// never as a token.
QString keyOf(const QByteArray& refreshHash)
{
    return QString::fromLatin1(refreshHash.toHex());
}

// The longest wait; counts older than a day start over. An account counts as under attack while
// its wrong passwords of the last quarter of an hour reach kAttackedAccountFailures.
constexpr qint64 kLongestWaitSeconds = 900;
constexpr qint64 kForgetMicros = 24LL * 3600 * 1000000;
constexpr qint64 kAttackMicros = 15LL * 60 * 1000000;
// Addresses an account was signed in to from are known this long after the last time.
constexpr qint64 kKnownSourceMicros = 180LL * 24 * 3600 * 1000000;

// Seconds a source must wait after its last counted try: none below `free` failures, then doubling
// from 1 s. With free 5, 5 failures give 1 s, 7 give 4 s, and 15 would give 1024 s but are held to
// 900. The exponent is capped at 20 so the shift cannot overflow; reserveGuess's SQL repeats the
// same formula.
qint64 waitFor(qint64 failures, int free)
{
    if (failures < free)
        return 0;
    return std::min<qint64>(kLongestWaitSeconds, qint64(1) << std::min<qint64>(failures - free, 20));
}

// The per-source count for one account, the address normalized as passwords keys are; the prefix
// keeps it apart from the a: and u: keys in the same table.
QString sourceKey(const QString& email, const QString& source)
{
    return QStringLiteral("s:") + email.trimmed().toLower() + QLatin1Char(' ') + source;
}

// The account-wide count of wrong passwords, written by settleGuess and read by reserveGuess to
// tell whether the account is under attack.
QString accountKey(const QString& email)
{
    return QStringLiteral("a:") + email.trimmed().toLower();
}

// Keyed by source alone, so every address without an account tried from one client shares one
// count.
QString unknownKey(const QString& source)
{
    return QStringLiteral("u:") + source;
}

} // namespace

AuthError PgAccounts::storage() const
{
    return authServiceError(AuthServiceErrorCode::storageFailure, QStringLiteral("The accounts database is not available."));
}

// Reads the row back so callers get the stored values; a missing row, such as after an UPDATE of
// an unknown uid that matched nothing, becomes a storage error.
AuthResult<Account> PgAccounts::written(const QString& uid)
{
    std::optional<Account> a = account(uid);
    if (!a)
        return storage();
    return *a;
}

AuthStatus PgAccounts::prepare()
{
    if (!m_pg.schema(kSchema))
        return storage();
    return std::nullopt;
}

// Anything but exactly one row, a failed query included, counts as no account.
std::optional<Account> PgAccounts::accountFrom(const PgResult& r)
{
    if (!r.ok() || r.rows() != 1)
        return std::nullopt;
    return Account{r.text(0, 0), r.text(0, 1), r.boolean(0, 2), r.text(0, 3), r.text(0, 4)};
}

std::optional<Account> PgAccounts::account(const QString& uid)
{
    const QByteArray sql = QByteArray("SELECT ") + kAccountColumns + " FROM accounts WHERE uid=$1";
    return accountFrom(m_pg.exec(sql.constData(), {PgParam::text(uid)}));
}

AuthResult<Account> PgAccounts::accountForIdentity(const QString& provider, const QString& subject,
                                                   const IdentityClaims& claims)
{
    // Normalized once so the update's comparisons and a new row use the same form.
    const QString email = claims.email.trimmed().toLower();
    PgResult found = m_pg.exec("SELECT uid FROM identities WHERE provider=$1 AND subject=$2",
                               {PgParam::text(provider), PgParam::text(subject)});
    if (!found.ok())
        return storage();
    QString uid;
    // Known identity: only fields still empty are filled, so a name or photo set since is kept. In
    // the SET list every column reference is the old value. Example: stored unverified a@x, claim
    // verified b@x gives email b@x, verified. Stored verified a@x, claim verified b@x changes
    // nothing. Stored empty, claim unverified c@x gives email c@x, still unverified.
    if (found.rows() == 1) {
        uid = found.text(0, 0);
        const bool ok = m_pg.exec("UPDATE accounts SET"
                                  " display_name = CASE WHEN display_name = '' THEN $2 ELSE display_name END,"
                                  " photo_url = CASE WHEN photo_url = '' THEN $3 ELSE photo_url END,"
                                  " email = CASE WHEN $5 AND $4 <> '' AND NOT email_verified THEN $4"
                                  "              WHEN email = '' THEN $4 ELSE email END,"
                                  " email_verified = email_verified OR ($5 AND $4 <> '' AND (email = $4 OR NOT email_verified))"
                                  " WHERE uid=$1",
                                  {PgParam::text(uid), PgParam::text(claims.displayName), PgParam::text(claims.photoURL),
                                   PgParam::text(email), PgParam::boolean(claims.emailVerified)})
                            .ok();
        if (!ok)
            return storage();
    } else {
        // First sight: account and identity are inserted in one transaction, so a failure of
        // either leaves neither; the address counts as verified only when the claim says so and is
        // not empty.
        std::optional<QString> made = AccountStore::newUid();
        if (!made)
            return randomSourceError();
        uid = *made;
        const bool ok = m_pg.run("BEGIN") &&
                        m_pg.exec("INSERT INTO accounts(uid, email, email_verified, display_name, photo_url) VALUES($1,$2,$3,$4,$5)",
                                  {PgParam::text(uid), PgParam::text(email), PgParam::boolean(claims.emailVerified && !email.isEmpty()),
                                   PgParam::text(claims.displayName), PgParam::text(claims.photoURL)})
                            .ok() &&
                        m_pg.exec("INSERT INTO identities(provider, subject, uid) VALUES($1,$2,$3)",
                                  {PgParam::text(provider), PgParam::text(subject), PgParam::text(uid)})
                            .ok() &&
                        m_pg.run("COMMIT");
        if (!ok) {
            // Undoes whichever step failed, BEGIN or COMMIT included.
            m_pg.run("ROLLBACK");
            return storage();
        }
    }
    return written(uid);
}

AuthResult<Account> PgAccounts::setDisplayName(const QString& uid, const QString& name)
{
    if (!m_pg.exec("UPDATE accounts SET display_name=$2 WHERE uid=$1", {PgParam::text(uid), PgParam::text(name)}).ok())
        return storage();
    return written(uid);
}

AuthResult<Account> PgAccounts::accountWithUid(const QString& uid, const QString& email, const QString& displayName)
{
    // An upsert: a second call with the same uid overwrites address and name and leaves photo_url
    // as it was; the address is lowercased but not trimmed.
    if (!m_pg.exec("INSERT INTO accounts(uid, email, email_verified, display_name) VALUES($1,$2,true,$3)"
                   " ON CONFLICT(uid) DO UPDATE SET email=excluded.email, email_verified=true, display_name=excluded.display_name",
                   {PgParam::text(uid), PgParam::text(email.toLower()), PgParam::text(displayName)})
             .ok())
        return storage();
    return written(uid);
}

AuthResult<Account> PgAccounts::createPasswordAccount(const QString& email, const PasswordCredential& credential)
{
    // The normalized address keys passwords and is the subject of the password identity;
    // passwordCredential normalizes the same way.
    const QString address = email.trimmed().toLower();
    // Drawn before BEGIN, so a random-source failure needs no rollback.
    std::optional<QString> uid = AccountStore::newUid();
    if (!uid)
        return randomSourceError();
    if (!m_pg.run("BEGIN"))
        return storage();
    // FOR UPDATE locks a row that exists; when there is none nothing is locked, and the passwords
    // primary key stops a concurrent insert below.
    const PgResult taken = m_pg.exec("SELECT 1 FROM passwords WHERE email=$1 FOR UPDATE", {PgParam::text(address)});
    if (!taken.ok()) {
        m_pg.run("ROLLBACK");
        return storage();
    }
    if (taken.rows() > 0) {
        m_pg.run("ROLLBACK");
        return authServiceError(AuthServiceErrorCode::emailAlreadyInUse,
                                QStringLiteral("The e-mail address is already in use by another account."));
    }
    // The three inserts commit together: the unverified account, the credential, and a 'password'
    // identity with the address as subject.
    const bool ok = m_pg.exec("INSERT INTO accounts(uid, email, email_verified) VALUES($1,$2,false)",
                              {PgParam::text(*uid), PgParam::text(address)})
                        .ok() &&
                    m_pg.exec("INSERT INTO passwords(email, uid, salt, iterations, hash) VALUES($1,$2,$3,$4,$5)",
                              {PgParam::text(address), PgParam::text(*uid), PgParam::bytes(credential.salt),
                               PgParam::integer(credential.iterations), PgParam::bytes(credential.hash)})
                        .ok() &&
                    m_pg.exec("INSERT INTO identities(provider, subject, uid) VALUES('password',$1,$2)",
                              {PgParam::text(address), PgParam::text(*uid)})
                        .ok() &&
                    m_pg.run("COMMIT");
    if (!ok) {
        m_pg.run("ROLLBACK");
        // A concurrent sign-up of the same address loses the race here.
        if (passwordCredential(address))
            return authServiceError(AuthServiceErrorCode::emailAlreadyInUse,
                                    QStringLiteral("The e-mail address is already in use by another account."));
        return storage();
    }
    return written(*uid);
}

std::optional<PasswordCredential> PgAccounts::passwordCredential(const QString& email)
{
    const PgResult r = m_pg.exec("SELECT uid, salt, iterations, hash FROM passwords WHERE email=$1",
                                 {PgParam::text(email.trimmed().toLower())});
    if (!r.ok() || r.rows() != 1)
        return std::nullopt;
    // Column order follows the SELECT; iterations is narrowed to int.
    return PasswordCredential{r.text(0, 0), r.bytes(0, 1), int(r.integer(0, 2)), r.bytes(0, 3)};
}

AuthResult<SessionTokens> PgAccounts::createSession(const QString& uid, qint64 accessSeconds, qint64 refreshSeconds)
{
    // Both tokens are drawn before any write, so a random failure stores nothing.
    std::optional<QString> access = newToken();
    std::optional<QString> refresh = newToken();
    if (!access || !refresh)
        return randomSourceError();
    const qint64 now = nowMicros();
    // Only hashes go into the row; the plain tokens live only in the returned SessionTokens.
    // Expiries are now plus seconds times 1,000,000, so accessSeconds 3600 gives now +
    // 3,600,000,000.
    SessionTokens t{*access, *refresh, now + accessSeconds * 1000000, keyOf(tokenHash(*refresh))};
    if (!m_pg.exec("INSERT INTO sessions(refresh_hash, uid, access_hash, access_expires, refresh_expires) VALUES($1,$2,$3,$4,$5)",
                   {PgParam::bytes(tokenHash(*refresh)), PgParam::text(uid), PgParam::bytes(tokenHash(*access)),
                    PgParam::integer(t.accessExpiresMicros), PgParam::integer(now + refreshSeconds * 1000000)})
             .ok())
        return storage();
    // Ended sessions go (by the index, a few at a time), and an account keeps its newest ones only.
    m_pg.exec("DELETE FROM sessions WHERE refresh_hash IN"
              " (SELECT refresh_hash FROM sessions WHERE refresh_expires < $1 ORDER BY refresh_expires LIMIT 100)",
              {PgParam::integer(now)});
    // Ordered by refresh expiry, so with equal refresh lifetimes the session just inserted sorts
    // first and stays. Both deletes' results are ignored; a failed cleanup never fails the
    // sign-in.
    m_pg.exec("DELETE FROM sessions WHERE refresh_hash IN"
              " (SELECT refresh_hash FROM sessions WHERE uid=$1 ORDER BY refresh_expires DESC OFFSET $2)",
              {PgParam::text(uid), PgParam::integer(kMaxSessionsPerAccount)});
    return t;
}

std::optional<SessionInfo> PgAccounts::sessionForAccess(const QString& accessToken)
{
    // The expiry is returned, not checked, so the caller decides whether the token is still live;
    // an access token replaced by refresh matches no row.
    const PgResult r = m_pg.exec("SELECT uid, access_expires, refresh_hash FROM sessions WHERE access_hash=$1",
                                 {PgParam::bytes(tokenHash(accessToken))});
    if (!r.ok() || r.rows() != 1)
        return std::nullopt;
    return SessionInfo{r.text(0, 0), r.integer(0, 1), keyOf(r.bytes(0, 2))};
}

AuthResult<SessionTokens> PgAccounts::refresh(const QString& refreshToken, qint64 accessSeconds)
{
    std::optional<QString> access = newToken();
    if (!access)
        return randomSourceError();
    const qint64 now = nowMicros();
    const qint64 expires = now + accessSeconds * 1000000;
    // One statement checks the refresh token is live and swaps in the new access hash, so the
    // previous access token stops resolving at once; refresh_expires is untouched, so refreshing
    // never lengthens the session.
    const PgResult r = m_pg.exec("UPDATE sessions SET access_hash=$2, access_expires=$3 WHERE refresh_hash=$1 AND refresh_expires > $4"
                                 " RETURNING uid",
                                 {PgParam::bytes(tokenHash(refreshToken)), PgParam::bytes(tokenHash(*access)),
                                  PgParam::integer(expires), PgParam::integer(now)});
    if (!r.ok())
        return storage();
    // No row: an unknown refresh token, or one past refresh_expires.
    if (r.rows() != 1)
        return authServiceError(AuthServiceErrorCode::invalidToken, QStringLiteral("The session has ended. Sign in again."));
    return SessionTokens{*access, refreshToken, expires, keyOf(tokenHash(refreshToken))};
}

QString PgAccounts::deleteSessionByAccess(const QString& accessToken)
{
    // Removing the row ends both tokens; a failed query and an unknown token both give an empty
    // key.
    const PgResult r = m_pg.exec("DELETE FROM sessions WHERE access_hash=$1 RETURNING refresh_hash", {PgParam::bytes(tokenHash(accessToken))});
    return r.ok() && r.rows() == 1 ? keyOf(r.bytes(0, 0)) : QString();
}

GuessCheck PgAccounts::reserveGuess(const QString& email, bool accountExists, const QString& uid, const QString& source)
{
    const qint64 now = nowMicros();
    // The row this try counts in: the per-source key of the account, or the source-only key when
    // no account has the address.
    const QString key = accountExists ? sourceKey(email, source) : unknownKey(source);
    const int free = accountExists ? kFreeSourceGuesses : kFreeUnknownGuesses;
    qint64 spacing = 0;
    // A source not seen signing in to this account within 180 days, while the account has at least
    // kAttackedAccountFailures wrong passwords with the last within 15 minutes, is spaced
    // kNewPlaceSeconds between tries. A failed lookup of either leaves spacing at 0.
    if (accountExists) {
        const PgResult known =
            m_pg.exec("SELECT 1 FROM sign_in_sources WHERE uid=$1 AND source=$2 AND last_at > $3",
                      {PgParam::text(uid), PgParam::text(source), PgParam::integer(now - kKnownSourceMicros)});
        const PgResult attacked =
            m_pg.exec("SELECT 1 FROM sign_in_failures WHERE key=$1 AND failures >= $2 AND last_at > $3",
                      {PgParam::text(accountKey(email)), PgParam::integer(kAttackedAccountFailures),
                       PgParam::integer(now - kAttackMicros)});
        if (known.ok() && known.rows() == 0 && attacked.ok() && attacked.rows() > 0) {
            spacing = kNewPlaceSeconds * 1000000;
            // A first try from a new place waits once; the mark counts no failure.
            const PgResult marked = m_pg.exec("INSERT INTO sign_in_failures(key, failures, last_at) VALUES($1, 0, $2)"
                                              " ON CONFLICT(key) DO NOTHING RETURNING key",
                                              {PgParam::text(key), PgParam::integer(now)});
            // The mark goes in only when the key has no row yet; with a row already there, the try
            // goes on to the counting statement with the spacing applied.
            if (marked.ok() && marked.rows() == 1)
                return GuessCheck{false, kNewPlaceSeconds, true};
        }
    }
    // Counted here, in one statement, only when no wait runs: tries sent at once meet the count
    // of those before them whichever server they reach.
    const PgResult r = m_pg.exec(
        "INSERT INTO sign_in_failures(key, failures, last_at) VALUES($1, 1, $2::int8) ON CONFLICT(key) DO UPDATE SET"
        " failures = CASE WHEN sign_in_failures.last_at < $2::int8 - $3::int8 THEN 1 ELSE sign_in_failures.failures + "
        "1 END,"
        " last_at = $2::int8"
        " WHERE sign_in_failures.last_at < $2::int8 - $3::int8 OR (sign_in_failures.last_at + $6::int8 <= $2::int8 AND"
        "  (sign_in_failures.failures < $4::int4 OR sign_in_failures.last_at +"
        "   LEAST($5::int8, power(2, LEAST(sign_in_failures.failures - $4::int4, 20)))::int8 * 1000000 <= $2::int8))"
        " RETURNING failures",
        {PgParam::text(key), PgParam::integer(now), PgParam::integer(kForgetMicros), PgParam::integer(free),
         PgParam::integer(kLongestWaitSeconds), PgParam::integer(spacing)});
    if (!r.ok())
        return GuessCheck{}; // the sign-in itself then meets the database's state
    // A returned row means this try was counted and may proceed.
    if (r.rows() == 1)
        return GuessCheck{};
    const PgResult row = m_pg.exec("SELECT failures, last_at FROM sign_in_failures WHERE key=$1", {PgParam::text(key)});
    // One second when the row cannot be read.
    qint64 wait = 1000000;
    if (row.ok() && row.rows() == 1) {
        const qint64 last = row.integer(0, 1);
        // The later of backoff end and spacing end, less now. In the example above, 2 s after a
        // try 1.5 s ago leaves 0.5 s, rounded up below to 1 s.
        wait = std::max(last + waitFor(row.integer(0, 0), free) * 1000000, last + spacing) - now;
    }
    // newPlace only when spacing alone holds the try: the count's backoff is zero, or the row
    // could not be read.
    const bool newPlace = spacing > 0 && (!row.ok() || row.rows() != 1 || waitFor(row.integer(0, 0), free) == 0);
    // Rounds microseconds up to whole seconds and never reports less than 1.
    return GuessCheck{false, std::max<qint64>(1, (wait + 999999) / 1000000), newPlace};
}

void PgAccounts::settleGuess(const QString& email, bool accountExists, const QString& source, bool right)
{
    if (!accountExists)
        return; // counted as it was reserved
    if (right) {
        // The account's count stays: a right password here says nothing of guesses elsewhere.
        m_pg.exec("DELETE FROM sign_in_failures WHERE key=$1", {PgParam::text(sourceKey(email, source))});
        return;
    }
    const qint64 now = nowMicros();
    // At most 100 rows older than a day go per wrong password, so the table is trimmed without one
    // large delete.
    m_pg.exec("DELETE FROM sign_in_failures WHERE key IN"
              " (SELECT key FROM sign_in_failures WHERE last_at < $1 ORDER BY last_at LIMIT 100)",
              {PgParam::integer(now - kForgetMicros)});
    // The account key counts wrong passwords from every source and restarts at 1 when the last is
    // over 15 minutes old, the window reserveGuess reads it in; the source key was already counted
    // by reserveGuess.
    m_pg.exec(
        "INSERT INTO sign_in_failures(key, failures, last_at) VALUES($1, 1, $2::int8) ON CONFLICT(key) DO UPDATE SET"
        " failures = CASE WHEN sign_in_failures.last_at < $2::int8 - $3::int8 THEN 1 ELSE sign_in_failures.failures + "
        "1 END,"
        " last_at = $2::int8",
        {PgParam::text(accountKey(email)), PgParam::integer(now), PgParam::integer(kAttackMicros)});
}

void PgAccounts::noteSignIn(const QString& uid, const QString& source)
{
    const qint64 now = nowMicros();
    // Refreshes last_at for the pair, then drops this account's sources unseen for 180 days, the
    // span reserveGuess treats as known.
    m_pg.exec(
        "INSERT INTO sign_in_sources(uid, source, last_at) VALUES($1, $2, $3) ON CONFLICT(uid, source) DO UPDATE SET"
        " last_at = excluded.last_at",
        {PgParam::text(uid), PgParam::text(source), PgParam::integer(now)});
    m_pg.exec("DELETE FROM sign_in_sources WHERE uid=$1 AND last_at < $2",
              {PgParam::text(uid), PgParam::integer(now - kKnownSourceMicros)});
}

std::optional<QString> PgAccounts::createVerification(const QString& uid, const QString& email, qint64 seconds,
                                                      const QString& kind)
{
    // nullopt when the random source or the insert fails; the plain token is returned and never
    // stored.
    std::optional<QString> token = newToken();
    if (!token)
        return std::nullopt;
    if (!m_pg.exec("INSERT INTO verifications(token_hash, uid, email, expires, kind) VALUES($1,$2,$3,$4,$5)",
                   {PgParam::bytes(tokenHash(*token)), PgParam::text(uid), PgParam::text(email),
                    PgParam::integer(nowMicros() + seconds * 1000000), PgParam::text(kind)})
             .ok())
        return std::nullopt;
    return token;
}

bool PgAccounts::recentVerification(const QString& uid, const QString& kind, qint64 withinSeconds, qint64 lifetimeSeconds)
{
    // Made less than `withinSeconds` ago: it expires later than a new one would less that.
    const PgResult r = m_pg.exec("SELECT 1 FROM verifications WHERE uid=$1 AND kind=$2 AND expires > $3 LIMIT 1",
                                 {PgParam::text(uid), PgParam::text(kind),
                                  PgParam::integer(nowMicros() + (lifetimeSeconds - withinSeconds) * 1000000)});
    // Example: lifetime 3600 s, within 60 s gives a threshold of now + 3540 s. A token made 30 s
    // ago expires at now + 3570 s and counts; one made 120 s ago expires at now + 3480 s and does
    // not. A failed query answers true.
    return !r.ok() || r.rows() > 0;
}

std::optional<qint64> PgAccounts::reserveMail(const QString& address, int perHour)
{
    constexpr qint64 kHour = 3600LL * 1000000;
    const qint64 now = nowMicros();
    const QString to = address.trimmed().toLower();
    // mails_sent has no key column, so old rows are picked by ctid, at most 100 per call.
    m_pg.exec("DELETE FROM mails_sent WHERE ctid IN (SELECT ctid FROM mails_sent WHERE sent_at < $1 ORDER BY sent_at "
              "LIMIT 100)",
              {PgParam::integer(now - kHour)});
    // Counted and recorded in one statement, so askers on several servers share the count.
    const PgResult r = m_pg.exec(
        "INSERT INTO mails_sent(address, sent_at) SELECT $1::text, $2::int8 WHERE"
        " (SELECT count(*) FROM mails_sent WHERE address=$1::text AND sent_at > $2::int8 - $3::int8) < $4::int8"
        " RETURNING sent_at",
        {PgParam::text(to), PgParam::integer(now), PgParam::integer(kHour), PgParam::integer(perHour)});
    if (!r.ok())
        return 60; // no mail while the count cannot be kept
    if (r.rows() == 1)
        return std::nullopt;
    // The perHour-th newest send in the hour is the one whose leaving frees a slot. Example,
    // perHour 3, sends 50, 40 and 10 minutes ago: OFFSET 2 picks the one 50 minutes ago, free in
    // 10 minutes, so 600 s. If it cannot be read, a full hour is assumed.
    const PgResult next =
        m_pg.exec("SELECT sent_at FROM mails_sent WHERE address=$1 AND sent_at > $2::int8 - $3::int8"
                  " ORDER BY sent_at DESC OFFSET $4::int8 - 1 LIMIT 1",
                  {PgParam::text(to), PgParam::integer(now), PgParam::integer(kHour), PgParam::integer(perHour)});
    const qint64 freed = next.ok() && next.rows() == 1 ? next.integer(0, 0) + kHour : now + kHour;
    return std::max<qint64>(1, (freed - now + 999999) / 1000000);
}

std::optional<Verification> PgAccounts::verify(const QString& token)
{
    // Deleting with RETURNING spends the token at most once, even with concurrent calls; an
    // expired or unknown token matches nothing.
    const PgResult r = m_pg.exec("DELETE FROM verifications WHERE token_hash=$1 AND expires > $2 RETURNING uid, email, kind",
                                 {PgParam::bytes(tokenHash(token)), PgParam::integer(nowMicros())});
    if (!r.ok() || r.rows() != 1)
        return std::nullopt;
    Verification v{r.text(0, 0), r.text(0, 1), r.text(0, 2)};
    if (v.kind != QLatin1String(kLoginVerification))
        return v;
    // Only while the account's address is still the one the token was made for; otherwise nullopt,
    // though the token is already spent.
    const PgResult u = m_pg.exec("UPDATE accounts SET email_verified=true WHERE uid=$1 AND email=$2 RETURNING uid",
                                 {PgParam::text(v.uid), PgParam::text(v.email)});
    if (!u.ok() || u.rows() != 1)
        return std::nullopt;
    return v;
}
