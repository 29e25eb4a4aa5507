/*
 * Signs and checks LAN handshake and acknowledgement messages with an Ed25519 key whose public
 * part is published under the user's cloud document. handshakeText and ackText build a
 * length-prefixed text from the message fields; sign puts the key id, a fresh nonce and the
 * base64url signature into a JSON extras object. verify looks up the signer's published key by the
 * claimed key id and checks the signature; verifyHandshake and verifyAck rebuild the expected
 * text, check the timestamp window and the nonce, and then call verify. m_seenNonces records
 * accepted handshake nonces per sender to refuse repeats and is pruned of old entries.
 */
#include "lan/HandshakeProof.h"

#include "lan/LANDateTime.h"
#include "platform/cloud/CloudStore.h"
#include "platform/crypto/Crypto.h"
#include "platform/crypto/Jws.h"

#include <QPointer>

namespace {

constexpr qsizetype kNonceBytes = 16;

// Each part is its UTF-8 byte count, a colon, the bytes and a newline, e.g. "ab" gives "2:ab\n";
// the counts keep boundaries unambiguous even when a part holds colons or newlines.
void appendPart(QByteArray& out, const QString& part)
{
    const QByteArray utf8 = part.toUtf8();
    out += QByteArray::number(utf8.size());
    out += ':';
    out += utf8;
    out += '\n';
}

// Missing keys and non-string values both give nullopt.
std::optional<QString> textOf(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

} // namespace

HandshakeAuthenticator::HandshakeAuthenticator(CloudStore* store, std::optional<crypto::Key> key, Clock clock,
                                               QObject* parent)
    : QObject(parent), m_store(store), m_clock(std::move(clock))
{
    // With no key given one is generated; if the key is missing, not Ed25519 or lacks its private
    // part, m_key, m_keyId and m_publicText stay default-constructed.
    if (!key)
        key = crypto::Key::generate(crypto::KeyType::Ed25519);
    if (key && key->type() == crypto::KeyType::Ed25519 && key->hasPrivate()) {
        m_key = *key;
        m_keyId = keyIdOf(m_key);
        m_publicText = publicKeyTextOf(m_key);
    }
}

HandshakeAuthenticator* HandshakeAuthenticator::shared()
{
    // The function-local static is created on the first call and never deleted.
    static HandshakeAuthenticator* instance = new HandshakeAuthenticator(CloudStore::shared());
    return instance;
}

QString HandshakeAuthenticator::publicKeyTextOf(const crypto::Key& key)
{
    return key.publicJwk().value(QLatin1String("x")).toString();
}

QString HandshakeAuthenticator::keyIdOf(const crypto::Key& key)
{
    const auto raw = crypto::base64UrlDecode(publicKeyTextOf(key).toLatin1());
    if (!raw)
        return {};
    // The id is 'k' plus the hex of the first 16 bytes of the SHA-256 of the raw public key, 33
    // characters in all; it is empty when the x text does not decode.
    return QLatin1Char('k') + QString::fromLatin1(crypto::sha256(*raw).left(16).toHex());
}

QDateTime HandshakeAuthenticator::now() const
{
    // When set, m_clock replaces the system UTC time for the window and pruning checks.
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

QCoro::Task<bool> HandshakeAuthenticator::publishKey(QString userId)
{
    if (!hasKey() || userId.isEmpty() || !m_store)
        co_return false;
    // QPointer notices if this object is destroyed during the await, so members are not touched
    // afterwards.
    QPointer<HandshakeAuthenticator> self(this);
    CloudMap keys;
    keys.insert(m_keyId, CloudValue(m_publicText));
    CloudMap data;
    data.insert(keysField, CloudValue(keys));
    QCoro::Task<CloudResult<void>> writing =
        m_store->setData(CloudStore::document(QStringLiteral("users/") + userId), data, true);
    const CloudResult<void> r = co_await writing;
    if (!self)
        co_return false;
    if (!r.ok())
        co_return false;
    // The user is recorded and the signal sent only after a successful write.
    m_publishedFor = userId;
    emit keyPublished(userId);
    co_return true;
}

QByteArray HandshakeAuthenticator::handshakeText(const QString& senderId, const QString& receiverId,
                                                 const QString& timestamp, const QString& nonce)
{
    // A header line that differs between handshakes and acks keeps a signature over one from
    // matching the other's text.
    QByteArray out("brelvo-lan-handshake/1\n");
    appendPart(out, senderId);
    appendPart(out, receiverId);
    appendPart(out, timestamp);
    appendPart(out, nonce);
    return out;
}

QByteArray HandshakeAuthenticator::ackText(const QString& senderId, const QString& receiverId,
                                           const QString& timestamp, const QString& nonce,
                                           const QString& handshakeNonce, bool accepted)
{
    QByteArray out("brelvo-lan-handshake-ack/1\n");
    appendPart(out, senderId);
    appendPart(out, receiverId);
    appendPart(out, timestamp);
    appendPart(out, nonce);
    appendPart(out, handshakeNonce);
    appendPart(out, accepted ? QStringLiteral("accepted") : QStringLiteral("refused"));
    return out;
}

std::optional<QJsonObject> HandshakeAuthenticator::sign(const QByteArray& text, const QString& nonce) const
{
    // The signature covers the text itself; the extras carry the key id so the verifier can find
    // the matching published key.
    const auto signature = crypto::jwsSign(crypto::JwsAlgorithm::EdDSA, m_key, text);
    if (!signature)
        return std::nullopt;
    QJsonObject extras;
    extras.insert(keyIdKey, m_keyId);
    extras.insert(nonceKey, nonce);
    extras.insert(signatureKey, QString::fromLatin1(crypto::base64UrlEncode(*signature)));
    return extras;
}

std::optional<QJsonObject> HandshakeAuthenticator::signHandshake(const LANMessage& message,
                                                                 const QString& receiverId, QString* nonceOut) const
{
    if (!hasKey())
        return std::nullopt;
    const auto timestamp = LANDateTime::format(message.timestamp);
    const auto random = crypto::randomBytes(kNonceBytes);
    if (!timestamp || !random)
        return std::nullopt;
    const QString nonce = QString::fromLatin1(crypto::base64UrlEncode(*random));
    // The caller can keep this nonce to pass later as handshakeNonce, which signAck and verifyAck
    // put into the ack text.
    if (nonceOut)
        *nonceOut = nonce;
    return sign(handshakeText(message.senderId, receiverId, *timestamp, nonce), nonce);
}

std::optional<QJsonObject> HandshakeAuthenticator::signAck(const LANMessage& ack, const QString& receiverId,
                                                           const QString& handshakeNonce) const
{
    if (!hasKey())
        return std::nullopt;
    // Only messages whose payload is handshake-ack content can be signed as an ack.
    const auto* content = ack.payload.asHandshakeAckContent();
    const auto timestamp = LANDateTime::format(ack.timestamp);
    const auto random = crypto::randomBytes(kNonceBytes);
    if (!content || !timestamp || !random)
        return std::nullopt;
    const QString nonce = QString::fromLatin1(crypto::base64UrlEncode(*random));
    return sign(ackText(ack.senderId, receiverId, *timestamp, nonce, handshakeNonce, content->accepted), nonce);
}

std::optional<QString> HandshakeAuthenticator::nonceOf(const QJsonObject& extras)
{
    const auto nonce = textOf(extras, nonceKey);
    if (!nonce)
        return std::nullopt;
    const auto raw = crypto::base64UrlDecode(nonce->toLatin1());
    // The nonce must decode to exactly kNonceBytes (16) bytes; the text as received is returned.
    if (!raw || raw->size() != kNonceBytes)
        return std::nullopt;
    return nonce;
}

bool HandshakeAuthenticator::withinWindow(const QDateTime& t) const
{
    if (!t.isValid())
        return false;
    // The absolute difference accepts clocks ahead or behind, e.g. with windowSeconds 60, 45 s
    // either way passes and 61 s fails.
    const qint64 delta = qAbs(now().secsTo(t));
    return delta <= windowSeconds;
}

void HandshakeAuthenticator::pruneNonces()
{
    // A nonce is recorded at acceptance with a timestamp within one window of that time, so after
    // three windows any repeat of that message is already outside the window.
    const QDateTime limit = now().addSecs(-3 * windowSeconds);
    for (auto it = m_seenNonces.begin(); it != m_seenNonces.end();) {
        if (it.value() < limit)
            it = m_seenNonces.erase(it);
        else
            ++it;
    }
}

QCoro::Task<bool> HandshakeAuthenticator::verify(QString signerId, QJsonObject extras, QByteArray text)
{
    const auto keyId = textOf(extras, keyIdKey);
    const auto signatureText = textOf(extras, signatureKey);
    // Missing fields fail before any cloud read.
    if (!keyId || !signatureText || !m_store || signerId.isEmpty())
        co_return false;
    const auto signature = crypto::base64UrlDecode(signatureText->toLatin1());
    if (!signature)
        co_return false;
    // The same users document that publishKey writes.
    const CloudDocumentRef ref = CloudStore::document(QStringLiteral("users/") + signerId);
    if (!ref.isValid())
        co_return false;
    QPointer<HandshakeAuthenticator> self(this);
    QCoro::Task<CloudResult<CloudDocumentSnapshot>> reading = m_store->getDocument(ref);
    const CloudResult<CloudDocumentSnapshot> doc = co_await reading;
    // A destroyed object, a failed read or a missing document all give false.
    if (!self || !doc.ok() || !doc->exists())
        co_return false;
    const std::optional<CloudMap> keys = doc->optionalField<CloudMap>(keysField);
    if (!keys)
        co_return false;
    // The key is found by the id the signer claimed; an id not published under the signer fails.
    const std::optional<QString> published = cloudOptional<QString>(*keys, *keyId);
    if (!published)
        co_return false;
    // The published x value is wrapped in an Ed25519 JWK to rebuild the public key.
    QJsonObject jwk;
    jwk.insert(QStringLiteral("kty"), QStringLiteral("OKP"));
    jwk.insert(QStringLiteral("crv"), QStringLiteral("Ed25519"));
    jwk.insert(QStringLiteral("x"), *published);
    const std::optional<crypto::Key> key = crypto::Key::fromJwk(jwk);
    if (!key || key->type() != crypto::KeyType::Ed25519)
        co_return false;
    // The signature is checked against text rebuilt by the verifier, not text taken from the
    // message.
    co_return crypto::jwsVerify(crypto::JwsAlgorithm::EdDSA, *key, text, *signature);
}

QCoro::Task<bool> HandshakeAuthenticator::verifyHandshake(LANMessage message, QJsonObject extras, QString ownId)
{
    const auto nonce = nonceOf(extras);
    const auto timestamp = LANDateTime::format(message.timestamp);
    if (!nonce || !timestamp || ownId.isEmpty() || !withinWindow(message.timestamp))
        co_return false;
    // Sender and nonce are joined, so equal nonces from different senders are tracked apart.
    const QString seenKey = message.senderId + QLatin1Char('\n') + *nonce;
    if (m_seenNonces.contains(seenKey))
        co_return false;
    QPointer<HandshakeAuthenticator> self(this);
    // ownId is the receiver, so a handshake signed for another receiver fails.
    QByteArray text = handshakeText(message.senderId, ownId, *timestamp, *nonce);
    QCoro::Task<bool> verifying = verify(message.senderId, extras, std::move(text));
    const bool valid = co_await verifying;
    if (!self || !valid)
        co_return false;
    // Checked again: the same handshake may have been verified meanwhile.
    if (m_seenNonces.contains(seenKey))
        co_return false;
    // Old entries are pruned before the new one is added.
    pruneNonces();
    // Stored with the local acceptance time, not the message timestamp.
    m_seenNonces.insert(seenKey, now());
    co_return true;
}

QCoro::Task<bool> HandshakeAuthenticator::verifyAck(LANMessage ack, QJsonObject extras, QString expectedSender,
                                                    QString ownId, QString handshakeNonce)
{
    const auto* content = ack.payload.asHandshakeAckContent();
    const auto nonce = nonceOf(extras);
    const auto timestamp = LANDateTime::format(ack.timestamp);
    if (!content || !nonce || !timestamp || ownId.isEmpty() || handshakeNonce.isEmpty()
        || ack.senderId != expectedSender || !withinWindow(ack.timestamp))
        co_return false;
    // Including our handshakeNonce ties the ack to the handshake it answers, and verify uses
    // expectedSender's published key.
    QByteArray text = ackText(ack.senderId, ownId, *timestamp, *nonce, handshakeNonce, content->accepted);
    QCoro::Task<bool> verifying = verify(expectedSender, extras, std::move(text));
    const bool valid = co_await verifying;
    co_return valid;
}
