/*
 * Turns a P-256 private key kept in a private file into an issuer of short-lived ES256 tokens for
 * emulated accounts. open finds or makes the key file and hands the key to fromKey for its checks.
 * issueIdToken and issueCustomToken both go through issue, differing only in the audience and in
 * the claim that carries the subject. policy repeats those same choices (issuer, audience,
 * algorithm, key id, subject claim, lifetime), so tokens issued here pass the verifier.
 */
#include "platform/auth/LocalIssuer.h"

#include "platform/auth/PrivateFile.h"
#include "platform/crypto/Jws.h"

#include <QFile>
#include <QFileInfo>

std::optional<LocalIssuer> LocalIssuer::fromKey(const crypto::Key& privateKey)
{
    // Only a key that holds its private half and suits ES256 is accepted; any other key gives no
    // issuer.
    if (!privateKey.hasPrivate() || !crypto::keyFitsAlgorithm(privateKey, crypto::JwsAlgorithm::ES256))
        return std::nullopt;
    // The public key is rebuilt from the private key's public JWK, so the verifier gets exactly
    // the key that JWK describes.
    auto pub = crypto::Key::fromJwk(privateKey.publicJwk());
    if (!pub)
        return std::nullopt;
    LocalIssuer issuer;
    issuer.m_private = privateKey;
    issuer.m_public = *pub;
    issuer.m_kid = privateKey.thumbprint();
    return issuer;
}

std::optional<LocalIssuer> LocalIssuer::open(const QString& keyFile)
{
    // At most two rounds: the first may find a damaged key and move it aside, and the second makes
    // and reads a new one; a second failure gives no value.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!QFileInfo::exists(keyFile)) {
            auto key = crypto::Key::generate(crypto::KeyType::EcP256);
            if (!key)
                return std::nullopt;
            // Another process may have made it meanwhile; then its key is the one to use.
            privatefile::createExclusive(keyFile, key->privatePem());
        }
        // createExclusive's result is not checked: whichever file ends up at keyFile is read here,
        // and a file that could not be made fails this read.
        auto pem = privatefile::read(keyFile, 64 * 1024);
        if (!pem)
            return std::nullopt;
        if (auto key = crypto::Key::fromPrivatePem(*pem)) {
            if (auto issuer = fromKey(*key))
                return issuer;
        }
        // A damaged key is kept aside, not overwritten, and a new one is made. Its tokens
        // lived minutes at most, so nothing depends on it any more.
        const QString aside = keyFile + QStringLiteral(".damaged");
        // QFile::rename does not overwrite, so an older damaged copy is removed first.
        QFile::remove(aside);
        if (!QFile::rename(keyFile, aside))
            return std::nullopt;
    }
    return std::nullopt;
}

QString LocalIssuer::audienceFor(const QString& provider)
{
    return QStringLiteral("urn:brelvo:local:") + provider;
}

std::optional<QByteArray> LocalIssuer::issue(const QString& provider, const EmulatedAccount& account,
                                             const std::optional<QString>& nonceHash, const QDateTime& now,
                                             const char* subjectClaim) const
{
    // With no subject set, the address is lowercased and used instead; with both empty, no token
    // is issued.
    const QString subject = account.subject.isEmpty() ? account.email.toLower() : account.subject;
    if (subject.isEmpty())
        return std::nullopt;
    // The lifetime counts from now: a token issued at t = 1000 gets exp = 1600.
    const qint64 t = now.toSecsSinceEpoch();
    QJsonObject claims{{"iss", QString::fromLatin1(kIssuer)},
                       {"aud", audienceFor(provider)},
                       {"iat", double(t)},
                       {"exp", double(t + kLifetimeSeconds)},
                       {QLatin1String(subjectClaim), subject}};
    if (!account.email.isEmpty()) {
        claims.insert(QStringLiteral("email"), account.email);
        claims.insert(QStringLiteral("email_verified"), true); // the emulated provider vouches for it
    }
    if (!account.displayName.isEmpty())
        claims.insert(QStringLiteral("name"), account.displayName);
    if (!account.photoURL.isEmpty())
        claims.insert(QStringLiteral("picture"), account.photoURL);
    if (nonceHash)
        claims.insert(QStringLiteral("nonce"), *nonceHash);
    return crypto::signCompactJws(crypto::JwsAlgorithm::ES256, m_private, m_kid, claims);
}

std::optional<QByteArray> LocalIssuer::issueIdToken(const QString& provider, const EmulatedAccount& account,
                                                    const std::optional<QString>& nonceHash,
                                                    const QDateTime& now) const
{
    // Custom tokens carry "uid" rather than "sub", so they come only from issueCustomToken.
    if (provider == QLatin1String("custom"))
        return std::nullopt;
    return issue(provider, account, nonceHash, now, "sub");
}

std::optional<QByteArray> LocalIssuer::issueCustomToken(const EmulatedAccount& account, const QDateTime& now) const
{
    return issue(QStringLiteral("custom"), account, std::nullopt, now, "uid");
}

IssuerPolicy LocalIssuer::policy(const QString& provider) const
{
    IssuerPolicy p;
    p.providerId = QStringLiteral("local:") + provider;
    p.displayName = QStringLiteral("Emulated ") + provider;
    p.issuers = {QString::fromLatin1(kIssuer)};
    p.audiences = {audienceFor(provider)};
    p.algorithms = {crypto::JwsAlgorithm::ES256};
    p.keys.insert(m_kid, VerificationKey{m_public, crypto::JwsAlgorithm::ES256});
    // Names the same claim issue writes for this audience, so the verifier reads the subject where
    // it was put.
    p.subjectClaim = provider == QLatin1String("custom") ? QStringLiteral("uid") : QStringLiteral("sub");
    // A nonce is demanded for one provider only; tokens for the others verify with or without one.
    p.requireNonce = provider == QLatin1String("apple.com");
    p.maxLifetimeSeconds = kLifetimeSeconds;
    return p;
}
