#pragma once
// Proof of identity for the local handshake. Each running instance holds an Ed25519 key
// pair in memory and publishes the public key in its user's own cloud document, in the map
// field "lan_keys" (key id -> base64url public key), merged so that every machine a user
// runs on stays verifiable. A handshake and its acknowledgement carry, in extra JSON keys
// that other readers ignore, a signature over both user ids, the message's timestamp and a
// fresh nonce; the acknowledgement's also covers the handshake's nonce and its verdict.
#include "lan/LANMessage.h"
#include "platform/crypto/Key.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class CloudStore;

class HandshakeAuthenticator : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    static inline const QString keysField = QStringLiteral("lan_keys");
    static inline const QString keyIdKey = QStringLiteral("proofKeyId");
    static inline const QString nonceKey = QStringLiteral("proofNonce");
    static inline const QString signatureKey = QStringLiteral("proofSignature");
    // How far a handshake's timestamp may lie from this clock, either way.
    static constexpr int windowSeconds = 30;

    // key: the pair to sign with; a fresh one when absent. clock: now, for the window.
    explicit HandshakeAuthenticator(CloudStore* store, std::optional<crypto::Key> key = std::nullopt,
                                    Clock clock = {}, QObject* parent = nullptr);

    static HandshakeAuthenticator* shared();

    // False only when no key pair could be made (no secure random source): then nothing
    // is signed and every proof is refused.
    bool hasKey() const { return !m_key.isNull(); }
    // "k" followed by 32 hexadecimal digits of the public key's SHA-256.
    QString keyId() const { return m_keyId; }
    QString publicKeyText() const { return m_publicText; }
    static QString keyIdOf(const crypto::Key& key);
    static QString publicKeyTextOf(const crypto::Key& key);

    // Merges this instance's key into users/<userId>. True once it is stored.
    QCoro::Task<bool> publishKey(QString userId);
    bool isPublishedFor(const QString& userId) const { return !userId.isEmpty() && m_publishedFor == userId; }

    // The extra keys of a handshake from message.senderId to receiverId; nonceOut gets its
    // nonce. No value without a key or a writable timestamp.
    std::optional<QJsonObject> signHandshake(const LANMessage& message, const QString& receiverId,
                                             QString* nonceOut = nullptr) const;
    // The extra keys of an acknowledgement answering the handshake with handshakeNonce.
    std::optional<QJsonObject> signAck(const LANMessage& ack, const QString& receiverId,
                                       const QString& handshakeNonce) const;

    // A handshake addressed to ownId: its proof verifies against a published key of its
    // sender, its timestamp is within the window and its nonce was not seen before.
    QCoro::Task<bool> verifyHandshake(LANMessage message, QJsonObject extras, QString ownId);
    // An acknowledgement from expectedSender to ownId answering our handshakeNonce.
    QCoro::Task<bool> verifyAck(LANMessage ack, QJsonObject extras, QString expectedSender, QString ownId,
                                QString handshakeNonce);

    // The signed texts: every part length-prefixed, so no two lists of parts give one text.
    static QByteArray handshakeText(const QString& senderId, const QString& receiverId, const QString& timestamp,
                                    const QString& nonce);
    static QByteArray ackText(const QString& senderId, const QString& receiverId, const QString& timestamp,
                              const QString& nonce, const QString& handshakeNonce, bool accepted);

signals:
    void keyPublished(const QString& userId);

private:
    std::optional<QJsonObject> sign(const QByteArray& text, const QString& nonce) const;
    QCoro::Task<bool> verify(QString signerId, QJsonObject extras, QByteArray text);
    static std::optional<QString> nonceOf(const QJsonObject& extras);
    bool withinWindow(const QDateTime& t) const;
    QDateTime now() const;
    void pruneNonces();

    CloudStore* m_store;
    crypto::Key m_key;
    QString m_keyId;
    QString m_publicText;
    Clock m_clock;
    QString m_publishedFor;
    // Nonces of accepted proofs, by sender and nonce, with when they were seen.
    QHash<QString, QDateTime> m_seenNonces;
};
