/*
 * Builds the embedded auth service's options and runs every sign-in, sign-out and rename path
 * against the shared accounts store and the profile's session store. The constructor opens the
 * stores and the optional local issuer, then restore() brings back the profile's user if its
 * stored secret still matches the accounts file. Each sign-in checks its input on the calling
 * thread and puts the blocking part (token check, PBKDF2, account lookup, startSession) into a
 * closure. finish() runs that closure on the single worker thread, saves the new session to the
 * profile on the main thread, and only then makes the user current. m_session remembers the
 * profile's session id, so signOut and a later sign-in can delete the row they supersede.
 */
#include "platform/auth/EmbeddedAuthService.h"

#include "platform/auth/PrivateFile.h"
#include "platform/auth/SecureHttp.h"
#include "platform/auth/SignInRules.h"
#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace {

// Used only by createUserWithEmail; signing in to an existing password account does not check the
// length.
constexpr int kMinPasswordLength = 8;

// The service went away while a sign-in waited.
AuthError signInCancelled()
{
    // Uses the service domain with code 0 rather than an AuthServiceErrorCode. It is returned
    // whenever the QPointer to the service is null after an await.
    return AuthError{QString::fromLatin1(kAuthServiceErrorDomain), 0, QStringLiteral("The sign-in was cancelled.")};
}

AuthError noAccountsFile()
{
    return authServiceError(AuthServiceErrorCode::storageFailure, QStringLiteral("The accounts file is not available."));
}

} // namespace

AuthServiceOptions AuthServiceOptions::forCurrentProfile(const QString& dataDir)
{
    AuthServiceOptions o;
    // The profile folder always comes from the config location and does not depend on dataDir.
    o.profileDir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/brelvo");
    QString data = dataDir;
    if (data.isEmpty()) {
        // XDG_DATA_HOME is used only when it is absolute. Unset or relative (e.g. "rel/dir") falls
        // back to ~/.local/share, giving ~/.local/share/brelvo.
        QString base = qEnvironmentVariable("XDG_DATA_HOME");
        if (base.isEmpty() || !QDir::isAbsolutePath(base))
            base = QDir::homePath() + QStringLiteral("/.local/share");
        data = base + QStringLiteral("/brelvo");
    }
    o.config = AuthConfig::load(AuthConfig::defaultPath());
    // An accounts file named in the config wins over the data-dir default, but the issuer key
    // always lives in the data dir.
    o.accountsFile = o.config.accountsFile.isEmpty() ? data + QStringLiteral("/accounts.sqlite") : o.config.accountsFile;
    o.issuerKeyFile = data + QStringLiteral("/local-issuer.pem");
    // When the secret service is not running, keychain stays null.
    if (KeychainSecretStore::serviceRunning())
        o.keychain = std::make_shared<KeychainSecretStore>();
    return o;
}

EmbeddedAuthService::EmbeddedAuthService(AuthServiceOptions options, QObject* parent)
    : AuthService(parent)
    , m_options(std::move(options))
{
    // With one thread, the queued account-store work, PBKDF2 and session deletions run one at a
    // time. An expiry of -1 keeps that thread alive while idle.
    m_worker.setMaxThreadCount(1);
    m_worker.setExpiryTimeout(-1);
    if (!m_options.keySets)
        m_options.keySets = std::make_shared<KeySetFetcher>(securehttp::sslConfiguration(m_options.config.caFile));
    if (!m_options.config.problems.isEmpty())
        logLine(QStringLiteral("AuthService: Ignoring configuration entries: ") + m_options.config.problems.join(QStringLiteral(", ")));
    // A failed open leaves m_accounts null. restore() then returns early, and every sign-in or
    // rename returns noAccountsFile.
    auto accounts = AccountStore::open(m_options.accountsFile);
    if (accounts)
        m_accounts = accounts.value();
    else
        logLine(QStringLiteral("AuthService: ") + accounts.error().message);
    m_sessions = std::make_shared<SessionStore>(m_options.profileDir, m_options.keychain);
    if (m_options.config.allowEmulatedProviders) {
        // The issuer is opened only when emulated providers are allowed. If it fails, m_issuer
        // stays empty and sign-ins offer only the real providers' policies.
        m_issuer = LocalIssuer::open(m_options.issuerKeyFile);
        if (!m_issuer)
            logLine(QStringLiteral("AuthService: The local issuer's key cannot be loaded; emulated sign-in is off"));
    }
    // Runs synchronously, so the current user is known before the constructor returns.
    restore();
}

