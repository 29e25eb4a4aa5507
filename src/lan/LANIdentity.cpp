/*
 * Builds this profile's local-network identities and publishes them in the cloud. Key material is
 * read from, or made in, a private file per account, holding the private key PEM followed by the
 * certificate PEM. use() turns that material into the TLS configuration and the raw key hash.
 * startPublishing writes the hash under this profile's slot in the account's document and retries
 * with a growing delay. m_generation ties each pending read, write and timer to the start that
 * began it, so stopPublishing or a restart silences them. withdraw removes the slot again, and
 * publishedKeyState checks a peer's keys against the cloud and the kept friends.
 */
#include "lan/LANIdentity.h"

#include "lan/LANCloudAnswer.h"
#include "lan/LANKeptFriends.h"

#include "platform/auth/PrivateFile.h"
#include "platform/crypto/Certificate.h"
#include "platform/crypto/Crypto.h"
#include "platform/crypto/Key.h"
#include "platform/log/Log.h"
#include "platform/net/TcpConnection.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QStandardPaths>
#include <QSysInfo>

namespace {

const QString kLog = QStringLiteral("LANIdentity: ");
constexpr int kCertificateDays = 3650;
// A certificate this close to its end is made anew.
constexpr int kRenewDays = 30;

bool isKeyHashText(const QString& s)
{
    // Only 64 lowercase hexadecimal digits, the form hashText writes, count as a key hash.
    if (s.size() != 64)
        return false;
    for (QChar c : s) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

// The two PEM blocks of an identity file.
std::optional<LANIdentity::Material> parse(const QByteArray& bytes)
{
    const QByteArray certBegin("-----BEGIN CERTIFICATE-----");
    const qsizetype at = bytes.indexOf(certBegin);
    // The private key must come first: at is 0 when the file starts with the certificate and -1
    // when the file has none, and both cases are refused.
    if (at <= 0)
        return std::nullopt;
    // Everything before the certificate is taken as the key and everything from it on as the
    // certificate, the order loadOrCreate writes them in.
    LANIdentity::Material m{bytes.mid(at), bytes.left(at)};
    const auto key = crypto::Key::fromPrivatePem(m.privateKeyPem);
    if (!key || key->type() != crypto::KeyType::EcP256 || !crypto::certificateMatchesKey(m.certificatePem, *key))
        return std::nullopt;
    const QSslCertificate cert(m.certificatePem, QSsl::Pem);
    // A certificate ending within kRenewDays counts as unusable, so loadOrCreate replaces it with
    // a fresh one valid for kCertificateDays.
    if (cert.isNull() || cert.expiryDate() < QDateTime::currentDateTimeUtc().addDays(kRenewDays))
        return std::nullopt;
    return m;
}

} // namespace

std::optional<LANIdentity::Material> LANIdentity::generate()
{
    const auto key = crypto::Key::generate(crypto::KeyType::EcP256);
    if (!key)
        return std::nullopt;
    const auto cert = crypto::selfSignedCertificatePem(*key, QStringLiteral("brelvo"), kCertificateDays);
    if (!cert)
        return std::nullopt;
    return Material{*cert, key->privatePem()};
}

std::optional<LANIdentity::Material> LANIdentity::loadOrCreate(const QString& path)
{
    if (const auto bytes = privatefile::read(path)) {
        if (auto m = parse(*bytes))
            return m;
        logLine(kLog + QStringLiteral("Stored identity is unusable, making a new one"));
    }
    auto m = generate();
    if (!m)
        return std::nullopt;
    // Kept only when it can be stored: an identity that changes every run could never stay
    // published for long.
    if (!privatefile::ensureDir(QFileInfo(path).absolutePath())
        || !privatefile::write(path, m->privateKeyPem + m->certificatePem)) {
        // The new identity is still returned and used for this run.
        logLine(kLog + QStringLiteral("Could not store identity at ") + path);
    }
    return m;
}

QString LANIdentity::slotFor(const QString& profileDir)
{
    const QByteArray seed = QSysInfo::machineUniqueId() + '\n' + QDir(profileDir).absolutePath().toUtf8();
    // Gives 'p' followed by 32 hex digits, the first 16 bytes of the hash of the machine id and
    // the profile's absolute folder.
    return QLatin1Char('p') + QString::fromLatin1(crypto::sha256(seed).left(16).toHex());
}

QString LANIdentity::hashText(const QByteArray& sha256)
{
    return QString::fromLatin1(sha256.toHex());
}

LANIdentity::LANIdentity(CloudStore* store, std::optional<Material> material, QString slot, QObject* parent)
    : LANIdentity(store, std::move(material), std::move(slot), Options(), parent)
{
}

LANIdentity::LANIdentity(CloudStore* store, std::optional<Material> material, QString slot, Options options,
                         QObject* parent)
    : QObject(parent), m_store(store), m_slot(std::move(slot)), m_options(options)
{
    m_retryTimer.setSingleShot(true);
    use(material);
}

LANIdentity::LANIdentity(CloudStore* store, KeySource keys, QString slot, Options options, QObject* parent)
    : QObject(parent), m_store(store), m_keys(std::move(keys)), m_slot(std::move(slot)), m_options(options)
{
    m_retryTimer.setSingleShot(true);
}

void LANIdentity::use(const std::optional<Material>& material)
{
    // Cleared first, so any failure below leaves the identity invalid rather than holding the
    // previous account's key.
    m_tls = QSslConfiguration();
    m_keyHash.clear();
    if (!material)
        return;
    const auto hash = crypto::certificateKeySha256(material->certificatePem);
    if (!hash)
        return;
    QSslConfiguration tls = TcpConnection::tlsConfiguration(material->certificatePem, material->privateKeyPem);
    if (tls.localCertificate().isNull() || tls.privateKey().isNull())
        return;
    m_tls = tls;
    m_keyHash = *hash;
}

QString LANIdentity::fileNameFor(const QString& userId)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]{1,128}$"));
    // Ids of 1 to 128 letters, digits, '_' or '-' are kept as they are; any other id, an empty one
    // included, becomes 'h' followed by 64 hex digits of its hash.
    return plain.match(userId).hasMatch()
        ? userId
        : QStringLiteral("h") + QString::fromLatin1(crypto::sha256(userId.toUtf8()).toHex());
}

