/*
 * Gets a Zoho authorization code and turns it into a custom token. With a client id,
 * startBrowserFlow opens the accounts page through a BrowserFlow and parses the callback that
 * handleCallbackURL hands to it. Without one, the embedded provider page picks an identity, and a
 * random code is stored in m_codes for exchangeLocally to redeem once. exchangeCodeForToken
 * chooses the local issuer or an HTTP backend by the configured URL. Each flow takes a new number
 * from m_nextSession into m_authSession, so a finished flow that has been superseded reports
 * cancellation. The region read from callbacks persists in the settings file and drives later
 * URLs.
 */
#include "accounts/ZohoAuthProvider.h"

#include "model/SettingsPath.h"
#include "platform/auth/AuthService.h"
#include "platform/auth/LocalIssuer.h"
#include "platform/auth/SecureHttp.h"
#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QUrlQuery>

#include <qcoro/qcorosignal.h>

namespace {

// The timeout passed to securehttp::send for the HTTP exchange: 60 seconds.
constexpr int kExchangeTimeoutMs = 60000;
// The cap on unredeemed embedded codes. Once 16 are held, the whole table is cleared before the
// next code is added, so all older codes stop working.
constexpr int kMaxPendingCodes = 16;

// The page was closed by the person: the session's cancellation code.
constexpr int kSessionCancelledCode = 1;

// Carries code 1, which handleSessionCompletion turns into userCancelled.
AuthError sessionClosed()
{
    return {QStringLiteral("WebAuthenticationSession"), kSessionCancelledCode, QStringLiteral("The sign-in page was closed.")};
}

AuthError decodingError()
{
    return {QStringLiteral("DecodingError"), 0,
            QStringLiteral("The data couldn't be read because it isn't in the correct format.")};
}

// Callback items that are never written to the log.
bool secretItem(const QString& name)
{
    // The match on "token" ignores case, so for example "access_token" and "Token" are both
    // withheld from the log.
    return name == QLatin1String("code") || name == QLatin1String("state")
        || name.contains(QLatin1String("token"), Qt::CaseInsensitive);
}

} // namespace

// An empty settings path and a null auth are kept as they are. settingsFile() and auth() resolve
// them at each use.
ZohoAuthProvider::ZohoAuthProvider(QString settingsFile, AuthService* auth, ProviderPagePresenter* presenter,
                                   QObject* parent)
    : QObject(parent)
    , m_settingsFile(std::move(settingsFile))
    , m_auth(auth)
    , m_presenter(presenter)
{
}

ZohoAuthProvider::~ZohoAuthProvider() = default;

ZohoAuthProvider* ZohoAuthProvider::shared()
{
    // Created on first call, with no parent, and never deleted.
    static ZohoAuthProvider* provider = new ZohoAuthProvider;
    return provider;
}

QString ZohoAuthProvider::settingsFile() const
{
    return m_settingsFile.isEmpty() ? settingsFilePath() : m_settingsFile;
}

AuthService* ZohoAuthProvider::auth() const
{
    // m_auth is a QPointer, so if that service is destroyed this falls back to the shared service.
    return m_auth ? m_auth.data() : AuthService::shared();
}

ZohoConfig ZohoAuthProvider::config() const
{
    // A config given to setConfig wins. With no service, the default ZohoConfig has an empty
    // clientId, which sends startOAuthFlow down the embedded path.
    if (m_config)
        return *m_config;
    AuthService* service = auth();
    return service ? service->config().zoho : ZohoConfig{};
}

void ZohoAuthProvider::setBrowser(BrowserOpener* opener, BrowserWaitPresenter* presenter)
{
    m_opener = opener;
    m_waitPresenter = presenter;
}

QString ZohoAuthProvider::clientID() const
{
    return config().clientId;
}

QStringList ZohoAuthProvider::scopes() const
{
    return {QStringLiteral("AaaServer.profile.Read"), QStringLiteral("email"), QStringLiteral("profile.userphoto.READ")};
}

