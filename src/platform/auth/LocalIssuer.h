#pragma once
// The embedded backend's stand-in for the providers' sign-in pages: an ES256 key pair made
// at first run (kept in a 0600 file) that signs ID tokens and custom tokens for emulated
// accounts. Its tokens go through the same verifier as real ones.
#include "platform/auth/ProviderPage.h"
#include "platform/auth/TokenVerifier.h"
#include "platform/crypto/Key.h"

#include <QDateTime>
#include <QString>
#include <optional>

struct EmulatedAccount {
    QString email;
    QString displayName;
    QString photoURL;
    QString subject; // empty: the e-mail address, lowercased

    // What a provider page's answer names, trimmed: the same address, the same account.
    static EmulatedAccount from(const ProviderIdentity& identity)
    {
        return EmulatedAccount{identity.email.trimmed(), identity.displayName.trimmed(), identity.photoURL.trimmed(), {}};
    }
};

class LocalIssuer {
public:
    static constexpr const char* kIssuer = "urn:brelvo:local-issuer";
    static constexpr qint64 kLifetimeSeconds = 600;

    // Loads the key from `keyFile`, making it first when the file does not exist. No value
    // when the file is damaged or cannot be written.
    static std::optional<LocalIssuer> open(const QString& keyFile);
    // An issuer over a given private key (tests).
    static std::optional<LocalIssuer> fromKey(const crypto::Key& privateKey);

    // The audience of tokens for one emulated provider: "google.com", "apple.com", or
    // "custom" for custom tokens.
    static QString audienceFor(const QString& provider);

    // An ID token as the provider would issue it; `nonceHash` is put in "nonce".
    std::optional<QByteArray> issueIdToken(const QString& provider, const EmulatedAccount& account,
                                           const std::optional<QString>& nonceHash = std::nullopt,
                                           const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
    std::optional<QByteArray> issueCustomToken(const EmulatedAccount& account,
                                               const QDateTime& now = QDateTime::currentDateTimeUtc()) const;

    // What the verifier accepts from this issuer for one emulated provider.
    IssuerPolicy policy(const QString& provider) const;

    QString keyId() const { return m_kid; }
    const crypto::Key& publicKey() const { return m_public; }

private:
    std::optional<QByteArray> issue(const QString& provider, const EmulatedAccount& account,
                                    const std::optional<QString>& nonceHash, const QDateTime& now,
                                    const char* subjectClaim) const;

    crypto::Key m_private;
    crypto::Key m_public;
    QString m_kid;
};
