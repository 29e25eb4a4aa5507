#pragma once
// A sign-in provider the auth service does not know itself: its page gives an authorization
// code, a token exchange turns the code into a custom token, and the auth service signs in
// with that token. AuthViewModel::signIn(with:) knows only these three steps.
#include "platform/auth/AuthError.h"

#include <QString>

#include <qcoro/qcorotask.h>

// The errors of such a flow: domain "CustomTokenAuthError", the case as the code.
namespace CustomTokenAuthError {
inline constexpr const char* kDomain = "CustomTokenAuthError";
enum class Code { providerNotAvailable, oauthFlowFailed, tokenExchangeFailed, backendNotConfigured, userCancelled };

inline AuthError make(Code code, const QString& message)
{
    return {QString::fromLatin1(kDomain), int(code), message};
}
inline AuthError providerNotAvailable(const QString& name)
{
    return make(Code::providerNotAvailable, name + QStringLiteral(" Sign-In is coming soon"));
}
inline AuthError oauthFlowFailed(const QString& message)
{
    return make(Code::oauthFlowFailed, QStringLiteral("OAuth flow failed: ") + message);
}
inline AuthError tokenExchangeFailed(const QString& message)
{
    return make(Code::tokenExchangeFailed, QStringLiteral("Token exchange failed: ") + message);
}
inline AuthError backendNotConfigured()
{
    return make(Code::backendNotConfigured, QStringLiteral("Backend authentication service not configured"));
}
inline AuthError userCancelled()
{
    return make(Code::userCancelled, QStringLiteral("Sign-in was cancelled"));
}
} // namespace CustomTokenAuthError

class CustomTokenAuthProvider {
public:
    virtual ~CustomTokenAuthProvider() = default;

    virtual QString providerID() const = 0;
    // Names the provider in the success log line.
    virtual QString displayName() const = 0;
    // The image the sign-in screen shows on the provider's button.
    virtual QString imageName() const = 0;

    // The provider's page; the authorization code it ends with.
    virtual QCoro::Task<AuthResult<QString>> startOAuthFlow() = 0;
    // The custom token for a code.
    virtual QCoro::Task<AuthResult<QString>> exchangeCodeForToken(QString code) = 0;
};