QString ZohoAuthProvider::tokenExchangeURL() const
{
    const QString url = config().tokenExchangeUrl;
    // The issuer name returned for an empty setting is the same exact string that
    // exchangeCodeForToken compares against to choose the local exchange.
    return url.isEmpty() ? QString::fromLatin1(LocalIssuer::kIssuer) : url;
}

QString ZohoAuthProvider::storedDatacenter() const
{
    const QString stored = QSettings(settingsFile(), QSettings::IniFormat).value(kDatacenterKey).toString();
    // An absent or unknown stored value gives the default domain, so only a known domain ever
    // reaches authorizationURL or the exchange body.
    return zohoregions::isKnownDomain(stored) ? stored : QString::fromLatin1(kDefaultDatacenter);
}

void ZohoAuthProvider::storeDatacenter(const QString& domain)
{
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.setValue(kDatacenterKey, domain);
}

QString ZohoAuthProvider::datacenterDomain(const QString& location)
{
    return zohoregions::domainForLocation(location);
}

QUrl ZohoAuthProvider::authorizationURL(const QString& state) const
{
    QUrl url(QStringLiteral("https://accounts.") + storedDatacenter() + QStringLiteral("/oauth/v2/auth"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("client_id"), clientID());
    query.addQueryItem(QStringLiteral("redirect_uri"), redirectURI());
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("scope"), scopes().join(QLatin1Char(',')));
    query.addQueryItem(QStringLiteral("access_type"), QStringLiteral("offline"));
    query.addQueryItem(QStringLiteral("prompt"), QStringLiteral("consent"));
    // With no state, the parameter is left out entirely rather than sent empty.
    if (!state.isEmpty())
        query.addQueryItem(QStringLiteral("state"), state);
    url.setQuery(query);
    return url;
}

std::optional<QString> ZohoAuthProvider::authorizationCode(const QUrl& callback)
{
    // The logged form drops the query, the fragment and the user info, so no code or state reaches
    // the log here.
    logLine(QStringLiteral("[ZohoAuth] Callback URL: ")
            + zohoregions::escapeControls(callback.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)));
    std::optional<QString> code, location, accountsServer;
    // Items in order; one written without "=" has no value at all.
    const QStringList items = callback.query(QUrl::FullyEncoded).split(QLatin1Char('&'), Qt::SkipEmptyParts);
    for (const QString& item : items) {
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        const auto decode = [](const QString& part) {
            return QUrl::fromPercentEncoding(QString(part).replace(QLatin1Char('+'), QLatin1Char(' ')).toUtf8());
        };
        const QString name = decode(eq < 0 ? item : item.left(eq));
        // An item without '=' has no value. It is logged as "nil", and for "code" it becomes an
        // empty string, which is dropped later.
        const std::optional<QString> value = eq < 0 ? std::nullopt : std::optional<QString>(decode(item.mid(eq + 1)));
        // For code, location and accounts-server, the first occurrence wins and later duplicates
        // are ignored. The code is captured before the secret check skips logging it.
        if (name == QLatin1String("code") && !code)
            code = value.value_or(QString());
        if (secretItem(name))
            continue;
        logLine(QStringLiteral("[ZohoAuth] Param: ") + zohoregions::escapeControls(name) + QStringLiteral(" = ")
                + zohoregions::escapeControls(value.value_or(QStringLiteral("nil"))));
        if (name == QLatin1String("location") && !location)
            location = value.value_or(QString());
        if (name == QLatin1String("accounts-server") && !accountsServer)
            accountsServer = value.value_or(QString());
    }
    // The location is applied first, so when an accounts-server host is also known it is the last
    // value stored.
    if (location && !location->isEmpty()) {
        const QString domain = datacenterDomain(*location);
        logLine(QStringLiteral("[ZohoAuth] Detected datacenter from location: ") + domain);
        storeDatacenter(domain);
    }
    if (accountsServer && !accountsServer->isEmpty()) {
        const QUrl server(*accountsServer);
        if (server.isValid() && !server.host().isEmpty()) {
            // remove deletes every occurrence of "accounts." in the host, so "accounts.zoho.com"
            // gives "zoho.com".
            const QString domain = server.host().remove(QStringLiteral("accounts."));
            // Only Zoho's own domains: the region decides where later sign-ins and the
            // exchange send the person and the code.
            if (zohoregions::isKnownDomain(domain)) {
                logLine(QStringLiteral("[ZohoAuth] Detected datacenter from accounts-server: ") + domain);
                storeDatacenter(domain);
            } else {
                logLine(QStringLiteral("[ZohoAuth] Ignoring accounts-server outside Zoho's regions: ")
                        + zohoregions::escapeControls(domain));
            }
        }
    }
    // An empty code is treated as no code at all.
    if (code && code->isEmpty())
        code.reset();
    return code;
}

