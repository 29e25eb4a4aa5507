/*
 * Runs one browser-based OAuth authorization-code sign-in with PKCE. signIn checks the
 * configuration and makes a verifier, then ends any waiting flow and records the new one in
 * m_flow. It listens on a loopback redirect and opens the authorization page with the flow's state
 * and the S256 challenge. After the browser answers, it posts the code and verifier to the token
 * endpoint. Each end of the flow maps to an AuthError in kDomain, or "URLError" for transport
 * failures. Text from the provider is quoted only when it looks like an OAuth error code.
 */
#include "platform/auth/GoogleSignInClient.h"

#include "platform/auth/LoopbackRedirect.h"
#include "platform/auth/SecureHttp.h"
#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QUrlQuery>

namespace {

AuthError failed(const QString& message)
{
    return {QString::fromLatin1(GoogleSignInClient::kDomain), GoogleSignInClient::kUnknownCode, message};
}

// An OAuth error code as the provider sends it ("invalid_grant"); anything else is not quoted.
QString errorCode(const QString& text)
{
    // For example, "invalid_grant" is quoted as is. Text with spaces, an empty string or more than
    // 64 characters becomes "unknown error".
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_.-]{1,64}$"));
    return re.match(text).hasMatch() ? text : QStringLiteral("unknown error");
}

QString randomText()
{
    const auto bytes = crypto::randomBytes(32);
    // An empty string means the random source failed; signIn checks for it.
    return bytes ? QString::fromLatin1(crypto::base64UrlEncode(*bytes)) : QString();
}

} // namespace

