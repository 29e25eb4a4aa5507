#pragma once
// The signed-in user and the user's own profile document (users/{uid}). The root view picks
// its screen from userSession (none: sign-in) and needsProfileSetup (true: profile set-up).
// Main thread only. Failures that are not the platform's own are AuthError values of the
// domain "AuthError", code -1.
#include "accounts/SignInHooks.h"
#include "platform/auth/AuthError.h"
#include "platform/auth/AuthService.h"
#include "platform/auth/User.h"
#include "platform/cloud/CloudStore.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class BrowserOpener;
class BrowserWaitPresenter;
class CustomTokenAuthProvider;
class GoogleSignInClient;
class ProviderPagePresenter;
struct ProviderIdentity;

class AuthViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY userSessionChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool needsProfileSetup READ needsProfileSetup NOTIFY needsProfileSetupChanged)
    Q_PROPERTY(QString userName READ userName NOTIFY userNameChanged)
    Q_PROPERTY(QString userAvatarURL READ userAvatarURL NOTIFY userAvatarURLChanged)
    Q_PROPERTY(QString userContactEmail READ userContactEmail NOTIFY userContactEmailChanged)
    Q_PROPERTY(bool isUsingPrivateRelay READ isUsingPrivateRelay NOTIFY isUsingPrivateRelayChanged)
    Q_PROPERTY(QString contactAddressNote READ contactAddressNote NOTIFY contactAddressChanged)

public:
    static inline const QString kNoUserSession = QStringLiteral("No user session");
    static inline const QString kNoAppleIdToken = QStringLiteral("Unable to get Apple ID token");
    static inline const QString kNoWindow = QStringLiteral("No window found. Please try clicking the menu bar icon first.");
    // The e-mail domain of Apple's private relay.
    static inline const QString kPrivateRelayDomain = QStringLiteral("privaterelay.appleid.com");
    // The Apple nonce's characters: digits, the upper-case letters without W, the lower-case
    // letters, "-", "." and "_" (64 in all).
    static inline const QString kNonceAlphabet =
        QStringLiteral("0123456789ABCDEFGHIJKLMNOPQRSTUVXYZabcdefghijklmnopqrstuvwxyz-._");
    static inline const QString kNonceFailure =
        QStringLiteral("Unable to generate nonce: the system's random source failed.");
    using RandomSource = std::function<std::optional<QByteArray>(qsizetype)>;

    // Whether the contact address finds the user: the account screen shows it beside the
    // address, and profile set-up tells it once saved.
    enum class ContactAddressState {
        none,          // no contact address
        confirmed,     // it finds the user (on the embedded cloud as soon as it is given)
        unconfirmed,   // not yet, and no link was asked for in this run
        linkMailed,    // the server mailed a link to it; it counts once opened
        cannotConfirm, // the server cannot confirm it (no mail), or the request failed
    };
    static inline const QString kContactConfirmed = QStringLiteral("Confirmed: friends can find you by this address.");
    static inline const QString kContactUnconfirmed =
        QStringLiteral("Not confirmed yet: friends cannot find you by this address.");
    static inline const QString kContactLinkMailed =
        QStringLiteral("A confirmation link was mailed to this address. Friends can find you by it once you open it.");
    // Before the reason the server or the service gave.
    static inline const QString kContactNotConfirmable = QStringLiteral("Friends cannot find you by this address: ");

    // Null collaborators mean the shared instances; null hooks mean the do-nothing ones.
    explicit AuthViewModel(AuthService* auth = nullptr, CloudStore* db = nullptr,
                           std::shared_ptr<SignInHooks> hooks = nullptr, QObject* parent = nullptr);
    ~AuthViewModel() override;

    const std::optional<User>& userSession() const { return m_userSession; }
    const std::optional<User>& currentUser() const { return m_currentUser; }
    bool isSignedIn() const { return m_userSession.has_value(); }
    bool isLoading() const { return m_isLoading; }
    bool needsProfileSetup() const { return m_needsProfileSetup; }
    QString userName() const { return m_userName; }
    QString userAvatarURL() const { return m_userAvatarURL; }
    QString userContactEmail() const { return m_userContactEmail; }
    bool isUsingPrivateRelay() const { return m_isUsingPrivateRelay; }
    ContactAddressState contactAddressState() const { return m_contactState; }
    // The state in words; empty without a contact address.
    QString contactAddressNote() const { return m_contactNote; }

    // The raw nonce of the latest Apple sign-in.
    const std::optional<QString>& currentNonce() const { return m_currentNonce; }

    AuthService* auth() const { return m_auth; }
    CloudStore* db() const { return m_db; }
    SignInHooks& hooks() const { return *m_hooks; }

    // Never fails: a read error is logged and sends the user straight to the panel.
    QCoro::Task<> checkProfileCompletion();
    QCoro::Task<AuthStatus> completeProfileSetup(QString name, QString avatarURL, std::optional<QString> contactEmail);
    // Never fails: a read error is logged and changes nothing.
    QCoro::Task<> fetchUserProfile();
    QCoro::Task<AuthStatus> updateProfile(QString name, QString avatarURL);
    // Asks the auth service to confirm the stored contact address (a server mails a link);
    // the outcome goes to contactAddressState. Never fails.
    QCoro::Task<> confirmContactAddress();
    // Writes the account's e-mail at every sign-in, and its name and photo only where the
    // profile holds none of its own; a failure is logged and the sign-in goes on.
    QCoro::Task<> createUserDocument(User user);
    // What every successful sign-in ends with, each step awaited in turn.
    QCoro::Task<> finishSignIn(User user, QString providerName);
    // Stops listener and presence, signs out of Google and the auth service, stops the
    // local-network services, then clears the session. A failed service sign-out restarts
    // presence and the listener (the Google client stays signed out) and is returned.
    AuthStatus signOut();

    static AuthError fromCloudError(const CloudError& error);
    // Whether an account address is one of Apple's private relay (false without one).
    static bool isPrivateRelayAddress(const std::optional<QString>& email);

    // The sign-in flows. Each asks the provider's page (ProviderPagePresenter::shared()
    // unless one is set) for the identity, has the auth service verify what the provider
    // signed, then runs finishSignIn. Any failure, a cancelled page included, is returned
    // unchanged for the screen to show.
    // One flow at a time: asked for while one runs, a flow does not start; the running one's
    // page (or browser note) comes forward and the call returns no error, the running flow
    // reporting its own outcome.
    QCoro::Task<AuthStatus> signInWithApple();
    QCoro::Task<AuthStatus> signInWithGoogle();
    // `provider` must live until the flow ends (the shared providers live for the run).
    QCoro::Task<AuthStatus> signIn(CustomTokenAuthProvider* provider);

    // `length` characters of kNonceAlphabet, byte b giving the character at b modulo 64. No
    // value when the random source fails. A null source means the system's.
    static std::optional<QString> randomNonceString(int length, const RandomSource& random = {});
    // SHA-256 of the text's UTF-8 bytes as 64 lowercase hexadecimal digits.
    static QString sha256(const QString& text);

    // True while a sign-in flow runs.
    bool isSigningIn() const { return m_signingIn; }

    void setRandomSource(RandomSource random) { m_random = std::move(random); }
    void setProviderPagePresenter(ProviderPagePresenter* presenter) { m_presenter = presenter; }
    // The browser and its note for the real Google sign-in (null: the installed ones).
    void setBrowser(BrowserOpener* opener, BrowserWaitPresenter* presenter);

