// The sign-in flows of AuthViewModel: Google, Apple and custom-token providers.
#include "accounts/AuthViewModel.h"

#include "accounts/CustomTokenAuthProvider.h"
#include "platform/auth/BrowserFlow.h"
#include "platform/auth/GoogleSignInClient.h"
#include "platform/auth/LocalIssuer.h"
#include "platform/auth/ProviderPage.h"
#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"

namespace {

// The Google client's answer when the person closes its page.
AuthError googleCancelled()
{
    // The Google client's own cancellation error is reused, so a closed emulated page and a closed
    // browser page give the caller the same error.
    return GoogleSignInClient::cancelled();
}

// The Apple dialog's answer when the person closes it.
AuthError appleCancelled()
{
    return {QStringLiteral("AuthorizationError"), 1001, QStringLiteral("The user canceled the authorization attempt.")};
}

// What the Google flow throws for a missing client id or ID token.
AuthError badServerResponse()
{
    return {QStringLiteral("URLError"), -1011, QStringLiteral("The server returned a bad response.")};
}

// The page's answer as an identity, or the error the flow ends with.
AuthResult<ProviderIdentity> pageOutcome(const ProviderPageResult& result, const AuthError& cancelled)
{
    // Only an entered identity succeeds. A page the person closed yields the provider's own
    // cancellation error. A page taken over by another request falls through to the generic
    // custom-token cancellation.
    switch (result.outcome) {
    case ProviderPageResult::Outcome::entered:
        return result.identity;
    case ProviderPageResult::Outcome::cancelled:
        return cancelled;
    case ProviderPageResult::Outcome::replaced:
        break;
    }
    return CustomTokenAuthError::userCancelled();
}

} // namespace

std::optional<QString> AuthViewModel::randomNonceString(int length, const RandomSource& random)
{
    // A supplied source takes precedence over the system's. Either one must return exactly
    // `length` bytes: a short or long result counts as a failure, just like no result.
    const std::optional<QByteArray> bytes = random ? random(length) : crypto::randomBytes(length);
    if (!bytes || bytes->size() != length)
        return std::nullopt;
    QString nonce;
    nonce.reserve(length);
    for (char b : *bytes)
        nonce.append(kNonceAlphabet.at(int(static_cast<unsigned char>(b)) % kNonceAlphabet.size()));
    return nonce;
}

QString AuthViewModel::sha256(const QString& text)
{
    return crypto::sha256Hex(text);
}

QCoro::Task<AuthResult<ProviderIdentity>> AuthViewModel::providerPage(ProviderPagePresenter* presenter,
                                                                       QString provider, AuthError cancelled)
{
    // The page can outlive the view model. The guard is checked after resuming, and a destroyed
    // view model turns the answer into a cancellation.
    QPointer<AuthViewModel> self(this);
    auto page = presenter->present(provider);
    ProviderPageResult answer = co_await std::move(page);
    if (!self)
        co_return CustomTokenAuthError::userCancelled();
    co_return pageOutcome(answer, cancelled);
}

QCoro::Task<AuthStatus> AuthViewModel::completeSignIn(QCoro::Task<AuthResult<User>> signingIn, QString providerName)
{
    QPointer<AuthViewModel> self(this);
    AuthResult<User> user = co_await std::move(signingIn);
    // A service failure is returned before the liveness check, so the caller sees it even if the
    // view model has gone.
    if (!user)
        co_return user.error();
    // With the view model gone, the session is signed in but finishSignIn cannot run. The flow
    // still reports no error.
    if (!self)
        co_return std::nullopt;
    auto finishing = finishSignIn(user.value(), providerName);
    co_await std::move(finishing);
    co_return std::nullopt;
}

bool AuthViewModel::bringRunningFlowForward()
{
    if (!m_signingIn)
        return false;
    // Both the page and the browser note are brought forward, since either may belong to the
    // running flow. A presenter that was set takes precedence over the shared one.
    if (ProviderPagePresenter* page = m_presenter ? m_presenter : ProviderPagePresenter::shared())
        page->bringForward();
    if (BrowserWaitPresenter* note = m_waitPresenter ? m_waitPresenter : BrowserWaitPresenter::shared())
        note->bringForward();
    return true;
}

