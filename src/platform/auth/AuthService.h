#pragma once
// The auth service: who is signed in on this profile, and the ways to sign in and out.
// Two backends stand behind it: the embedded one (accounts in a file shared by the OS
// user's profiles) and the remote one (accounts on a cloud server).
//
// - The current user is restored synchronously when a service is made, without the
//   network, so a returning user is signed in before anyone asks.
// - Listeners are called on the main thread, queued: once soon after registration with the
//   current user, then at every change of the signed-in state.
// - Sign-out takes effect locally at once.
// - Provider tokens are verified against the configured keys and those of the provider's
//   key set (fetched first when the token's key is not yet known).
#include "platform/auth/AuthConfig.h"
#include "platform/auth/AuthError.h"
#include "platform/auth/LocalIssuer.h"
#include "platform/auth/User.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>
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

class AuthService : public QObject {
    Q_OBJECT
public:
    using StateListener = std::function<void(const std::optional<User>&)>;
    using EmailCompletion = std::function<void(const std::optional<User>&, const std::optional<AuthError>&)>;

    explicit AuthService(QObject* parent = nullptr) : QObject(parent) {}
    ~AuthService() override = default;

    // The installed service, or an embedded one for the current profile made on first use.
    static AuthService* shared();
    static void setShared(AuthService* service); // not owned; nullptr restores the default

    std::optional<User> currentUser() const { return m_current; }
    // The signed-in user's id; none while nobody is signed in.
    std::optional<QString> currentUserId() const
    {
        return m_current ? std::optional<QString>(m_current->uid) : std::nullopt;
    }

    // The listener lives as long as the service; nothing is called once `context` is
    // destroyed (null: the service itself).
    int addStateDidChangeListener(QObject* context, StateListener listener);

    virtual QCoro::Task<AuthResult<User>> signIn(AuthCredential credential) = 0;
    virtual QCoro::Task<AuthResult<User>> signInWithCustomToken(QString token) = 0;
    // Ends this profile's session; afterwards there is no current user.
    virtual AuthStatus signOut() = 0;

    // Renames the signed-in account: the name its session and the access rules know it by,
    // kept for later sign-ins. The current user changes once the name is stored.
    virtual QCoro::Task<AuthStatus> updateDisplayName(QString name) = 0;
    static constexpr int kMaxDisplayNameLength = 1024;
    // Refuses an empty name and one over kMaxDisplayNameLength characters.
    static AuthStatus checkDisplayName(const QString& name);

    // Mails a link to the contact address of the signed-in user's profile ("contact_email");
    // once it is opened the address finds the user for friend requests, as a login address
    // does. True when the address already counted and no mail was needed. The embedded
    // service needs no mail: the address it is given counts at once.
    virtual QCoro::Task<AuthResult<bool>> confirmContactAddress();

    virtual QCoro::Task<AuthResult<User>> signInWithEmail(QString email, QString password) = 0;
    virtual QCoro::Task<AuthResult<User>> createUserWithEmail(QString email, QString password) = 0;
    // The same with a completion, called on the main thread.
    void signIn(const QString& email, const QString& password, EmailCompletion completion);
    void createUser(const QString& email, const QString& password, EmailCompletion completion);

    // The emulated providers' issuer when it lives in this process; null otherwise.
    virtual const LocalIssuer* localIssuer() const { return nullptr; }
    // An emulated provider's token ("google.com", "apple.com" or "custom") for `account`,
    // from whichever issuer this backend trusts; none when emulated providers are off.
    virtual QCoro::Task<std::optional<QByteArray>> emulatedToken(QString provider, EmulatedAccount account,
                                                                 std::optional<QString> nonceHash);
    // Whether emulated providers may be tried at all (the remote server decides per request).
    virtual bool offersEmulatedProviders() const { return localIssuer() != nullptr; }
    virtual const AuthConfig& config() const = 0;
    // The host of the cloud server that keeps the accounts; empty when this computer does.
    virtual QString serverHost() const { return QString(); }

signals:
    // Emitted synchronously, before any listener runs and before a sign-in's result is
    // handed back: for collaborators that must know the user at once (the cloud store).
    void currentUserChanged();

protected:
    // Sets the user without telling anyone (restoring at construction).
    void restoreCurrentUser(const std::optional<User>& user) { m_current = user; }
    // Sets the user; on a change emits currentUserChanged and queues every listener.
    void changeCurrentUser(const std::optional<User>& user);

private:
    struct Listener {
        QPointer<QObject> context;
        StateListener fn;
    };

    std::optional<User> m_current;
    QHash<int, Listener> m_listeners;
    int m_nextHandle = 1;
};
