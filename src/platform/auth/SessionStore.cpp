/*
 * Keeps a signed-in session in two parts. A small JSON record in session.json holds the version,
 * session id, uid and the store that holds the secret. The secret itself is stored under
 * "session-<id>", in the keychain when one is given and the write works, otherwise in a base64url
 * file. save writes the secret before the record, load follows the record to the store it names,
 * and clear removes the record before its secret.
 */
#include "platform/auth/SessionStore.h"

#include "platform/auth/PrivateFile.h"
#include "platform/crypto/Crypto.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include <chrono>

namespace {

constexpr int kKeychainTimeoutMs = 5000;

// Runs a keychain job to its end (or the time-out); true when it finished without error.
bool runJob(QKeychain::Job& job)
{
    // The job lives on the caller's stack, so it must not delete itself, and the library's
    // plaintext fallback stays off.
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(kKeychainTimeoutMs, &loop, &QEventLoop::quit);
    job.start();
    // A job that finished during start needs no loop. Otherwise the nested loop runs until the job
    // finishes or the 5 s timer quits it, ignoring user input meanwhile.
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return finished && job.error() == QKeychain::NoError;
}

bool validKey(const QString& key)
{
    // One to 64 letters, digits, '_' or '-', so a key can never carry '/' or '.' into a file path.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return re.match(key).hasMatch();
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service) : m_service(std::move(service)) {}

bool KeychainSecretStore::serviceRunning()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    // Asks the session bus whether the Secret Service name is registered; with no bus, there is no
    // service.
    return bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
}

QCoro::Task<bool> KeychainSecretStore::write(QString key, QByteArray secret)
{
    auto* job = new QKeychain::WritePasswordJob(m_service);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(key);
    job->setBinaryData(secret);
    // The outcome is read inside the signal; the job deletes itself afterwards.
    auto outcome = std::make_shared<std::optional<bool>>();
    // Connected before the awaiter below, so it runs first and the outcome is set by the time the
    // coroutine resumes.
    QObject::connect(job, &QKeychain::Job::finished, job, [outcome](QKeychain::Job* j) {
        *outcome = j->error() == QKeychain::NoError;
    });
    // Set up before start so the finish cannot be missed; on the 5 s timeout the outcome stays
    // empty and write returns false.
    auto finished = qCoro(job, &QKeychain::Job::finished, std::chrono::milliseconds(kKeychainTimeoutMs));
    job->start();
    co_await std::move(finished);
    co_return outcome->value_or(false);
}

std::optional<QByteArray> KeychainSecretStore::read(const QString& key)
{
    QKeychain::ReadPasswordJob job(m_service);
    job.setKey(key);
    if (!runJob(job))
        return std::nullopt;
    return job.binaryData();
}

void KeychainSecretStore::remove(const QString& key)
{
    auto* job = new QKeychain::DeletePasswordJob(m_service);
    job->setAutoDelete(true);
    job->setKey(key);
    // The delete is started and its outcome is never observed.
    job->start();
}

FileSecretStore::FileSecretStore(QString dir) : m_dir(std::move(dir)) {}

QString FileSecretStore::pathFor(const QString& key) const
{
    return m_dir + QLatin1Char('/') + key + QStringLiteral(".secret");
}

bool FileSecretStore::writeNow(const QString& key, const QByteArray& secret)
{
    // Stored as base64url text; read trims and decodes it and refuses files over 4096 bytes.
    return validKey(key) && privatefile::write(pathFor(key), crypto::base64UrlEncode(secret));
}

QCoro::Task<bool> FileSecretStore::write(QString key, QByteArray secret)
{
    co_return writeNow(key, secret);
}

std::optional<QByteArray> FileSecretStore::read(const QString& key)
{
    if (!validKey(key))
        return std::nullopt;
    auto text = privatefile::read(pathFor(key), 4096);
    if (!text)
        return std::nullopt;
    return crypto::base64UrlDecode(text->trimmed());
}

void FileSecretStore::remove(const QString& key)
{
    if (validKey(key))
        privatefile::remove(pathFor(key));
}

SessionStore::SessionStore(QString dir, std::shared_ptr<SecretStore> keychain)
    : m_dir(std::move(dir))
    , m_keychain(std::move(keychain))
    , m_file(m_dir)
{
}

QString SessionStore::recordPath() const
{
    return m_dir + QStringLiteral("/session.json");
}

SecretStore* SessionStore::storeOfKind(const QString& kind)
{
    // Maps the kind saved in a record to a store; without a keychain, or for an unknown kind, the
    // record's secret cannot be found.
    if (kind == m_file.kind())
        return &m_file;
    if (m_keychain && kind == m_keychain->kind())
        return m_keychain.get();
    return nullptr;
}

std::optional<StoredSession> SessionStore::load()
{
    auto bytes = privatefile::read(recordPath(), 64 * 1024);
    if (!bytes)
        return std::nullopt;
    QJsonParseError err{};
    const auto doc = QJsonDocument::fromJson(*bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    // Records of any other version are ignored.
    if (o.value(QLatin1String("version")).toInt() != 1)
        return std::nullopt;
    StoredSession s;
    s.id = o.value(QLatin1String("session_id")).toString();
    s.uid = o.value(QLatin1String("uid")).toString();
    if (!validKey(s.id) || s.uid.isEmpty())
        return std::nullopt;
    SecretStore* store = storeOfKind(o.value(QLatin1String("secret_store")).toString());
    if (!store)
        return std::nullopt;
    auto secret = store->read(QStringLiteral("session-") + s.id);
    // A secret shorter than 16 bytes counts as no session.
    if (!secret || secret->size() < 16)
        return std::nullopt;
    s.secret = *secret;
    return s;
}

QCoro::Task<bool> SessionStore::save(StoredSession session)
{
    if (!validKey(session.id))
        co_return false;
    const QString key = QStringLiteral("session-") + session.id;
    SecretStore* store = nullptr;
    // Keep the store alive across the wait, whatever happens to this object's owner.
    std::shared_ptr<SecretStore> keychain = m_keychain;
    bool inKeychain = false;
    // The keychain is tried first; if it fails or is absent, the file store takes the secret.
    if (keychain) {
        auto writing = keychain->write(key, session.secret);
        inKeychain = co_await std::move(writing);
    }
    if (inKeychain)
        store = keychain.get();
    else if (m_file.writeNow(key, session.secret))
        store = &m_file;
    if (!store)
        co_return false;
    const QJsonObject record{{"version", 1},
                             {"session_id", session.id},
                             {"uid", session.uid},
                             {"secret_store", store->kind()}};
    // The record is written last so it never names a secret that was not stored; if the write
    // fails, the new secret is removed again.
    if (!privatefile::write(recordPath(), QJsonDocument(record).toJson(QJsonDocument::Indented))) {
        store->remove(key);
        co_return false;
    }
    co_return true;
}

bool SessionStore::clear()
{
    // The record names the secret; read it before it goes.
    auto bytes = privatefile::read(recordPath(), 64 * 1024);
    // The record goes first: if removing it fails, both parts stay and clear returns false, and a
    // record that never existed counts as removed.
    if (!privatefile::remove(recordPath()))
        return false;
    // A record that could not be read or parsed leaves its secret in place, and clear still
    // returns true.
    if (bytes) {
        const QJsonObject o = QJsonDocument::fromJson(*bytes).object();
        const QString id = o.value(QLatin1String("session_id")).toString();
        if (validKey(id)) {
            if (SecretStore* store = storeOfKind(o.value(QLatin1String("secret_store")).toString()))
                store->remove(QStringLiteral("session-") + id);
        }
    }
    return true;
}
