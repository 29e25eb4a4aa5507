/*
 * Tests SessionStore, which writes a session record into a directory and keeps the secret either
 * in a SecretStore or in a private file beside the record. FakeKeychain keeps entries in a map and
 * can be made to refuse writes, which sends the store down the file path. The record's
 * "secret_store" field shows which path a save took. A load needs the secret from the place the
 * record names, so a lost keychain entry, or a record naming a keychain that the store lacks,
 * gives no session.
 */
#include "platform/auth/SessionStore.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

// Stands in for the Secret Service.
class FakeKeychain : public SecretStore {
public:
    QString kind() const override { return "keychain"; }
    // A coroutine because save awaits it; with failWrites set it stores nothing and returns false,
    // which is the case that pushes the store to a file.
    QCoro::Task<bool> write(QString key, QByteArray secret) override
    {
        if (failWrites)
            co_return false;
        entries.insert(key, secret);
        co_return true;
    }
    std::optional<QByteArray> read(const QString& key) override
    {
        if (!entries.contains(key))
            return std::nullopt;
        return entries.value(key);
    }
    void remove(const QString& key) override { entries.remove(key); }

    QMap<QString, QByteArray> entries;
    bool failWrites = false;
};

// save is a coroutine; waitFor runs it to completion so each test can check its result in line.
bool saveNow(SessionStore& store, const StoredSession& s)
{
    return QCoro::waitFor(store.save(s));
}

// A missing or unreadable record gives an empty object, so a lookup of "secret_store" then yields
// an empty string and the check fails without crashing.
QJsonObject record(const SessionStore& store)
{
    QFile f(store.recordPath());
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

QStringList secretFiles(const QString& dir)
{
    return QDir(dir).entryList({"*.secret"}, QDir::Files);
}

// Keeps only the permission bits (0600 is read and write for the owner alone); a failed stat gives
// -1, so a missing file never matches.
int modeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// The 32-byte secret is what load must hand back unchanged from either store.
const StoredSession kSession{"c2Vzc2lvbi1pZA", "uid-1", QByteArray(32, '\x07')};

} // namespace

TEST(SessionStore, SecretGoesToTheKeychainWhenItTakesIt)
{
    QTemporaryDir dir;
    auto keychain = std::make_shared<FakeKeychain>();
    SessionStore store(dir.path(), keychain);
    ASSERT_TRUE(saveNow(store, kSession));
    EXPECT_EQ(record(store).value("secret_store").toString(), "keychain");
    EXPECT_TRUE(secretFiles(dir.path()).isEmpty());

    auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->id, kSession.id);
    EXPECT_EQ(loaded->uid, kSession.uid);
    EXPECT_EQ(loaded->secret, kSession.secret);

    // A keychain that lost the entry means no session.
    keychain->entries.clear();
    // The record still exists, but without its keychain entry load reports nothing rather than a
    // session with no secret.
    EXPECT_FALSE(store.load().has_value());
    ASSERT_TRUE(saveNow(store, kSession));
    EXPECT_TRUE(store.clear());
    EXPECT_TRUE(keychain->entries.isEmpty());
    EXPECT_FALSE(store.load().has_value());
}

TEST(SessionStore, FallsBackToAPrivateFile)
{
    QTemporaryDir dir;
    auto keychain = std::make_shared<FakeKeychain>();
    keychain->failWrites = true;
    SessionStore store(dir.path(), keychain);
    ASSERT_TRUE(saveNow(store, kSession));
    EXPECT_EQ(record(store).value("secret_store").toString(), "file");
    const QStringList files = secretFiles(dir.path());
    ASSERT_EQ(files.size(), 1);
    // The secret file's name comes from the directory listing, because the test does not know how
    // the store names it.
    const QString path = dir.path() + "/" + files.first();
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(modeOf(store.recordPath()), 0600);
    EXPECT_EQ(store.load()->secret, kSession.secret);
    EXPECT_TRUE(store.clear());
    EXPECT_TRUE(secretFiles(dir.path()).isEmpty());

    // No keychain at all: the file again.
    SessionStore plain(dir.path(), nullptr);
    ASSERT_TRUE(saveNow(plain, kSession));
    EXPECT_EQ(record(plain).value("secret_store").toString(), "file");
    // A record naming the keychain, read without one, is no session.
    SessionStore withKeychain(dir.path(), std::make_shared<FakeKeychain>());
    ASSERT_TRUE(saveNow(withKeychain, kSession));
    EXPECT_FALSE(plain.load().has_value());
}
