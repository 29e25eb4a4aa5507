#pragma once
// The one verifier for every sign-in token, emulated or real: strict compact-JWS parsing,
// the issuer's allow-list of algorithms, the key by "kid", the signature, then "iss",
// "aud", "exp", "iat" (and "nbf") with a small skew and, where asked, the nonce.
#include "platform/auth/AuthError.h"
#include "platform/crypto/Jws.h"
#include "platform/crypto/Key.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

struct VerificationKey {
    crypto::Key key;
    std::optional<crypto::JwsAlgorithm> algorithm; // the JWK's "alg", when it names one
};

// Keys of a JWK set by "kid". Entries without a kid, with "use" other than "sig", of an
// unknown kind or with an unknown "alg" are left out.
QHash<QString, VerificationKey> keysFromJwks(const QJsonObject& jwks);

struct IssuerPolicy {
    QString providerId; // names the accounts' namespace: same provider + subject, same account
    QString displayName; // for error texts
    QStringList issuers;
    QStringList audiences;
    QList<crypto::JwsAlgorithm> algorithms;
    QHash<QString, VerificationKey> keys;
    QString jwksUri; // where more keys are fetched before verification; empty: none
    QString subjectClaim = QStringLiteral("sub");
    bool requireNonce = false;
    qint64 maxLifetimeSeconds = 0;
};

struct VerifiedToken {
    QString providerId;
    QString subject;
    QJsonObject claims;
};

struct VerifyOptions {
    QDateTime now = QDateTime::currentDateTimeUtc();
    qint64 skewSeconds = 60;
    // For policies that require it: the SHA-256 (hex) of the raw nonce the token must carry.
    std::optional<QString> nonceHash;
};

namespace tokenerror {
inline constexpr const char* malformed = "The sign-in token is malformed.";
inline constexpr const char* untrustedIssuer = "The sign-in token comes from an issuer that is not trusted.";
inline constexpr const char* algorithmNotAllowed = "The sign-in token uses an algorithm that is not allowed.";
inline constexpr const char* unknownKey = "The sign-in token is signed with an unknown key.";
inline constexpr const char* badSignature = "The sign-in token's signature is invalid.";
inline constexpr const char* wrongAudience = "The sign-in token is meant for another application.";
inline constexpr const char* expired = "The sign-in token has expired.";
inline constexpr const char* notYetValid = "The sign-in token is not valid yet.";
inline constexpr const char* lifetimeTooLong = "The sign-in token is valid for too long.";
inline constexpr const char* nonceMismatch = "The sign-in token's nonce does not match.";
inline constexpr const char* noSubject = "The sign-in token names no account.";
} // namespace tokenerror

// Verifies `token` against the first policy whose issuer it names. Errors are of the
// auth service's domain; they never quote the token.
AuthResult<VerifiedToken> verifyToken(QByteArrayView token, const QList<IssuerPolicy>& policies,
                                      const VerifyOptions& options = {});
