#pragma once
// The sign-in rules the embedded auth service and the cloud server share: the issuer policy
// of a configured provider, the profile a verified token gives, the nonce a token must carry,
// and the checks of e-mail addresses and new passwords.
#include "platform/auth/AccountStore.h"
#include "platform/auth/AuthConfig.h"
#include "platform/auth/AuthError.h"
#include "platform/auth/TokenVerifier.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>

namespace signin {

// PBKDF2-SHA256: the salt and hash sizes of new passwords, and the longest password hashed.
inline constexpr int kSaltBytes = 16;
inline constexpr int kHashBytes = 32;
inline constexpr int kMaxPasswordBytes = 4096;

// Reads the provider's key file; nothing when it cannot be read.
using KeyFileReader = std::function<std::optional<QByteArray>(const QString& path)>;

// The policy of `config`: its keys first, then those of its key file not named there. Its key
// set is fetched only when the provider has client ids.
IssuerPolicy providerPolicy(const ProviderConfig& config, const QString& providerId, const QString& displayName,
                            bool requireNonce, const KeyFileReader& readKeyFile);

// E-mail, name and picture (http or https only) of a verified token's claims; a non-blank
// `fullName` (Apple's, given at the first sign-in) stands for the name.
IdentityProfile profileFromClaims(const QJsonObject& claims, const QString& fullName);

// The SHA-256 (hex) a token must carry for `rawNonce`; nothing for an empty one.
std::optional<QString> nonceHash(const QString& rawNonce);

std::optional<AuthError> checkEmail(const QString& email);
// A password for a new account: at least `minLength` characters, at most kMaxPasswordBytes.
std::optional<AuthError> checkNewPassword(const QString& password, int minLength);

AuthError wrongCredentials();

} // namespace signin
