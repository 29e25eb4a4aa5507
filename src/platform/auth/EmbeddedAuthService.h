#pragma once
// The embedded auth service: the accounts of the embedded backend and the profile's session.
//
// - The current user is restored synchronously from the profile's session and the shared
//   accounts file when the service is made.
// - Sign-in with a Google or Apple credential or with a custom token verifies the token
//   (emulated tokens of the local issuer too, when allowed), finds or makes the account of
//   provider + subject, and starts a new session for this profile.
// - E-mail and password accounts keep PBKDF2-SHA256 hashes with a random salt.
// - Blocking work (SQLite, PBKDF2, the Secret Service) runs on one worker thread; results
//   are applied on the main thread.
#include "platform/auth/AccountStore.h"
#include "platform/auth/AuthService.h"
#include "platform/auth/KeySetFetcher.h"
#include "platform/auth/SessionStore.h"
#include "platform/auth/TokenVerifier.h"
#include <QThreadPool>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

struct AuthServiceOptions {
    QString profileDir;    // the profile's folder: <XDG config home>/brelvo
    QString accountsFile;  // shared by every profile
    QString issuerKeyFile; // the local issuer's key, shared by every profile
    AuthConfig config;
    std::shared_ptr<SecretStore> keychain; // null: secrets go to 0600 files in profileDir
    int passwordIterations = 600000;
    // The providers' key sets; null: one of the service's own, with the configured CAs.
    std::shared_ptr<KeySetFetcher> keySets;

    // The current profile (XDG_CONFIG_HOME) with its auth.json, and the shared files in
    // `dataDir` (default: <XDG data home>/brelvo, where the embedded cloud keeps its file).
    static AuthServiceOptions forCurrentProfile(const QString& dataDir = QString());
};

class EmbeddedAuthService : public AuthService {
    Q_OBJECT
public:
    explicit EmbeddedAuthService(AuthServiceOptions options, QObject* parent = nullptr);
    ~EmbeddedAuthService() override;

    using AuthService::signIn;
    QCoro::Task<AuthResult<User>> signIn(AuthCredential credential) override;
    QCoro::Task<AuthResult<User>> signInWithCustomToken(QString token) override;
    AuthStatus signOut() override;
    QCoro::Task<AuthStatus> updateDisplayName(QString name) override;
    QCoro::Task<AuthResult<User>> signInWithEmail(QString email, QString password) override;
    QCoro::Task<AuthResult<User>> createUserWithEmail(QString email, QString password) override;

    // The embedded cloud proves the signed-in user's contact address without mail (every
    // profile belongs to one OS user); connectCloudStoreToAuth installs it. Unset, the address
    // cannot be confirmed (the base's answer).
    using ContactProver = std::function<QCoro::Task<AuthResult<bool>>()>;
    void setContactProver(ContactProver prover) { m_contactProver = std::move(prover); }
    QCoro::Task<AuthResult<bool>> confirmContactAddress() override;

    // The emulated providers' issuer; null unless emulated providers are allowed.
    const LocalIssuer* localIssuer() const override { return m_issuer ? &*m_issuer : nullptr; }
    const AuthConfig& config() const override { return m_options.config; }
    KeySetFetcher* keySets() const { return m_options.keySets.get(); }

private:
    struct Outcome {
        std::optional<User> user;
        std::optional<AuthError> error;
        std::optional<StoredSession> session;
    };

    QCoro::Task<AuthResult<User>> signInVerified(QByteArray token, QList<IssuerPolicy> policies,
                                                 VerifyOptions verify, std::optional<QString> fullName);
    QCoro::Task<AuthResult<User>> finish(std::function<Outcome()> work);
    Outcome startSession(const AuthResult<User>& account); // on the worker

    void restore();
    void setCurrent(const std::optional<User>& user, const std::optional<StoredSession>& session);
    IssuerPolicy providerPolicy(const ProviderConfig& config, const QString& providerId,
                                const QString& displayName, bool requireNonce) const;

    AuthServiceOptions m_options;
    ContactProver m_contactProver;
    std::shared_ptr<AccountStore> m_accounts;
    std::shared_ptr<SessionStore> m_sessions;
    std::optional<LocalIssuer> m_issuer;
    std::optional<StoredSession> m_session;
    QThreadPool m_worker;
};