EmbeddedAuthService::~EmbeddedAuthService()
{
    // Waits for queued work such as session deletions; those lambdas hold their own shared_ptr to
    // the store.
    m_worker.waitForDone();
}

void EmbeddedAuthService::restore()
{
    if (!m_accounts)
        return;
    auto stored = m_sessions->load();
    if (!stored)
        return;
    // The database keeps only the SHA-256 of the secret. The session must match by id and hash,
    // and its uid must equal the one stored in the profile. Any mismatch leaves nobody signed in,
    // and the stored session is not cleared.
    auto uid = m_accounts->sessionUser(stored->id, crypto::sha256(stored->secret));
    if (!uid || *uid != stored->uid)
        return;
    // m_session is set only when the user row still exists.
    if (auto user = m_accounts->user(*uid)) {
        restoreCurrentUser(user);
        m_session = stored;
    }
}

// Replaces the session and the user together; signOut passes two nullopts.
void EmbeddedAuthService::setCurrent(const std::optional<User>& user, const std::optional<StoredSession>& session)
{
    m_session = session;
    changeCurrentUser(user);
}

IssuerPolicy EmbeddedAuthService::providerPolicy(const ProviderConfig& config, const QString& providerId,
                                         const QString& displayName, bool requireNonce) const
{
    // Gives signin::providerPolicy a reader that loads files through privatefile::read.
    return signin::providerPolicy(config, providerId, displayName, requireNonce,
                                  [](const QString& path) { return privatefile::read(path); });
}

// Runs on the worker. An account error passes through unchanged, and no session row is written for
// it.
EmbeddedAuthService::Outcome EmbeddedAuthService::startSession(const AuthResult<User>& account)
{
    if (!account)
        return Outcome{std::nullopt, account.error(), std::nullopt};
    // A 16-byte random id (base64url) names the session, and a 32-byte secret authenticates it.
    // The secret stays only in the returned StoredSession; the database gets its SHA-256. If
    // either random read fails, no row is created.
    auto id = crypto::randomBytes(16);
    auto secret = crypto::randomBytes(32);
    if (!id || !secret)
        return Outcome{std::nullopt, randomSourceError(), std::nullopt};
    StoredSession s{QString::fromLatin1(crypto::base64UrlEncode(*id)), account->uid, *secret};
    if (auto err = m_accounts->createSession(s.id, s.uid, crypto::sha256(s.secret)))
        return Outcome{std::nullopt, err, std::nullopt};
    return Outcome{account.value(), std::nullopt, s};
}

QCoro::Task<AuthResult<User>> EmbeddedAuthService::finish(std::function<Outcome()> work)
{
    // previous is captured before the first await, so the session replaced is the one that was
    // current when this sign-in began.
    QPointer<EmbeddedAuthService> self(this);
    const std::optional<StoredSession> previous = m_session;
    // Every closure passed here returns either an error or startSession's result, so a success
    // always carries both user and session.
    QFuture<Outcome> future = QtConcurrent::run(&m_worker, std::move(work));
    Outcome outcome = co_await future;
    if (!self)
        co_return signInCancelled();
    if (outcome.error)
        co_return *outcome.error;
    // The profile's record and secret are written on the main thread (the Secret Service
    // answers there).
    std::shared_ptr<AccountStore> accounts = m_accounts;
    std::shared_ptr<SessionStore> sessions = m_sessions;
    auto saving = sessions->save(*outcome.session);
    bool saved = co_await std::move(saving);
    if (!self)
        co_return signInCancelled();
    // If the profile cannot keep the secret, the new row is deleted on the worker, so the database
    // keeps no session nobody holds. The current user and m_session stay unchanged.
    if (!saved) {
        const QString id = outcome.session->id;
        m_worker.start([accounts, id] { accounts->deleteSession(id); });
        co_return authServiceError(AuthServiceErrorCode::storageFailure, QStringLiteral("The session cannot be saved."));
    }
    // A sign-in over an earlier session of this profile ends that one.
    if (previous && (!outcome.session || previous->id != outcome.session->id)) {
        // For example, signing in twice leaves only the second session's row; the deletion is
        // queued, not awaited.
        const QString oldId = previous->id;
        m_worker.start([accounts, oldId] { accounts->deleteSession(oldId); });
    }
    setCurrent(outcome.user, outcome.session);
    co_return *outcome.user;
}