void AuthViewModel::setBrowser(BrowserOpener* opener, BrowserWaitPresenter* presenter)
{
    m_opener = opener;
    m_waitPresenter = presenter;
    // The client keeps the opener and note it was built with. Deleting it makes the next browser
    // sign-in build one with the new pair.
    delete m_google;
    m_google = nullptr;
}

QCoro::Task<AuthStatus> AuthViewModel::signInWithGoogle()
{
    if (bringRunningFlowForward())
        co_return std::nullopt;
    // The guard lives in the coroutine frame, so the flag stays set across every await. It is
    // cleared on whichever path the flow returns.
    RunningFlow running(this);
    // With a client id configured, Google itself in the system browser.
    if (!m_auth->config().google.clientIds.isEmpty()) {
        auto signingIn = signInWithGoogleInBrowser();
        const AuthStatus status = co_await std::move(signingIn);
        co_return status;
    }
    // Otherwise the backend's client id is its emulated issuer's audience.
    if (!m_auth->offersEmulatedProviders())
        co_return badServerResponse();
    logLine(QStringLiteral("[GoogleAuth] Looking for presentation window..."));
    ProviderPagePresenter* presenter = m_presenter ? m_presenter : ProviderPagePresenter::shared();
    if (!presenter) {
        logLine(QStringLiteral("[GoogleAuth] ERROR: No window found for OAuth presentation"));
        co_return AuthError::own(kNoWindow);
    }
    auto showing = providerPage(presenter, QStringLiteral("google"), googleCancelled());
    AuthResult<ProviderIdentity> identity = co_await std::move(showing);
    if (!identity)
        co_return identity.error();
    // The emulated provider of the backend (its local issuer, or the cloud server's).
    QPointer<AuthViewModel> self(this);
    // Unlike Apple, the Google request carries no nonce hash.
    auto issuing = m_auth->emulatedToken(QStringLiteral("google.com"), EmulatedAccount::from(identity.value()), std::nullopt);
    const std::optional<QByteArray> idToken = co_await std::move(issuing);
    // A view model destroyed while the token was being issued ends the flow as a Google
    // cancellation.
    if (!self)
        co_return googleCancelled();
    if (!idToken)
        co_return badServerResponse();
    // The emulated token is turned into text as Latin-1, and no access token is given.
    AuthCredential credential = AuthCredential::googleCredential(QString::fromLatin1(*idToken), QString());
    auto completing = completeSignIn(m_auth->signIn(credential), QStringLiteral("Google"));
    const AuthStatus status = co_await std::move(completing);
    co_return status;
}

QCoro::Task<AuthStatus> AuthViewModel::signInWithGoogleInBrowser()
{
    // The browser takes the place of the presentation window.
    logLine(QStringLiteral("[GoogleAuth] Looking for presentation window..."));
    // The client is made on first use with the configured opener and note. It is a child of the
    // view model, so it goes with it.
    if (!m_google)
        m_google = new GoogleSignInClient(m_opener, m_waitPresenter, this);
    QPointer<AuthViewModel> self(this);
    const AuthConfig& config = m_auth->config();
    auto browsing = m_google->signIn(config.google, config.caFile);
    AuthResult<GoogleTokens> tokens = co_await std::move(browsing);
    if (!self)
        co_return CustomTokenAuthError::userCancelled();
    if (!tokens) {
        const AuthError& e = tokens.error();
        // A browser that would not open maps to the same no-window error as the emulated path. A
        // replaced request maps to the generic cancellation, and any other client error is passed
        // on unchanged.
        if (e.domain == QLatin1String(GoogleSignInClient::kDomain) && e.code == GoogleSignInClient::kBrowserNotOpenedCode) {
            logLine(QStringLiteral("[GoogleAuth] ERROR: No window found for OAuth presentation"));
            co_return AuthError::own(kNoWindow);
        }
        if (e.domain == QLatin1String(GoogleSignInClient::kDomain) && e.code == GoogleSignInClient::kReplacedCode)
            co_return CustomTokenAuthError::userCancelled();
        co_return e;
    }
    // Tokens without an ID token cannot be verified, so they count as a bad server response.
    if (tokens->idToken.isEmpty())
        co_return badServerResponse();
    AuthCredential credential = AuthCredential::googleCredential(tokens->idToken, tokens->accessToken);
    auto completing = completeSignIn(m_auth->signIn(credential), QStringLiteral("Google"));
    const AuthStatus status = co_await std::move(completing);
    co_return status;
}