AuthResult<QString> ZohoAuthProvider::handleSessionCompletion(const std::optional<QUrl>& callback,
                                                              const std::optional<AuthError>& error)
{
    // The waiting session is cleared whatever the outcome.
    m_authSession.reset();
    if (error) {
        // Code 1 means the page was closed and gives userCancelled. Any other error becomes
        // oauthFlowFailed with its description.
        if (error->code == kSessionCancelledCode)
            return CustomTokenAuthError::userCancelled();
        return CustomTokenAuthError::oauthFlowFailed(error->localizedDescription());
    }
    if (callback) {
        if (auto code = authorizationCode(*callback))
            return *code;
    }
    return CustomTokenAuthError::oauthFlowFailed(QStringLiteral("No authorization code in callback"));
}

bool ZohoAuthProvider::isCallbackURL(const QUrl& url)
{
    // Only the scheme and host are checked. The path and query are not.
    return url.scheme() == QLatin1String("brelvo") && url.host() == QLatin1String("zoho");
}

bool ZohoAuthProvider::handleCallbackURL(const QUrl& callback)
{
    // Without a flow waiting, the callback is refused. offer lets the flow decide whether the
    // callback's state belongs to it.
    if (!m_flow || !m_flow->isWaiting()) {
        logLine(QStringLiteral("[ZohoAuth] No sign-in is waiting for a callback"));
        return false;
    }
    if (!m_flow->offer(callback)) {
        logLine(QStringLiteral("[ZohoAuth] Ignoring a callback whose state does not match"));
        return false;
    }
    return true;
}

QCoro::Task<AuthResult<QString>> ZohoAuthProvider::startBrowserFlow()
{
    // A flow still waiting is replaced; it ends as cancelled.
    if (m_flow)
        m_flow->replace();
    // The flow is parented to this provider and scheduled for deletion once its run completes.
    auto* flow = new BrowserFlow(QStringLiteral("zoho"), m_opener, m_waitPresenter, this);
    m_flow = flow;
    // m_authSession is cleared afterwards only if it still holds this number, so an older flow
    // finishing never clears a newer one's session.
    const quint64 session = ++m_nextSession;
    m_authSession = session;
    QPointer<ZohoAuthProvider> self(this);
    QPointer<BrowserFlow> weakFlow(flow);
    // The system browser takes the place of the presentation window.
    logLine(QStringLiteral("[ZohoAuth] Looking for presentation window..."));
    // The authorization URL carries the flow's own state, which offer later checks.
    auto running = flow->run(authorizationURL(flow->state()));
    const BrowserCallback callback = co_await std::move(running);
    if (weakFlow)
        weakFlow->deleteLater();
    // If the provider was destroyed while waiting, the result is cancellation and no members are
    // touched.
    if (!self)
        co_return CustomTokenAuthError::userCancelled();
    if (m_authSession == session)
        m_authSession.reset();
    // received is parsed for a code, cancelled ends as userCancelled through code 1, and replaced
    // is cancellation. notOpened and noRandom fall through to the generic start failure.
    switch (callback.outcome) {
    case BrowserCallback::Outcome::received:
        co_return handleSessionCompletion(callback.url, std::nullopt);
    case BrowserCallback::Outcome::cancelled:
        co_return handleSessionCompletion(std::nullopt, sessionClosed());
    case BrowserCallback::Outcome::replaced:
        co_return CustomTokenAuthError::userCancelled();
    case BrowserCallback::Outcome::notOpened:
    case BrowserCallback::Outcome::noRandom:
        break;
    }
    co_return CustomTokenAuthError::oauthFlowFailed(QStringLiteral("Failed to start authentication session"));
}