QCoro::Task<AuthResult<User>> EmbeddedAuthService::signInVerified(QByteArray token, QList<IssuerPolicy> policies,
                                                          VerifyOptions verify, std::optional<QString> fullName)
{
    if (!m_accounts)
        co_return noAccountsFile();
    // The policy the verifier will pick learns the keys of its provider's key set first.
    QPointer<EmbeddedAuthService> self(this);
    // Only the first policy whose issuers include the token's "iss" can trigger a fetch.
    auto fetching = withFetchedKeys(m_options.keySets, token, std::move(policies));
    AuthResult<QList<IssuerPolicy>> withKeys = co_await std::move(fetching);
    if (!self)
        co_return signInCancelled();
    // A failed key fetch ends the sign-in before any worker work starts.
    if (!withKeys)
        co_return withKeys.error();
    policies = withKeys.value();
    auto accounts = m_accounts;
    // On the worker: verifyToken picks the policy. accountForIdentity finds or makes the account
    // keyed by provider id and subject, with a profile built from the claims and the full name
    // (empty when none).
    std::function<Outcome()> work = [this, accounts, token, policies, verify, fullName]() -> Outcome {
        auto verified = verifyToken(token, policies, verify);
        if (!verified)
            return Outcome{std::nullopt, verified.error(), std::nullopt};
        auto account = accounts->accountForIdentity(verified->providerId, verified->subject,
                                                    signin::profileFromClaims(verified->claims, fullName.value_or(QString())));
        return startSession(account);
    };
    auto finishing = finish(std::move(work));
    AuthResult<User> result = co_await std::move(finishing);
    co_return result;
}

QCoro::Task<AuthResult<User>> EmbeddedAuthService::signIn(AuthCredential credential)
{
    QList<IssuerPolicy> policies;
    VerifyOptions verify;
    std::optional<QString> fullName;
    // Any provider other than Google takes the Apple branch. When the local issuer exists, its
    // emulated policy for the same provider id is added after the real one.
    if (credential.provider() == AuthCredential::Provider::google) {
        policies << providerPolicy(m_options.config.google, QStringLiteral("google.com"), QStringLiteral("Google"), false);
        if (m_issuer)
            policies << m_issuer->policy(QStringLiteral("google.com"));
    } else {
        // Apple's policy requires a nonce. VerifyOptions carries the hash of the credential's raw
        // nonce, and only the Apple credential supplies a full name.
        policies << providerPolicy(m_options.config.apple, QStringLiteral("apple.com"), QStringLiteral("Apple"), true);
        if (m_issuer)
            policies << m_issuer->policy(QStringLiteral("apple.com"));
        verify.nonceHash = signin::nonceHash(credential.rawNonce());
        fullName = credential.fullName();
    }
    QByteArray token = credential.idToken().toUtf8();
    auto signingIn = signInVerified(std::move(token), std::move(policies), verify, fullName);
    AuthResult<User> result = co_await std::move(signingIn);
    co_return result;
}

QCoro::Task<AuthResult<User>> EmbeddedAuthService::signInWithCustomToken(QString token)
{
    QList<IssuerPolicy> policies;
    // Custom tokens use the "custom" provider id, with no nonce and no name.
    policies << providerPolicy(m_options.config.custom, QStringLiteral("custom"), QStringLiteral("Custom token"), false);
    if (m_issuer)
        policies << m_issuer->policy(QStringLiteral("custom"));
    QByteArray bytes = token.toUtf8();
    VerifyOptions verify;
    std::optional<QString> noName;
    auto signingIn = signInVerified(std::move(bytes), std::move(policies), verify, noName);
    AuthResult<User> result = co_await std::move(signingIn);
    co_return result;
}

AuthStatus EmbeddedAuthService::signOut()
{
    // The profile's stored session is cleared first. If that fails, nothing else changes and the
    // user stays signed in.
    if (!m_sessions->clear())
        return authServiceError(AuthServiceErrorCode::storageFailure, QStringLiteral("The session cannot be ended."));
    // The row deletion is queued on the worker, and signOut returns before it runs.
    if (m_session && m_accounts) {
        auto accounts = m_accounts;
        const QString id = m_session->id;
        m_worker.start([accounts, id] { accounts->deleteSession(id); });
    }
    setCurrent(std::nullopt, std::nullopt);
    return std::nullopt;
}