QCoro::Task<AuthStatus> AuthViewModel::signInWithApple()
{
    if (bringRunningFlowForward())
        co_return std::nullopt;
    RunningFlow running(this);
    // Apple's side is always the backend's emulated provider: without it, no page can succeed.
    if (!m_auth->offersEmulatedProviders())
        co_return AuthError::own(kNoAppleIdToken);
    // A failing random source is a sign-in error, never the end of the program.
    const std::optional<QString> nonce = randomNonceString(32, m_random);
    // A 32-character nonce is made, and a failed random source ends the flow with an error.
    if (!nonce)
        co_return AuthError::own(kNonceFailure);
    // The raw nonce is stored before the page opens. currentNonce therefore reflects the latest
    // attempt even when a later step fails.
    m_currentNonce = nonce;
    // The issuer gets only the hash (426), while the credential carries the raw nonce (434), so
    // the service can check that one matches the other.
    const QString hashedNonce = sha256(*nonce);

    ProviderPagePresenter* presenter = m_presenter ? m_presenter : ProviderPagePresenter::shared();
    if (!presenter)
        co_return AuthError::own(kNoWindow);
    auto showing = providerPage(presenter, QStringLiteral("apple"), appleCancelled());
    AuthResult<ProviderIdentity> identity = co_await std::move(showing);
    if (!identity)
        co_return identity.error();
    // The provider's side: the request carries the hash, the token names it.
    QPointer<AuthViewModel> self(this);
    auto issuing = m_auth->emulatedToken(QStringLiteral("apple.com"), EmulatedAccount::from(identity.value()), hashedNonce);
    const std::optional<QByteArray> idToken = co_await std::move(issuing);
    if (!self)
        co_return appleCancelled();
    if (!idToken)
        co_return AuthError::own(kNoAppleIdToken);
    // A blank or whitespace-only name gives the credential no full name at all.
    const QString name = identity->displayName.trimmed();
    const std::optional<QString> fullName = name.isEmpty() ? std::nullopt : std::optional<QString>(name);
    AuthCredential credential = AuthCredential::appleCredential(QString::fromLatin1(*idToken), *nonce, fullName);
    auto completing = completeSignIn(m_auth->signIn(credential), QStringLiteral("Apple"));
    const AuthStatus status = co_await std::move(completing);
    co_return status;
}

QCoro::Task<AuthStatus> AuthViewModel::signIn(CustomTokenAuthProvider* provider)
{
    if (bringRunningFlowForward())
        co_return std::nullopt;
    RunningFlow running(this);
    // The name is read before any await, because `provider` must stay valid only while the flow
    // runs.
    const QString providerName = provider->displayName();
    QPointer<AuthViewModel> self(this);
    auto starting = provider->startOAuthFlow();
    AuthResult<QString> code = co_await std::move(starting);
    // A failed code or exchange step returns the provider's error as given, with no liveness
    // check.
    if (!code)
        co_return code.error();
    auto exchanging = provider->exchangeCodeForToken(code.value());
    AuthResult<QString> token = co_await std::move(exchanging);
    if (!token)
        co_return token.error();
    // The view model is checked only after both provider steps. If it has gone, the custom token
    // is never used.
    if (!self)
        co_return CustomTokenAuthError::userCancelled();
    // The custom-token sign-in task is handed to completeSignIn, which awaits it and then runs
    // finishSignIn under the provider's display name.
    auto completing = completeSignIn(m_auth->signInWithCustomToken(token.value()), providerName);
    const AuthStatus status = co_await std::move(completing);
    co_return status;
}