QString LANIdentity::keyPathFor(const QString& profileDir, const QString& userId)
{
    return profileDir + QStringLiteral("/lan_keys/") + fileNameFor(userId) + QStringLiteral(".pem");
}

LANIdentity* LANIdentity::forProfile(CloudStore* store, QObject* parent)
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/brelvo");
    return new LANIdentity(
        store, [dir](const QString& userId) { return loadOrCreate(keyPathFor(dir, userId)); }, slotFor(dir),
        Options(), parent);
}

LANIdentity* LANIdentity::shared()
{
    static LANIdentity* instance = forProfile(CloudStore::shared());
    return instance;
}

void LANIdentity::startPublishing(const QString& userId)
{
    if (userId.isEmpty() || !m_store)
        return;
    // Nothing restarts while a retry is pending or once the key is stored for this user. A call
    // during an in-flight publication does restart, and the generation bump in stopPublishing
    // makes the earlier coroutine drop its result.
    if (m_publishingFor == userId && (m_retryTimer.isActive() || m_publishedFor == userId))
        return;
    stopPublishing();
    // With a KeySource the key is loaded again only when the user changes. A user without material
    // leaves the identity invalid, so nothing is published.
    if (m_keys && m_keyUser != userId) {
        // Each account speaks under its own key, never under another's.
        use(m_keys(userId));
        m_keyUser = userId;
    }
    if (!isValid())
        return;
    m_publishingFor = userId;
    m_failures = 0;
    publish(userId, m_generation);
}

void LANIdentity::stopPublishing()
{
    // Every coroutine and timer lambda compares its generation with m_generation after waiting, so
    // bumping it here ends all work begun earlier.
    ++m_generation;
    m_retryTimer.stop();
    m_retryTimer.disconnect(this);
    m_publishingFor.clear();
    m_publishedFor.clear();
}

void LANIdentity::retry(const QString& userId, quint64 generation)
{
    ++m_failures;
    // With the defaults 2000 and 60000, failures 1 to 5 wait 2000, 4000, 8000, 16000 and 32000 ms,
    // and every later failure waits 60000. The shift stops at 16 so the shifted value stays
    // bounded.
    const int shift = qMin(m_failures - 1, 16);
    const int delay = int(qMin<qint64>(m_options.maxRetryMs, qint64(m_options.firstRetryMs) << shift));
    logLine(kLog + QStringLiteral("Retrying key publication in ") + QString::number(delay) + QStringLiteral(" ms"));
    // Drops the previous lambda, so one timeout runs a single publication.
    m_retryTimer.disconnect(this);
    connect(&m_retryTimer, &QTimer::timeout, this, [this, userId, generation] {
        if (generation == m_generation)
            publish(userId, generation);
    });
    m_retryTimer.start(delay);
}