QCoro::Task<AuthStatus> EmbeddedAuthService::updateDisplayName(QString name)
{
    // The uid is taken before the await, so the rename targets the account that was signed in when
    // it started.
    const std::optional<User> current = currentUser();
    if (!current)
        co_return authServiceError(AuthServiceErrorCode::notSignedIn, QStringLiteral("Nobody is signed in."));
    // A refused name returns before the store is touched.
    if (AuthStatus refused = checkDisplayName(name))
        co_return refused;
    if (!m_accounts)
        co_return noAccountsFile();
    QPointer<EmbeddedAuthService> self(this);
    auto accounts = m_accounts;
    const QString uid = current->uid;
    // setDisplayName runs on the worker and returns the updated user.
    QFuture<AuthResult<User>> future =
        QtConcurrent::run(&m_worker, [accounts, uid, name] { return accounts->setDisplayName(uid, name); });
    AuthResult<User> renamed = co_await future;
    if (!self)
        co_return signInCancelled();
    if (!renamed)
        co_return renamed.error();
    // Only while the same account is still signed in here.
    if (const std::optional<User> now = currentUser(); now && now->uid == uid)
        changeCurrentUser(renamed.value());
    co_return std::nullopt;
}

QCoro::Task<AuthResult<User>> EmbeddedAuthService::signInWithEmail(QString email, QString password)
{
    if (!m_accounts)
        co_return noAccountsFile();
    // The address is checked on the calling thread before any hashing.
    if (auto err = signin::checkEmail(email))
        co_return *err;
    auto accounts = m_accounts;
    std::function<Outcome()> work = [this, accounts, email, password]() -> Outcome {
        const QByteArray secret = password.toUtf8();
        // An unknown address and an overlong password both take the same branch and give the same
        // wrongCredentials error.
        auto record = accounts->passwordRecord(email);
        if (!record || secret.size() > signin::kMaxPasswordBytes) {
            // The same work as for a real account, so timing does not tell which addresses exist.
            crypto::pbkdf2Sha256(secret.left(signin::kMaxPasswordBytes), QByteArray(signin::kSaltBytes, '\0'),
                                 m_options.passwordIterations, signin::kHashBytes);
            return Outcome{std::nullopt, signin::wrongCredentials(), std::nullopt};
        }
        // Iterations, salt and hash length come from the stored record, so records made with
        // another iteration count still verify.
        auto hash = crypto::pbkdf2Sha256(secret, record->salt, record->iterations, int(record->hash.size()));
        // A failed hash and a mismatch give the same error as an unknown address.
        if (!hash || !crypto::constantTimeEquals(*hash, record->hash))
            return Outcome{std::nullopt, signin::wrongCredentials(), std::nullopt};
        auto user = accounts->user(record->uid);
        // A password record whose user row is gone also reports wrongCredentials.
        if (!user)
            return Outcome{std::nullopt, signin::wrongCredentials(), std::nullopt};
        return startSession(*user);
    };
    auto finishing = finish(std::move(work));
    AuthResult<User> result = co_await std::move(finishing);
    co_return result;
}

QCoro::Task<AuthResult<User>> EmbeddedAuthService::createUserWithEmail(QString email, QString password)
{
    if (!m_accounts)
        co_return noAccountsFile();
    if (auto err = signin::checkEmail(email))
        co_return *err;
    if (auto err = signin::checkNewPassword(password, kMinPasswordLength))
        co_return *err;
    auto accounts = m_accounts;
    // The iteration count is read on the calling thread and stored in the new record.
    const int iterations = m_options.passwordIterations;
    std::function<Outcome()> work = [this, accounts, email, password, iterations]() -> Outcome {
        // Each account gets a fresh random salt.
        auto salt = crypto::randomBytes(signin::kSaltBytes);
        if (!salt)
            return Outcome{std::nullopt, randomSourceError(), std::nullopt};
        auto hash = crypto::pbkdf2Sha256(password.toUtf8(), *salt, iterations, signin::kHashBytes);
        // A hashing failure is reported as randomSourceError too.
        if (!hash)
            return Outcome{std::nullopt, randomSourceError(), std::nullopt};
        // The uid in the record is left empty. createPasswordAccount's result goes straight to
        // startSession, which passes on any error without creating a session.
        return startSession(accounts->createPasswordAccount(email, PasswordRecord{QString(), *salt, iterations, *hash}));
    };
    auto finishing = finish(std::move(work));
    AuthResult<User> result = co_await std::move(finishing);
    co_return result;
}

QCoro::Task<AuthResult<bool>> EmbeddedAuthService::confirmContactAddress()
{
    if (!currentUser())
        co_return authServiceError(AuthServiceErrorCode::notSignedIn, QStringLiteral("Nobody is signed in."));
    // With no prover installed, the base class gives the answer.
    if (!m_contactProver) {
        auto refusing = AuthService::confirmContactAddress();
        co_return co_await std::move(refusing);
    }
    auto proving = m_contactProver();
    co_return co_await std::move(proving);
}