GoogleSignInClient::GoogleSignInClient(BrowserOpener* opener, BrowserWaitPresenter* presenter, QObject* parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
    , m_opener(opener)
    , m_presenter(presenter)
{
}

GoogleSignInClient::~GoogleSignInClient()
{
    // The destructor ends a waiting flow, like signOut.
    signOut();
}

AuthError GoogleSignInClient::cancelled()
{
    return {QString::fromLatin1(kDomain), kCancelledCode, QStringLiteral("The user canceled the sign-in flow.")};
}

QString GoogleSignInClient::codeChallenge(const QString& verifier)
{
    // The verifier is base64url text, so its Latin-1 bytes are its exact ASCII bytes.
    return QString::fromLatin1(crypto::base64UrlEncode(crypto::sha256(verifier.toLatin1())));
}

void GoogleSignInClient::signOut()
{
    // Acts only on the flow recorded in m_flow, and only if that flow still exists.
    if (m_flow)
        m_flow->replace();
}

QCoro::Task<AuthResult<GoogleTokens>> GoogleSignInClient::signIn(ProviderConfig config, QString caFile)
{
    // An empty clientIds list yields an empty id and the configuration error below.
    const QString clientId = config.clientIds.value(0);
    const QUrl authorization(config.raw.value(QLatin1String("authorization_endpoint")).toString(), QUrl::StrictMode);
    const QUrl tokenEndpoint(config.raw.value(QLatin1String("token_endpoint")).toString(), QUrl::StrictMode);
    if (clientId.isEmpty() || !securehttp::isAllowedUrl(authorization) || !securehttp::isAllowedUrl(tokenEndpoint))
        co_return failed(QStringLiteral("Google sign-in is not configured correctly."));
    const QString verifier = randomText();
    if (verifier.isEmpty())
        co_return failed(QStringLiteral("The system's random source failed."));

    // Any earlier waiting flow is ended before the new one is recorded.
    signOut();
    auto* flow = new BrowserFlow(QStringLiteral("google"), m_opener, m_presenter, this);
    m_flow = flow;
    QPointer<BrowserFlow> weakFlow(flow);
    // Accepts only path "/" while the flow exists, and only if the flow's offer takes the URL. The
    // log line quotes nothing from the URL.
    auto* redirect = new LoopbackRedirect([weakFlow](const QUrl& url) {
        if (!weakFlow || url.path() != QLatin1String("/"))
            return false;
        if (weakFlow->offer(url))
            return true;
        logLine(QStringLiteral("[GoogleAuth] Ignoring a callback whose state does not match"));
        return false;
    }, flow);
    if (!redirect->listen()) {
        // When listening fails, the flow is discarded without ever being run.
        flow->deleteLater();
        co_return failed(QStringLiteral("The sign-in could not listen for the browser's answer."));
    }
    const QString redirectUri = redirect->redirectUri().toString();

    QUrl page = authorization;
    QUrlQuery query(page);
    query.addQueryItem(QStringLiteral("client_id"), clientId);
    query.addQueryItem(QStringLiteral("redirect_uri"), redirectUri);
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("scope"), kScopes);
    query.addQueryItem(QStringLiteral("code_challenge"), codeChallenge(verifier));
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    // The state comes from the flow, and the flow's offer checks callbacks against it.
    query.addQueryItem(QStringLiteral("state"), flow->state());
    page.setQuery(query);

    QPointer<GoogleSignInClient> self(this);
    auto running = flow->run(page);
    const BrowserCallback callback = co_await std::move(running);
    // The flow is deleted after its run whatever the outcome; weakFlow guards against it being
    // gone already.
    if (weakFlow)
        weakFlow->deleteLater();
    if (!self)
        co_return cancelled();
    switch (callback.outcome) {
    case BrowserCallback::Outcome::received:
        break;
    case BrowserCallback::Outcome::cancelled:
        co_return cancelled();
    case BrowserCallback::Outcome::replaced:
        co_return AuthError{QString::fromLatin1(kDomain), kReplacedCode, QStringLiteral("Sign-in was cancelled")};
    case BrowserCallback::Outcome::notOpened:
        co_return AuthError{QString::fromLatin1(kDomain), kBrowserNotOpenedCode,
                            QStringLiteral("The web browser could not be opened.")};
    case BrowserCallback::Outcome::noRandom:
        co_return failed(QStringLiteral("The system's random source failed."));
    }

    const QUrlQuery answer(callback.url);
    // The provider's access_denied is reported as a user cancel.
    if (answer.hasQueryItem(QStringLiteral("error"))) {
        const QString error = answer.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
        if (error == QLatin1String("access_denied"))
            co_return cancelled();
        co_return failed(QStringLiteral("Google sign-in failed: ") + errorCode(error));
    }
    const QString code = answer.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (code.isEmpty())
        co_return failed(QStringLiteral("No authorization code in the callback."));

    QList<std::pair<QString, QString>> form{{QStringLiteral("code"), code},
                                            {QStringLiteral("client_id"), clientId}};
    // The client secret is sent only when one is configured.
    if (!config.clientSecret.isEmpty())
        form.append({QStringLiteral("client_secret"), config.clientSecret});
    form.append({QStringLiteral("redirect_uri"), redirectUri});
    form.append({QStringLiteral("grant_type"), QStringLiteral("authorization_code")});
    form.append({QStringLiteral("code_verifier"), verifier});
    QNetworkRequest request(tokenEndpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader("Accept", "application/json");
    auto sending = securehttp::send(m_network, request, securehttp::sslConfiguration(caFile), kExchangeTimeoutMs,
                                    securehttp::formBody(form));
    const securehttp::Reply reply = co_await std::move(sending);
    if (!self)
        co_return cancelled();
    // Status 0 means there was no HTTP answer; the transport error code is passed through under
    // the "URLError" domain.
    if (reply.status == 0)
        co_return AuthError{QStringLiteral("URLError"), reply.transportError, reply.errorText};
    // The body is parsed before the status check so the error field can be quoted. A non-JSON body
    // gives an empty object and "unknown error".
    const QJsonObject json = QJsonDocument::fromJson(reply.body).object();
    if (reply.status != 200)
        co_return failed(QStringLiteral("Google refused the sign-in: ")
                         + errorCode(json.value(QLatin1String("error")).toString()));
    // A missing token becomes an empty string.
    co_return GoogleTokens{json.value(QLatin1String("id_token")).toString(),
                           json.value(QLatin1String("access_token")).toString()};
}