QCoro::Task<AuthResult<QString>> ZohoAuthProvider::startOAuthFlow()
{
    // A configured client id alone selects the browser path.
    if (!clientID().isEmpty()) {
        auto browsing = startBrowserFlow();
        AuthResult<QString> code = co_await std::move(browsing);
        co_return code;
    }
    // The embedded page stands in for Zoho's; its code is good only for an emulated issuer.
    AuthService* service = auth();
    // The embedded page is offered only when the service offers emulated providers.
    if (!service || !service->offersEmulatedProviders())
        co_return CustomTokenAuthError::backendNotConfigured();
    ProviderPagePresenter* presenter = m_presenter ? m_presenter : ProviderPagePresenter::shared();
    if (!presenter)
        co_return CustomTokenAuthError::oauthFlowFailed(QStringLiteral("Failed to start authentication session"));
    // A session still waiting is replaced; it ends as cancelled below.
    if (m_flow)
        m_flow->replace();
    // Both paths share the counter, so a later flow of either kind makes the check below fail for
    // this one.
    const quint64 session = ++m_nextSession;
    m_authSession = session;

    QPointer<ZohoAuthProvider> self(this);
    auto page = presenter->present(QStringLiteral("zoho"));
    ProviderPageResult result = co_await std::move(page);
    // A superseded flow returns without resetting m_authSession, which now belongs to the newer
    // flow.
    if (!self || m_authSession != session)
        co_return CustomTokenAuthError::userCancelled();
    if (result.outcome == ProviderPageResult::Outcome::replaced) {
        m_authSession.reset();
        co_return CustomTokenAuthError::userCancelled();
    }
    // Passing through handleSessionCompletion clears the session and turns code 1 into
    // userCancelled.
    if (result.outcome == ProviderPageResult::Outcome::cancelled)
        co_return handleSessionCompletion(std::nullopt, sessionClosed());

    auto bytes = crypto::randomBytes(32);
    // A failed random source carries code 0, so it becomes oauthFlowFailed rather than a
    // cancellation.
    if (!bytes) {
        co_return handleSessionCompletion(
            std::nullopt, AuthError{QStringLiteral("WebAuthenticationSession"), 0,
                                    QStringLiteral("The system's random source failed.")});
    }
    // The code is 32 random bytes in base64url form, and it is the key under which the chosen
    // identity waits in m_codes.
    const QString code = QString::fromLatin1(crypto::base64UrlEncode(*bytes));
    if (m_codes.size() >= kMaxPendingCodes)
        m_codes.clear();
    m_codes.insert(code, result.identity);
    QUrl callback(redirectURI());
    callback.setQuery(QStringLiteral("code=") + code);
    co_return handleSessionCompletion(callback, std::nullopt);
}

QCoro::Task<AuthResult<QString>> ZohoAuthProvider::exchangeLocally(QString code)
{
    // Each code is single-use: it is erased before the issuer is asked, so a second exchange of
    // the same code fails even if the first issuing failed.
    const auto it = m_codes.constFind(code);
    if (it == m_codes.constEnd())
        co_return CustomTokenAuthError::tokenExchangeFailed(QStringLiteral("Invalid authorization code"));
    const ProviderIdentity identity = it.value();
    m_codes.erase(it);
    AuthService* service = auth();
    if (!service || !service->offersEmulatedProviders())
        co_return CustomTokenAuthError::backendNotConfigured();
    // The backend's emulated issuer (in this process, or the cloud server's).
    auto issuing = service->emulatedToken(QStringLiteral("custom"), EmulatedAccount::from(identity), std::nullopt);
    const std::optional<QByteArray> token = co_await std::move(issuing);
    if (!token)
        co_return CustomTokenAuthError::tokenExchangeFailed(QStringLiteral("The custom token could not be made"));
    // The token bytes are read as Latin-1 text.
    co_return QString::fromLatin1(*token);
}

