/*
 * Implements what every backend shares: the process-wide instance, the current user and its
 * listeners, display-name checks, emulated tokens, and completion-style wrappers around the e-mail
 * coroutines. Backends call changeCurrentUser(), which emits currentUserChanged at once and then
 * queues a call to each listener on its context's thread.
 */
#include "platform/auth/AuthService.h"

#include "platform/auth/EmbeddedAuthService.h"

namespace {

QPointer<AuthService> g_installed;
// Kept apart from the pointer so that, once a service is installed, shared() returns it, or null
// after it is destroyed, instead of falling back to the embedded one.
bool g_hasInstalled = false;

// Hands the outcome of an e-mail sign-in or sign-up to its completion.
QCoro::Task<> completeWith(QCoro::Task<AuthResult<User>> task, AuthService::EmailCompletion done)
{
    // signIn and createUser do not keep the returned task; the completion runs from inside this
    // coroutine once the result arrives.
    auto result = co_await std::move(task);
    result ? done(result.value(), std::nullopt) : done(std::nullopt, result.error());
}

} // namespace

AuthCredential AuthCredential::googleCredential(const QString& idToken, const QString& accessToken)
{
    AuthCredential c;
    c.m_provider = Provider::google;
    c.m_idToken = idToken;
    c.m_accessToken = accessToken;
    return c;
}

AuthCredential AuthCredential::appleCredential(const QString& idToken, const QString& rawNonce,
                                               const std::optional<QString>& fullName)
{
    AuthCredential c;
    c.m_provider = Provider::apple;
    c.m_idToken = idToken;
    c.m_rawNonce = rawNonce;
    c.m_fullName = fullName;
    return c;
}

AuthService* AuthService::shared()
{
    if (g_hasInstalled)
        return g_installed.data();
    // Made on first use only when nothing is installed. It is never deleted and is reused after
    // setShared(nullptr).
    static AuthService* service = new EmbeddedAuthService(AuthServiceOptions::forCurrentProfile());
    return service;
}

void AuthService::setShared(AuthService* service)
{
    g_installed = service;
    g_hasInstalled = service != nullptr;
}

int AuthService::addStateDidChangeListener(QObject* context, StateListener listener)
{
    const int handle = m_nextHandle++;
    QObject* ctx = context ? context : this;
    m_listeners.insert(handle, Listener{ctx, listener});
    QPointer<AuthService> self(this);
    // The first call is queued to the context's thread and reads m_current when it runs, not at
    // registration. It is skipped if the service or the context is gone by then.
    QMetaObject::invokeMethod(ctx, [self, handle] {
        if (!self)
            return;
        auto it = self->m_listeners.constFind(handle);
        if (it != self->m_listeners.constEnd() && it->context)
            it->fn(self->m_current);
    }, Qt::QueuedConnection);
    return handle;
}

void AuthService::changeCurrentUser(const std::optional<User>& user)
{
    // Equal users mean no change, so setting the same user twice notifies nobody.
    if (user == m_current)
        return;
    m_current = user;
    emit currentUserChanged();
    QPointer<AuthService> self(this);
    for (auto it = m_listeners.constBegin(); it != m_listeners.constEnd(); ++it) {
        if (!it->context)
            continue;
        const int handle = it.key();
        // Each queued call carries the user of this change, so two quick changes reach a listener
        // as two calls in order, rather than as the latest user twice.
        QMetaObject::invokeMethod(it->context.data(), [self, handle, user] {
            if (!self)
                return;
            auto l = self->m_listeners.constFind(handle);
            if (l != self->m_listeners.constEnd() && l->context)
                l->fn(user);
        }, Qt::QueuedConnection);
    }
}

AuthStatus AuthService::checkDisplayName(const QString& name)
{
    if (name.trimmed().isEmpty())
        return authServiceError(AuthServiceErrorCode::invalidDisplayName, QStringLiteral("The display name is empty."));
    // Only the untrimmed length counts, in UTF-16 units: 1024 characters pass and 1025 fail. A
    // name of spaces only already failed the check above.
    if (name.size() > kMaxDisplayNameLength)
        return authServiceError(AuthServiceErrorCode::invalidDisplayName,
                                QStringLiteral("The display name is longer than %1 characters.").arg(kMaxDisplayNameLength));
    return std::nullopt;
}

QCoro::Task<AuthResult<bool>> AuthService::confirmContactAddress()
{
    co_return authServiceError(AuthServiceErrorCode::mailUnavailable,
                               QStringLiteral("Contact addresses are confirmed by mail, which only a cloud server sends."));
}

QCoro::Task<std::optional<QByteArray>> AuthService::emulatedToken(QString provider, EmulatedAccount account,
                                                                  std::optional<QString> nonceHash)
{
    const LocalIssuer* issuer = localIssuer();
    if (!issuer)
        co_return std::nullopt;
    // Custom tokens take no nonce, so nonceHash is used only for the other providers.
    if (provider == QLatin1String("custom"))
        co_return issuer->issueCustomToken(account);
    co_return issuer->issueIdToken(provider, account, nonceHash);
}

void AuthService::signIn(const QString& email, const QString& password, EmailCompletion completion)
{
    auto signingIn = signInWithEmail(email, password);
    completeWith(std::move(signingIn), std::move(completion));
}

void AuthService::createUser(const QString& email, const QString& password, EmailCompletion completion)
{
    auto creating = createUserWithEmail(email, password);
    completeWith(std::move(creating), std::move(completion));
}
