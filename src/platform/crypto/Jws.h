#pragma once
// JSON Web Signatures in the compact form: signing and verification with RS256, ES256
// (raw r||s signatures) and EdDSA (Ed25519), and a strict parser.
#include "platform/crypto/Key.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace crypto {

// The only algorithms this code knows. "none" and the HMAC family are deliberately absent.
enum class JwsAlgorithm { RS256, ES256, EdDSA };

std::optional<JwsAlgorithm> jwsAlgorithmFromName(const QString& name);
QString jwsAlgorithmName(JwsAlgorithm alg);

// Whether the key is of the kind the algorithm needs (RSA of at least 2048 bits, P-256,
// Ed25519).
bool keyFitsAlgorithm(const Key& key, JwsAlgorithm alg);

std::optional<QByteArray> jwsSign(JwsAlgorithm alg, const Key& privateKey, QByteArrayView input);
bool jwsVerify(JwsAlgorithm alg, const Key& publicKey, QByteArrayView input,
               QByteArrayView signature);

struct CompactJws {
    QJsonObject header;
    QJsonObject payload;
    QByteArray signingInput; // the first two segments with their dot
    QByteArray signature;    // decoded
};

// Strict parsing: three non-empty base64url segments, no padding, canonical encoding, a
// header and a payload that are JSON objects, a text "alg" and no "crit". The signature is
// not checked here.
std::optional<CompactJws> parseCompactJws(QByteArrayView token);

// Header {"alg", "kid", "typ": "JWT"} and the payload, signed with the private key.
std::optional<QByteArray> signCompactJws(JwsAlgorithm alg, const Key& privateKey,
                                         const QString& kid, const QJsonObject& payload);

} // namespace crypto
