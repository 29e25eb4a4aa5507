#include "platform/auth/AccountStore.h"

#include "platform/auth/PrivateFile.h"
#include "platform/crypto/Crypto.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

AuthError storageError(const QString& what)
{
    return authServiceError(AuthServiceErrorCode::storageFailure, what);
}

// One prepared statement with bound texts/blobs; finalised on scope exit.
class Stmt {
public:
    // When preparation fails the handle stays null; `step` then returns SQLITE_ERROR, so callers
    // that check `step` also catch a bad prepare.
    Stmt(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            m_stmt = nullptr;
    }
    ~Stmt() { sqlite3_finalize(m_stmt); }
    explicit operator bool() const { return m_stmt != nullptr; }

    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because `utf8` is destroyed
    // when this returns.
    Stmt& bind(int i, const QString& text)
    {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(m_stmt, i, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bindBlob(int i, const QByteArray& blob)
    {
        sqlite3_bind_blob(m_stmt, i, blob.constData(), int(blob.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bindInt(int i, qint64 v)
    {
        sqlite3_bind_int64(m_stmt, i, v);
        return *this;
    }
    int step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    // `sqlite3_column_bytes` is read after `sqlite3_column_text`, so it gives the UTF-8 byte
    // length of that text. A NULL column gives a null pointer and so an empty QString.
    QString text(int col) const
    {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return p ? QString::fromUtf8(p, sqlite3_column_bytes(m_stmt, col)) : QString();
    }
    QByteArray blob(int col) const
    {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(m_stmt, col));
        return p ? QByteArray(p, sqlite3_column_bytes(m_stmt, col)) : QByteArray();
    }
    qint64 integer(int col) const { return sqlite3_column_int64(m_stmt, col); }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

bool exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A write transaction taken at once (BEGIN IMMEDIATE); rolled back on scope exit unless
// committed.
class WriteTransaction {
public:
    // BEGIN IMMEDIATE takes the write lock at the start rather than at the first write. A second
    // connection therefore waits (up to the busy timeout) instead of reading the same state and
    // inserting alongside. `m_open` is false when BEGIN failed.
    explicit WriteTransaction(sqlite3* db) : m_db(db), m_open(exec(db, "BEGIN IMMEDIATE")) {}
    ~WriteTransaction()
    {
        if (m_open)
            exec(m_db, "ROLLBACK");
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    bool begun() const { return m_open; }
    // On a failed COMMIT `m_open` stays true, so the destructor still issues ROLLBACK.
    bool commit()
    {
        if (!exec(m_db, "COMMIT"))
            return false;
        m_open = false;
        return true;
    }

private:
    sqlite3* m_db;
    bool m_open;
};

// The IF NOT EXISTS clauses make this a no-op on an existing file, so it runs on every open. The
// REFERENCES clauses are only enforced because `open` turns foreign_keys on for the connection.
const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  uid TEXT PRIMARY KEY,
  email TEXT NOT NULL DEFAULT '',
  display_name TEXT NOT NULL DEFAULT '',
  photo_url TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS identities (
  provider TEXT NOT NULL,
  subject TEXT NOT NULL,
  uid TEXT NOT NULL REFERENCES accounts(uid),
  PRIMARY KEY (provider, subject)
);
CREATE TABLE IF NOT EXISTS passwords (
  uid TEXT PRIMARY KEY REFERENCES accounts(uid),
  salt BLOB NOT NULL,
  iterations INTEGER NOT NULL,
  hash BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  uid TEXT NOT NULL REFERENCES accounts(uid),
  secret_hash BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
)sql";

const QString kPasswordProvider = QStringLiteral("password");

// The columns default to '' and never hold NULL, so an empty text stands for an absent value.
std::optional<QString> textOrNone(const QString& s)
{
    return s.isEmpty() ? std::nullopt : std::optional<QString>(s);
}

} // namespace

AccountStore::AccountStore(sqlite3* db) : m_db(db) {}

AccountStore::~AccountStore()
{
    sqlite3_close(m_db);
}

AuthResult<std::shared_ptr<AccountStore>> AccountStore::open(const QString& path)
{
    // Any error return after `sqlite3_open_v2` closes the handle first. SQLite hands back a handle
    // even when opening fails, and closing a null one is harmless.
    if (!privatefile::ensureDir(QFileInfo(path).absolutePath()))
        return storageError(QStringLiteral("The accounts folder cannot be created."));
    // Create the file 0600 before SQLite opens it, so it is never readable by others.
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return storageError(QStringLiteral("The accounts file cannot be opened."));
    ::close(fd);

    sqlite3* db = nullptr;
    if (sqlite3_open_v2(native.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return storageError(QStringLiteral("The accounts file cannot be opened."));
    }
    sqlite3_busy_timeout(db, 5000);
    exec(db, "PRAGMA journal_mode=WAL;");
    exec(db, "PRAGMA foreign_keys=ON;");
    if (!exec(db, kSchema)) {
        sqlite3_close(db);
        return storageError(QStringLiteral("The accounts file is damaged."));
    }
    return std::shared_ptr<AccountStore>(new AccountStore(db));
}

// Draws `kUidLength` (28) characters from a 62-character alphabet. It gives no value when
// `crypto::randomString` gives none, and callers turn that into `randomSourceError`.
std::optional<QString> AccountStore::newUid()
{
    return crypto::randomString(kUidLength, u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
}

std::optional<User> AccountStore::userLocked(const QString& uid)
{
    Stmt s(m_db, "SELECT email, display_name, photo_url FROM accounts WHERE uid = ?1");
    if (!s)
        return std::nullopt;
    s.bind(1, uid);
    if (s.step() != SQLITE_ROW)
        return std::nullopt;
    User u;
    u.uid = uid;
    u.email = textOrNone(s.text(0));
    u.displayName = textOrNone(s.text(1));
    const QString photo = s.text(2);
    // A stored photo text that QUrl reports invalid leaves `photoURL` unset instead of failing the
    // lookup.
    if (!photo.isEmpty()) {
        const QUrl url(photo);
        if (url.isValid())
            u.photoURL = url;
    }
    return u;
}

std::optional<User> AccountStore::user(const QString& uid)
{
    QMutexLocker lock(&m_mutex);
    return userLocked(uid);
}

AuthResult<User> AccountStore::setDisplayName(const QString& uid, const QString& name)
{
    QMutexLocker lock(&m_mutex);
    Stmt s(m_db, "UPDATE accounts SET display_name = ?2 WHERE uid = ?1");
    s.bind(1, uid).bind(2, name);
    // An unknown uid changes no rows but still returns SQLITE_DONE, so that case surfaces through
    // the `userLocked` lookup below as "cannot be found".
    if (s.step() != SQLITE_DONE)
        return storageError(QStringLiteral("The account cannot be saved."));
    if (auto u = userLocked(uid))
        return *u;
    return storageError(QStringLiteral("The account cannot be found."));
}

// Has no lock or transaction of its own; both callers hold `m_mutex` and an open WriteTransaction,
// which rolls back the account row if the identity insert fails.
AuthResult<User> AccountStore::createAccountLocked(const QString& provider, const QString& subject,
                                                   const IdentityProfile& profile)
{
    // Collisions of 28 random base62 characters are not expected; still, never reuse an id.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto uid = newUid();
        if (!uid)
            return randomSourceError();
        Stmt a(m_db, "INSERT INTO accounts (uid, email, display_name, photo_url, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
        a.bind(1, *uid).bind(2, profile.email).bind(3, profile.displayName).bind(4, profile.photoURL)
            .bindInt(5, QDateTime::currentSecsSinceEpoch());
        const int rc = a.step();
        // Without extended result codes, a uid already in `accounts` yields plain
        // SQLITE_CONSTRAINT. Only that result retries with a fresh uid. After four collisions the
        // loop ends in a storage error.
        if (rc == SQLITE_CONSTRAINT)
            continue;
        if (rc != SQLITE_DONE)
            return storageError(QStringLiteral("The account cannot be saved."));
        Stmt i(m_db, "INSERT INTO identities (provider, subject, uid) VALUES (?1, ?2, ?3)");
        i.bind(1, provider).bind(2, subject).bind(3, *uid);
        // An identity (provider, subject) that already exists violates the primary key and ends
        // here as a storage error.
        if (i.step() != SQLITE_DONE)
            return storageError(QStringLiteral("The account cannot be saved."));
        if (auto u = userLocked(*uid))
            return *u;
        return storageError(QStringLiteral("The account cannot be saved."));
    }
    return storageError(QStringLiteral("The account cannot be saved."));
}

AuthResult<User> AccountStore::accountForIdentity(const QString& provider, const QString& subject,
                                                  const IdentityProfile& profile)
{
    QMutexLocker lock(&m_mutex);
    // One transaction, so two processes seeing a new identity at once make one account.
    WriteTransaction tx(m_db);
    if (!tx.begun())
        return storageError(QStringLiteral("The accounts file is busy."));
    QString uid;
    {
        Stmt s(m_db, "SELECT uid FROM identities WHERE provider = ?1 AND subject = ?2");
        s.bind(1, provider).bind(2, subject);
        if (s.step() == SQLITE_ROW)
            uid = s.text(0);
    }
    if (uid.isEmpty()) {
        auto created = createAccountLocked(provider, subject, profile);
        // The commit is attempted only on success. On failure `tx` rolls back in its destructor
        // and the error is returned unchanged.
        if (created && !tx.commit())
            return storageError(QStringLiteral("The account cannot be saved."));
        return created;
    }
    Stmt fill(m_db, "UPDATE accounts SET "
                    "email = CASE WHEN email = '' THEN ?2 ELSE email END, "
                    "display_name = CASE WHEN display_name = '' THEN ?3 ELSE display_name END, "
                    "photo_url = CASE WHEN photo_url = '' THEN ?4 ELSE photo_url END "
                    "WHERE uid = ?1");
    fill.bind(1, uid).bind(2, profile.email).bind(3, profile.displayName).bind(4, profile.photoURL);
    if (fill.step() != SQLITE_DONE)
        return storageError(QStringLiteral("The account cannot be saved."));
    auto u = userLocked(uid);
    if (!u)
        return storageError(QStringLiteral("The accounts file is damaged."));
    if (!tx.commit())
        return storageError(QStringLiteral("The account cannot be saved."));
    return *u;
}

AuthResult<User> AccountStore::createPasswordAccount(const QString& email, const PasswordRecord& credential)
{
    QMutexLocker lock(&m_mutex);
    WriteTransaction tx(m_db);
    if (!tx.begun())
        return storageError(QStringLiteral("The accounts file is busy."));
    const QString key = email.toLower();
    {
        Stmt s(m_db, "SELECT 1 FROM identities WHERE provider = ?1 AND subject = ?2");
        s.bind(1, kPasswordProvider).bind(2, key);
        if (s.step() == SQLITE_ROW)
            return authServiceError(AuthServiceErrorCode::emailAlreadyInUse,
                                    QStringLiteral("The e-mail address is already in use by another account."));
    }
    auto created = createAccountLocked(kPasswordProvider, key, IdentityProfile{email, QString(), QString()});
    if (!created)
        return created;
    Stmt p(m_db, "INSERT INTO passwords (uid, salt, iterations, hash) VALUES (?1, ?2, ?3, ?4)");
    p.bind(1, created->uid).bindBlob(2, credential.salt).bindInt(3, credential.iterations).bindBlob(4, credential.hash);
    // If the password insert or the commit fails, `tx` rolls back the account and identity made
    // just above.
    if (p.step() != SQLITE_DONE || !tx.commit())
        return storageError(QStringLiteral("The account cannot be saved."));
    return created;
}

std::optional<PasswordRecord> AccountStore::passwordRecord(const QString& email)
{
    QMutexLocker lock(&m_mutex);
    Stmt s(m_db, "SELECT p.uid, p.salt, p.iterations, p.hash FROM identities i JOIN passwords p ON p.uid = i.uid "
                 "WHERE i.provider = ?1 AND i.subject = ?2");
    s.bind(1, kPasswordProvider).bind(2, email.toLower());
    if (s.step() != SQLITE_ROW)
        return std::nullopt;
    PasswordRecord r{s.text(0), s.blob(1), int(s.integer(2)), s.blob(3)};
    // A row with a non-positive iteration count or an empty salt or hash is reported the same as
    // no password at all.
    if (r.iterations <= 0 || r.salt.isEmpty() || r.hash.isEmpty())
        return std::nullopt;
    return r;
}

AuthStatus AccountStore::createSession(const QString& sessionId, const QString& uid, const QByteArray& secretHash)
{
    QMutexLocker lock(&m_mutex);
    // A duplicate session id breaks the primary key, and an unknown uid breaks the foreign key;
    // both end as a storage error.
    Stmt s(m_db, "INSERT INTO sessions (id, uid, secret_hash, created_at) VALUES (?1, ?2, ?3, ?4)");
    s.bind(1, sessionId).bind(2, uid).bindBlob(3, secretHash).bindInt(4, QDateTime::currentSecsSinceEpoch());
    if (s.step() != SQLITE_DONE)
        return storageError(QStringLiteral("The session cannot be saved."));
    return std::nullopt;
}

std::optional<QString> AccountStore::sessionUser(const QString& sessionId, const QByteArray& secretHash)
{
    QMutexLocker lock(&m_mutex);
    Stmt s(m_db, "SELECT uid, secret_hash FROM sessions WHERE id = ?1");
    s.bind(1, sessionId);
    if (s.step() != SQLITE_ROW)
        return std::nullopt;
    const QString uid = s.text(0);
    // An unknown id and a hash mismatch both give no value, so callers cannot tell the two apart.
    if (!crypto::constantTimeEquals(s.blob(1), secretHash))
        return std::nullopt;
    return uid;
}

AuthStatus AccountStore::deleteSession(const QString& sessionId)
{
    QMutexLocker lock(&m_mutex);
    // Deleting an unknown id also returns SQLITE_DONE, so it reports success.
    Stmt s(m_db, "DELETE FROM sessions WHERE id = ?1");
    s.bind(1, sessionId);
    if (s.step() != SQLITE_DONE)
        return storageError(QStringLiteral("The session cannot be ended."));
    return std::nullopt;
}
