/*
 * Builds the issuer policies and shared checks used at sign-in: providerPolicy copies a provider's
 * configuration into an IssuerPolicy for verifyToken, merging its inline keys with those of a key
 * file, while profileFromClaims, nonceHash and the e-mail and password checks turn verified claims
 * and user input into profiles or auth-service errors.
 */
#include "platform/auth/SignInRules.h"

#include "platform/crypto/Crypto.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

namespace signin {

namespace {

QHash<QString, VerificationKey> configuredKeys(const ProviderConfig& config, const KeyFileReader& readKeyFile)
{
    // Inline keys come first, so a kid named both inline and in the file keeps the inline key.
    QHash<QString, VerificationKey> keys = keysFromJwks(config.jwks);
    if (!config.jwksFile.isEmpty()) {
        // An unreadable file, or one that is not a JSON object, adds no keys; the inline ones
        // stay.
        if (std::optional<QByteArray> bytes = readKeyFile(config.jwksFile)) {
            const auto fromFile = keysFromJwks(QJsonDocument::fromJson(*bytes).object());
            for (auto it = fromFile.begin(); it != fromFile.end(); ++it) {
                if (!keys.contains(it.key()))
                    keys.insert(it.key(), it.value());
            }
        }
    }
    return keys;
}

} // namespace

IssuerPolicy providerPolicy(const ProviderConfig& config, const QString& providerId, const QString& displayName,
                            bool requireNonce, const KeyFileReader& readKeyFile)
{
    IssuerPolicy p;
    p.providerId = providerId;
    p.displayName = displayName;
    p.issuers = config.issuers;
    p.audiences = config.clientIds;
    p.algorithms = config.algorithms;
    p.keys = configuredKeys(config, readKeyFile);
    // verifyToken refuses a policy with no audiences anyway, so the key-set address is kept only
    // when there are client ids.
    if (!config.clientIds.isEmpty())
        p.jwksUri = config.jwksUri;
    p.subjectClaim = config.subjectClaim;
    p.requireNonce = requireNonce;
    p.maxLifetimeSeconds = config.maxLifetimeSeconds;
    return p;
}

IdentityProfile profileFromClaims(const QJsonObject& claims, const QString& fullName)
{
    IdentityProfile p;
    p.email = claims.value(QLatin1String("email")).toString();
    p.displayName = claims.value(QLatin1String("name")).toString();
    // The trimmed full name wins over the token's "name"; a blank or whitespace-only one leaves
    // the claim's value.
    if (!fullName.trimmed().isEmpty())
        p.displayName = fullName.trimmed();
    const QString picture = claims.value(QLatin1String("picture")).toString();
    const QUrl url(picture);
    // A picture with any other scheme, or one that does not parse, leaves the photo empty.
    if (url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")))
        p.photoURL = picture;
    return p;
}

std::optional<QString> nonceHash(const QString& rawNonce)
{
    // An empty nonce gives no hash, and a policy that requires a nonce then rejects the token.
    if (rawNonce.isEmpty())
        return std::nullopt;
    return crypto::sha256Hex(rawNonce);
}

std::optional<AuthError> checkEmail(const QString& email)
{
    static const QRegularExpression re(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    if (email.size() > 320 || !re.match(email).hasMatch())
        return authServiceError(AuthServiceErrorCode::invalidEmail, QStringLiteral("The e-mail address is badly formatted."));
    return std::nullopt;
}

std::optional<AuthError> checkNewPassword(const QString& password, int minLength)
{
    // The minimum counts UTF-16 units and the maximum UTF-8 bytes, so 2000 two-byte characters
    // (4000 bytes) pass while 2100 (4200 bytes) fail.
    if (password.size() < minLength)
        return authServiceError(AuthServiceErrorCode::weakPassword,
                                QStringLiteral("The password must be at least %1 characters long.").arg(minLength));
    if (password.toUtf8().size() > kMaxPasswordBytes)
        return authServiceError(AuthServiceErrorCode::weakPassword, QStringLiteral("The password is too long."));
    return std::nullopt;
}

AuthError wrongCredentials()
{
    return authServiceError(AuthServiceErrorCode::wrongCredentials, QStringLiteral("The e-mail address or password is incorrect."));
}

} // namespace signin
