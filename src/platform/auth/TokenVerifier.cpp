/*
 * Verifies sign-in tokens against issuer policies. keysFromJwks turns a JWK set into keys by kid
 * for the policies. verifyToken parses the compact JWS and picks the first policy naming its
 * "iss". It checks algorithm, key and signature before any other claim, then audience, times,
 * lifetime, nonce and subject. Each failure becomes an invalidToken error with one of the fixed
 * tokenerror texts, except an issuer without audiences, which reports providerNotConfigured.
 */
#include "platform/auth/TokenVerifier.h"

#include "platform/crypto/Crypto.h"

#include <QJsonArray>

namespace {

AuthError rejected(const char* message)
{
    return authServiceError(AuthServiceErrorCode::invalidToken, QString::fromLatin1(message));
}

// A NumericDate: a JSON number of seconds. No value for anything else.
std::optional<qint64> numericDate(const QJsonObject& claims, const char* name)
{
    const auto v = claims.value(QLatin1String(name));
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // The negated form also refuses NaN. Negative values and values from 1e13 up give no date, and
    // fractions are cut off, so 1700.9 reads as 1700.
    if (!(d >= 0 && d < 1e13))
        return std::nullopt;
    return qint64(d);
}

bool audienceMatches(const QJsonValue& aud, const QStringList& accepted)
{
    if (aud.isString())
        return accepted.contains(aud.toString());
    // An empty array, or one holding any non-string, never matches, even when another of its
    // entries is accepted.
    if (!aud.isArray() || aud.toArray().isEmpty())
        return false;
    for (const auto& a : aud.toArray()) {
        if (!a.isString())
            return false;
    }
    for (const auto& a : aud.toArray()) {
        if (accepted.contains(a.toString()))
            return true;
    }
    return false;
}

} // namespace

QHash<QString, VerificationKey> keysFromJwks(const QJsonObject& jwks)
{
    QHash<QString, VerificationKey> out;
    for (const auto& entry : jwks.value(QLatin1String("keys")).toArray()) {
        const QJsonObject jwk = entry.toObject();
        const QString kid = jwk.value(QLatin1String("kid")).toString();
        // The first key listed under a kid wins; later duplicates and keys without a kid are
        // skipped.
        if (kid.isEmpty() || out.contains(kid))
            continue;
        // A missing "use" is allowed; only a present value other than "sig" drops the key.
        if (jwk.contains(QLatin1String("use")) && jwk.value(QLatin1String("use")).toString() != QLatin1String("sig"))
            continue;
        VerificationKey vk;
        if (jwk.contains(QLatin1String("alg"))) {
            vk.algorithm = crypto::jwsAlgorithmFromName(jwk.value(QLatin1String("alg")).toString());
            if (!vk.algorithm)
                continue;
        }
        auto key = crypto::Key::fromJwk(jwk);
        if (!key)
            continue;
        vk.key = *key;
        out.insert(kid, vk);
    }
    return out;
}

AuthResult<VerifiedToken> verifyToken(QByteArrayView token, const QList<IssuerPolicy>& policies,
                                      const VerifyOptions& options)
{
    auto jws = crypto::parseCompactJws(token);
    if (!jws)
        return rejected(tokenerror::malformed);

    const auto issValue = jws->payload.value(QLatin1String("iss"));
    // The issuer is read before the signature is checked only to choose the policy; nothing else
    // in the payload is used until the signature holds.
    if (!issValue.isString())
        return rejected(tokenerror::malformed);
    const IssuerPolicy* policy = nullptr;
    for (const auto& p : policies) {
        if (p.issuers.contains(issValue.toString())) {
            policy = &p;
            break;
        }
    }
    if (!policy)
        return rejected(tokenerror::untrustedIssuer);
    if (policy->audiences.isEmpty()) {
        return authServiceError(AuthServiceErrorCode::providerNotConfigured,
                                QStringLiteral("%1 sign-in is not configured.").arg(policy->displayName));
    }

    // The algorithm comes from the header, but only one the issuer allows is ever used.
    const auto alg = crypto::jwsAlgorithmFromName(jws->header.value(QLatin1String("alg")).toString());
    if (!alg || !policy->algorithms.contains(*alg))
        return rejected(tokenerror::algorithmNotAllowed);
    const auto kid = jws->header.value(QLatin1String("kid"));
    if (!kid.isString())
        return rejected(tokenerror::unknownKey);
    const auto keyIt = policy->keys.constFind(kid.toString());
    if (keyIt == policy->keys.constEnd())
        return rejected(tokenerror::unknownKey);
    // A JWK that names its own "alg" pins the key to it, so a header naming another allowed
    // algorithm is refused for that key.
    if ((keyIt->algorithm && *keyIt->algorithm != *alg) || !crypto::keyFitsAlgorithm(keyIt->key, *alg))
        return rejected(tokenerror::algorithmNotAllowed);
    if (!crypto::jwsVerify(*alg, keyIt->key, jws->signingInput, jws->signature))
        return rejected(tokenerror::badSignature);

    const QJsonObject& claims = jws->payload;
    if (!audienceMatches(claims.value(QLatin1String("aud")), policy->audiences))
        return rejected(tokenerror::wrongAudience);
    const qint64 now = options.now.toSecsSinceEpoch();
    const auto exp = numericDate(claims, "exp");
    const auto iat = numericDate(claims, "iat");
    if (!exp || !iat)
        return rejected(tokenerror::malformed);
    // With exp = 1000 and the default skew of 60, a check at 1059 passes and one at 1060 is
    // expired.
    if (now >= *exp + options.skewSeconds)
        return rejected(tokenerror::expired);
    if (*iat > now + options.skewSeconds)
        return rejected(tokenerror::notYetValid);
    // "nbf" is optional, but when present it must be a valid date or the token counts as
    // malformed.
    if (claims.contains(QLatin1String("nbf"))) {
        const auto nbf = numericDate(claims, "nbf");
        if (!nbf)
            return rejected(tokenerror::malformed);
        if (*nbf > now + options.skewSeconds)
            return rejected(tokenerror::notYetValid);
    }
    // A maximum of 0 or less means no lifetime limit; with 3600, exp - iat = 3601 is refused.
    if (policy->maxLifetimeSeconds > 0 && *exp - *iat > policy->maxLifetimeSeconds)
        return rejected(tokenerror::lifetimeTooLong);

    if (policy->requireNonce) {
        const auto nonce = claims.value(QLatin1String("nonce"));
        // The caller must pass the expected hash; without it, a policy that requires a nonce
        // refuses every token. The comparison takes constant time.
        if (!options.nonceHash || !nonce.isString()
            || !crypto::constantTimeEquals(nonce.toString().toUtf8(), options.nonceHash->toUtf8()))
            return rejected(tokenerror::nonceMismatch);
    }

    const auto subject = claims.value(policy->subjectClaim);
    // The subject comes from the policy's claim name, "sub" unless configured, and must be a
    // non-empty string of at most 255 UTF-16 units.
    if (!subject.isString() || subject.toString().isEmpty() || subject.toString().size() > 255)
        return rejected(tokenerror::noSubject);
    return VerifiedToken{policy->providerId, subject.toString(), claims};
}
