#pragma once
// Google sign-in for an installed application: the system browser with a redirect to a
// one-flow listener on 127.0.0.1, PKCE (S256) and a random state, then the code exchanged
// at the configured token endpoint for the ID and access tokens. Only https endpoints (or
// http on loopback) are used. One flow at a time: a new one replaces a waiting one. No code,
// verifier, state, secret or token is ever logged.
#include "platform/auth/AuthConfig.h"
#include "platform/auth/AuthError.h"
#include "platform/auth/BrowserFlow.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

struct GoogleTokens {
    QString idToken; // empty when the answer had none
    QString accessToken;
};

class GoogleSignInClient : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kDomain = "GIDSignIn";
    static constexpr int kUnknownCode = -1;
    static constexpr int kCancelledCode = -5;
    // Ends of a flow the caller words itself.
    static constexpr int kBrowserNotOpenedCode = -100;
    static constexpr int kReplacedCode = -101;
    static constexpr int kExchangeTimeoutMs = 60000;
    static inline const QString kScopes = QStringLiteral("openid email profile");

    // Null opener or presenter: the installed ones.
    explicit GoogleSignInClient(BrowserOpener* opener = nullptr, BrowserWaitPresenter* presenter = nullptr,
                                QObject* parent = nullptr);
    ~GoogleSignInClient() override;

    static AuthError cancelled();

    // `config`: the client id (first of its ids), "authorization_endpoint", "token_endpoint"
    // and the client secret; `caFile`: extra CA certificates.
    QCoro::Task<AuthResult<GoogleTokens>> signIn(ProviderConfig config, QString caFile);
    // Ends a waiting flow; nothing else is kept between sign-ins.
    void signOut();

    // The PKCE challenge of a verifier: base64url(SHA-256(verifier)).
    static QString codeChallenge(const QString& verifier);

private:
    QNetworkAccessManager* m_network;
    BrowserOpener* m_opener;
    BrowserWaitPresenter* m_presenter;
    QPointer<BrowserFlow> m_flow;
};