signals:
    void userSessionChanged();
    void currentUserChanged();
    void isLoadingChanged();
    void needsProfileSetupChanged();
    void userNameChanged();
    void userAvatarURLChanged();
    void userContactEmailChanged();
    void isUsingPrivateRelayChanged();
    void contactAddressChanged();

private:
    // Marks a flow as running for as long as it lives.
    class RunningFlow {
    public:
        explicit RunningFlow(AuthViewModel* vm) : m_vm(vm) { vm->m_signingIn = true; }
        ~RunningFlow()
        {
            if (m_vm)
                m_vm->m_signingIn = false;
        }
        RunningFlow(const RunningFlow&) = delete;
        RunningFlow& operator=(const RunningFlow&) = delete;

    private:
        QPointer<AuthViewModel> m_vm;
    };
    // With a flow running: brings its window forward and returns true.
    bool bringRunningFlowForward();

    void setUserSession(const std::optional<User>& user);
    void setNeedsProfileSetup(bool v);
    void setUserName(const QString& v);
    void setUserAvatarURL(const QString& v);
    void setUserContactEmail(const QString& v);
    void setIsUsingPrivateRelay(bool v);
    void setContactAddressState(ContactAddressState state, const QString& note, const QString& address);
    // The state as the profile document shows it (a link mailed in this run is kept).
    void showStoredContactAddress(const QString& contact, const std::optional<QString>& proven);
    void keepContactEmail(const QString& stored);
    // Asks the auth service to confirm `contact` and shows the answer.
    QCoro::Task<> askToConfirm(QString contact);
    CloudDocumentRef userDocument(const QString& uid) const;
    // After a saved profile: the session takes the chosen name too (the header and friend
    // requests show the session's name). A failure is logged.
    QCoro::Task<> renameSession(QString name);
    // Merges fields into the profile document at ref; once written, renames the session and
    // shows the name and avatar (unless the view model went meanwhile).
    QCoro::Task<AuthStatus> saveProfile(CloudDocumentRef ref, CloudMap fields, QString name, QString avatarURL);
    // Shows the provider's page; the view model gone meanwhile counts as a cancelled sign-in.
    QCoro::Task<AuthResult<ProviderIdentity>> providerPage(ProviderPagePresenter* presenter, QString provider,
                                                           AuthError cancelled);
    // Google's own page in the system browser, its tokens verified by the auth service.
    QCoro::Task<AuthStatus> signInWithGoogleInBrowser();
    // Awaits the auth service's sign-in, then runs finishSignIn unless the view model went.
    QCoro::Task<AuthStatus> completeSignIn(QCoro::Task<AuthResult<User>> signingIn, QString providerName);

    AuthService* m_auth;
    CloudStore* m_db;
    std::shared_ptr<SignInHooks> m_hooks;

    std::optional<User> m_userSession;
    std::optional<User> m_currentUser;
    bool m_isLoading = false;
    bool m_needsProfileSetup = false;
    QString m_userName;
    QString m_userAvatarURL;
    QString m_userContactEmail;
    bool m_isUsingPrivateRelay = false;
    ContactAddressState m_contactState = ContactAddressState::none;
    QString m_contactNote;
    QString m_contactStateAddress; // the address the state is about
    bool m_signingIn = false;
    std::optional<QString> m_currentNonce;
    RandomSource m_random;
    ProviderPagePresenter* m_presenter = nullptr;
    BrowserOpener* m_opener = nullptr;
    BrowserWaitPresenter* m_waitPresenter = nullptr;
    GoogleSignInClient* m_google = nullptr; // the Google sign-in client, made at first use
};
