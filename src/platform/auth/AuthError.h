#pragma once
// Errors as values. An error carries its domain, code and one fixed, user-readable
// message; no error text ever carries a token, a password or a key.
#include <QString>
#include <optional>
#include <utility>
#include <variant>

struct AuthError {
    QString domain;
    int code = 0;
    QString message;

    QString localizedDescription() const { return message; }

    // The view model's own errors: domain "AuthError", code -1.
    static AuthError own(const QString& message) { return {QStringLiteral("AuthError"), -1, message}; }

    friend bool operator==(const AuthError&, const AuthError&) = default;
};

// The domain of the auth service's own errors, and their codes.
inline constexpr const char* kAuthServiceErrorDomain = "AuthService";
enum class AuthServiceErrorCode {
    invalidToken = 1,      // malformed, wrongly signed, expired or not meant for us
    providerNotConfigured, // no client id or key set for the provider
    invalidEmail,
    weakPassword,
    emailAlreadyInUse,
    wrongCredentials,      // unknown address or wrong password (deliberately not told apart)
    storageFailure,        // the accounts file or the session could not be read or written
    randomSourceFailure,
    serverUnavailable,     // the cloud server cannot be reached
    limitExceeded,         // the cloud server's request limits were hit
    notSignedIn,           // the operation needs a signed-in user
    invalidDisplayName,    // empty, or longer than the service keeps
    mailUnavailable,       // the service sends no mail, so no address can be confirmed
    noContactAddress,      // the profile holds no contact address to confirm
};

inline AuthError authServiceError(AuthServiceErrorCode code, const QString& message)
{
    return {QString::fromLatin1(kAuthServiceErrorDomain), int(code), message};
}

inline AuthError randomSourceError()
{
    return authServiceError(AuthServiceErrorCode::randomSourceFailure, QStringLiteral("The system's random source failed."));
}

// The value of an operation or the error it failed with.
template <class T>
class AuthResult {
public:
    // Empty: an error until a value is assigned (coroutine helpers need it).
    AuthResult() : m_v(AuthError{QString::fromLatin1(kAuthServiceErrorDomain), 0, QStringLiteral("No result")}) {}
    AuthResult(T value) : m_v(std::move(value)) {}
    AuthResult(AuthError error) : m_v(std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<0>(m_v); }
    T& value() { return std::get<0>(m_v); }
    const T* operator->() const { return &value(); }
    const AuthError& error() const { return std::get<1>(m_v); }

private:
    std::variant<T, AuthError> m_v;
};

// Outcome of an operation without a value: no error means success.
using AuthStatus = std::optional<AuthError>;