QCoro::Task<AuthResult<QString>> ZohoAuthProvider::exchangeCodeForToken(QString code)
{
    const QString target = tokenExchangeURL();
    const QUrl url(target, QUrl::StrictMode);
    // Local is chosen by exact string equality with the issuer name, not by parsing the URL. Any
    // other URL must pass isAllowedUrl.
    const bool local = target == QLatin1String(LocalIssuer::kIssuer);
    if (!local && !securehttp::isAllowedUrl(url))
        co_return CustomTokenAuthError::backendNotConfigured();
    // The region is read once and sent along with the code, so the backend exchanges it at the
    // region that issued it.
    const QString domain = storedDatacenter();
    logLine(QStringLiteral("[ZohoAuth] Exchanging auth code"));
    logLine(QStringLiteral("[ZohoAuth] Datacenter: ") + domain);
    logLine(QStringLiteral("[ZohoAuth] Sending to: ") + target);
    if (local) {
        auto exchanging = exchangeLocally(code);
        AuthResult<QString> result = co_await std::move(exchanging);
        co_return result;
    }
    auto exchanging = exchangeOverHttp(url, code, domain);
    AuthResult<QString> result = co_await std::move(exchanging);
    co_return result;
}

QCoro::Task<AuthResult<QString>> ZohoAuthProvider::exchangeOverHttp(QUrl url, QString code, QString domain)
{
    // The network manager is created on first use and parented to this provider.
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // The body is compact JSON of the form {"authCode":…,"datacenter":…}.
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("authCode"), code},
                                                      {QStringLiteral("datacenter"), domain}})
                                .toJson(QJsonDocument::Compact);
    AuthService* service = auth();
    // The CA file comes from the service config, and is empty when there is no service.
    const QSslConfiguration ssl = securehttp::sslConfiguration(service ? service->config().caFile : QString());
    QPointer<ZohoAuthProvider> self(this);
    auto sending = securehttp::send(m_network, request, ssl, kExchangeTimeoutMs, body);
    const securehttp::Reply reply = co_await std::move(sending);
    if (!self)
        co_return CustomTokenAuthError::userCancelled();
    // Status 0 means no HTTP response arrived. A transport error code is reported as URLError, and
    // otherwise the response counts as invalid.
    if (reply.status == 0) {
        if (reply.transportError != 0)
            co_return AuthError{QStringLiteral("URLError"), reply.transportError, reply.errorText};
        co_return CustomTokenAuthError::tokenExchangeFailed(QStringLiteral("Invalid response"));
    }
    const QJsonDocument json = QJsonDocument::fromJson(reply.body);
    // object() of a non-object document is empty, so token is then undefined. Success needs an
    // object with a string customToken, and anything else is a decoding error.
    if (reply.status == 200) {
        const QJsonValue token = json.object().value(QLatin1String("customToken"));
        if (!json.isObject() || !token.isString())
            co_return decodingError();
        co_return token.toString();
    }
    // Other statuses use a string "error" field as the message. Without one the message is, for
    // example, "Server returned status 500".
    const QJsonValue error = json.object().value(QLatin1String("error"));
    if (json.isObject() && error.isString())
        co_return CustomTokenAuthError::tokenExchangeFailed(error.toString());
    co_return CustomTokenAuthError::tokenExchangeFailed(QStringLiteral("Server returned status ") +
                                                        QString::number(reply.status));
}
