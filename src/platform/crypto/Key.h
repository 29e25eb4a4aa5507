#pragma once
// An asymmetric key (RSA, EC P-256 or Ed25519) over an OpenSSL EVP_PKEY: generation,
// PEM (PKCS#8 / SubjectPublicKeyInfo) and JWK forms, and the RFC 7638 thumbprint.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <memory>
#include <optional>

struct evp_pkey_st;

namespace crypto {

enum class KeyType { Rsa, EcP256, Ed25519 };

class Key {
public:
    Key() = default;

    static std::optional<Key> generate(KeyType type, int rsaBits = 2048);
    static std::optional<Key> fromPrivatePem(const QByteArray& pem);
    static std::optional<Key> fromPublicPem(const QByteArray& pem);
    // A public key from a JWK ("kty" RSA, EC with "crv" P-256, or OKP with "crv" Ed25519).
    // Private members in the object are ignored.
    static std::optional<Key> fromJwk(const QJsonObject& jwk);

    bool isNull() const { return !m_key; }
    bool hasPrivate() const { return m_private; }
    KeyType type() const { return m_type; }
    int bits() const;

    QByteArray privatePem() const; // empty for a public key
    QByteArray publicPem() const;
    // The public members only: kty and its parameters.
    QJsonObject publicJwk() const;
    // base64url SHA-256 of the canonical public JWK (RFC 7638).
    QString thumbprint() const;

    evp_pkey_st* handle() const { return m_key.get(); }

private:
    Key(evp_pkey_st* key, bool hasPrivate);

    std::shared_ptr<evp_pkey_st> m_key;
    KeyType m_type = KeyType::Rsa;
    bool m_private = false;
};

} // namespace crypto