QCoro::Task<void> LANIdentity::publish(QString userId, quint64 generation)
{
    QPointer<LANIdentity> self(this);
    const CloudDocumentRef ref = CloudStore::document(userscollection::path(userId));
    QCoro::Task<CloudResult<CloudDocumentSnapshot>> reading = m_store->getDocument(ref);
    const CloudResult<CloudDocumentSnapshot> doc = co_await reading;
    // The object may have been deleted, or publishing stopped or restarted, while the read was
    // pending; in that case nothing is touched.
    if (!self || generation != m_generation)
        co_return;
    if (!doc.ok()) {
        logLine(kLog + QStringLiteral("Error publishing key - ") + doc.error().toString());
        retry(userId, generation);
        co_return;
    }
    // This slot's entry is replaced; entries in no form a peer could check go too.
    CloudMap keys;
    if (doc->exists()) {
        const CloudMap old = doc->optionalField<CloudMap>(keysField).value_or(CloudMap{});
        for (auto it = old.cbegin(); it != old.cend(); ++it) {
            // Other slots survive only in a form a peer can check; this slot is skipped here and
            // written fresh below.
            if (it.key() != m_slot && it.value().isText() && isKeyHashText(it.value().toText()))
                keys.insert(it.key(), it.value());
        }
    }
    keys.insert(m_slot, CloudValue(hashText(m_keyHash)));
    // Kept before the write is sent; withdraw builds its single write from this map.
    m_publishedKeys.insert(userId, keys);
    CloudMap data;
    data.insert(keysField, CloudValue(keys));
    QCoro::Task<CloudResult<void>> writing =
        doc->exists() ? m_store->updateData(ref, data) : m_store->setData(ref, data, true);
    const CloudResult<void> written = co_await writing;
    if (!self || generation != m_generation)
        co_return;
    if (!written.ok()) {
        logLine(kLog + QStringLiteral("Error publishing key - ") + written.error().toString());
        retry(userId, generation);
        co_return;
    }
    // Success resets the backoff, so a later failure starts again at firstRetryMs.
    m_failures = 0;
    m_publishedFor = userId;
    logLine(kLog + QStringLiteral("Published key for ") + userId);
    emit keyPublished(userId);
}

QCoro::Task<bool> LANIdentity::withdraw(QString userId)
{
    // Only users published for in this run are known here; nothing is read from the cloud.
    const auto known = m_publishedKeys.constFind(userId);
    if (!m_store || known == m_publishedKeys.constEnd())
        co_return false;
    CloudMap keys = *known;
    keys.remove(m_slot);
    // The user is forgotten and publishing stopped before the write, so a pending retry cannot put
    // this slot back.
    m_publishedKeys.remove(userId);
    if (m_publishingFor == userId)
        stopPublishing();
    CloudMap data;
    data.insert(keysField, CloudValue(keys));
    QPointer<LANIdentity> self(this);
    QCoro::Task<CloudResult<void>> writing =
        m_store->updateData(CloudStore::document(userscollection::path(userId)), data);
    const CloudResult<void> written = co_await writing;
    if (!written.ok()) {
        logLine(kLog + QStringLiteral("Error withdrawing key - ") + written.error().toString());
        co_return false;
    }
    if (self)
        logLine(kLog + QStringLiteral("Withdrew key for ") + userId);
    co_return true;
}

QCoro::Task<bool> LANIdentity::isPublishedKey(QString userId, QByteArray sha256)
{
    QCoro::Task<std::optional<bool>> reading = publishedKeyState(std::move(userId), std::move(sha256));
    const std::optional<bool> state = co_await reading;
    co_return state.value_or(false);
}

QCoro::Task<std::optional<bool>> LANIdentity::publishedKeyState(QString userId, QByteArray sha256)
{
    // Anything but a 32-byte raw hash, or a user without a valid document path, gives a plain no.
    if (!m_store || sha256.size() != 32)
        co_return false;
    const CloudDocumentRef ref = CloudStore::document(userscollection::path(userId));
    if (!ref.isValid())
        co_return false;
    QPointer<LANIdentity> self(this);
    const QString wanted = hashText(sha256);
    LANKeptFriends* kept = m_kept;
    if (kept)
        kept->setOwner(m_store->signedInUser().uid);
    // With the key kept as proven, a cloud slow to answer does not hold the check past noAnswerMs.
    const bool keptKey = kept && kept->hasKey(userId, wanted);
    QCoro::Task<std::optional<CloudResult<CloudDocumentSnapshot>>> reading =
        lancloud::answerWithin(m_store->getDocument(ref), keptKey ? noAnswerMs : -1);
    const std::optional<CloudResult<CloudDocumentSnapshot>> doc = co_await reading;
    if (!self)
        co_return false;
    // Read again after the wait, since setKeptFriends may have changed it meanwhile.
    kept = m_kept;
    // A refusal counts as an answer. Any other error, or no answer in time, falls back to the kept
    // key: true when the key is kept, no value otherwise.
    const bool answered = doc && (doc->ok() || doc->error().code() == CloudError::Code::PermissionDenied);
    if (!answered)
        co_return kept && kept->hasKey(userId, wanted) ? std::optional<bool>(true) : std::nullopt;
    if (!doc->ok()) {
        // A refusal: whatever was kept for the user is withdrawn.
        if (kept)
            kept->keepPublishedKeys(userId, {});
        co_return false;
    }
    const CloudDocumentSnapshot& snapshot = doc->value();
    QSet<QString> published;
    if (snapshot.exists()) {
        if (const std::optional<CloudMap> keys = snapshot.optionalField<CloudMap>(keysField)) {
            for (auto it = keys->cbegin(); it != keys->cend(); ++it)
                if (it.value().isText())
                    published.insert(it.value().toText());
        }
    }
    if (kept) {
        // Kept keys no longer published drop out, and the key proven now is added when it is
        // published.
        kept->keepPublishedKeys(userId, published, wanted);
        if (snapshot.exists())
            kept->setName(userId, userscollection::UserDocument::read(snapshot.data()).name.value_or(QString()));
    }
    co_return published.contains(wanted);
}
