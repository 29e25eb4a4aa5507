#pragma once
// The auth service: the accounts of the embedded backend and the profile's session.
//
// - The current user is restored synchronously when the service is made, so a returning
//   user is signed in before anyone asks.
// - Listeners are called on the main thread, queued: once soon after registration with the
//   current user, then at every change of the signed-in state.
// - Sign-in with a Google or Apple credential or with a custom token verifies the token
//   (emulated tokens of the local issuer too, when allowed) against the configured keys and
//   those of the provider's key set (fetched first when the token's key is not yet known),
//   finds or makes the account of
//   provider + subject, and starts a new session for this profile.
// - E-mail and password accounts keep PBKDF2-SHA256 hashes with a random salt.
// - Blocking work (SQLite, PBKDF2, the Secret Service) runs on one worker thread; results
//   are applied on the main thread.
#include "platform/auth/AccountStore.h"
#include "platform/auth/AuthConfig.h"
#include "platform/auth/AuthError.h"
#include "platform/auth/KeySetFetcher.h"
#include "platform/auth/LocalIssuer.h"
#include "platform/auth/SessionStore.h"
#include "platform/auth/TokenVerifier.h"
#include "platform/auth/User.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

// What a provider's sign-in yields, handed to signIn(). Never printed or logged.
class AuthCredential {
public:
    enum class Provider { google, apple };

    static AuthCredential googleCredential(const QString& idToken, const QString& accessToken);
    static AuthCredential appleCredential(const QString& idToken, const QString& rawNonce,
                                          const std::optional<QString>& fullName);

    Provider provider() const { return m_provider; }
    const QString& idToken() const { return m_idToken; }
    const QString& accessToken() const { return m_accessToken; }
    const QString& rawNonce() const { return m_rawNonce; }
    const std::optional<QString>& fullName() const { return m_fullName; }

private:
    Provider m_provider = Provider::google;
    QString m_idToken;
    QString m_accessToken;
    QString m_rawNonce;
    std::optional<QString> m_fullName;
};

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

class AuthService : public QObject {
    Q_OBJECT
public:
    using StateListener = std::function<void(const std::optional<User>&)>;
    using EmailCompletion = std::function<void(const std::optional<User>&, const std::optional<AuthError>&)>;

    explicit AuthService(AuthServiceOptions options, QObject* parent = nullptr);
    ~AuthService() override;

    // The installed service, or one for the current profile made on first use.
    static AuthService* shared();
    static void setShared(AuthService* service); // not owned; nullptr restores the default

    std::optional<User> currentUser() const { return m_current; }
    // The signed-in user's id; none while nobody is signed in.
    std::optional<QString> currentUserId() const
    {
        return m_current ? std::optional<QString>(m_current->uid) : std::nullopt;
    }

    // The handle may be dropped; the listener then lives as long as the service. Nothing is
    // called once `context` is destroyed (null: the service itself).
    int addStateDidChangeListener(QObject* context, StateListener listener);
    void removeStateDidChangeListener(int handle);

    QCoro::Task<AuthResult<User>> signIn(AuthCredential credential);
    QCoro::Task<AuthResult<User>> signInWithCustomToken(QString token);
    // Ends this profile's session; afterwards there is no current user.
    AuthStatus signOut();

    QCoro::Task<AuthResult<User>> signInWithEmail(QString email, QString password);
    QCoro::Task<AuthResult<User>> createUserWithEmail(QString email, QString password);
    // The same with a completion, called on the main thread.
    void signIn(const QString& email, const QString& password, EmailCompletion completion);
    void createUser(const QString& email, const QString& password, EmailCompletion completion);

    // The emulated providers' issuer; null unless emulated providers are allowed.
    const LocalIssuer* localIssuer() const { return m_issuer ? &*m_issuer : nullptr; }
    const AuthConfig& config() const { return m_options.config; }
    KeySetFetcher* keySets() const { return m_options.keySets.get(); }

signals:
    // Emitted synchronously, before any listener runs and before a sign-in's result is
    // handed back: for collaborators that must know the user at once (the cloud store).
    void currentUserChanged();

private:
    struct Outcome {
        std::optional<User> user;
        std::optional<AuthError> error;
        std::optional<StoredSession> session;
    };
    struct Listener {
        QPointer<QObject> context;
        StateListener fn;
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
    std::shared_ptr<AccountStore> m_accounts;
    std::shared_ptr<SessionStore> m_sessions;
    std::optional<LocalIssuer> m_issuer;
    std::optional<User> m_current;
    std::optional<StoredSession> m_session;
    QHash<int, Listener> m_listeners;
    int m_nextHandle = 1;
    QThreadPool m_worker;
};
