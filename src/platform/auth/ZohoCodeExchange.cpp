/*
 * Runs the server side of Zoho sign-in. handle checks the request body's size and shape. exchange
 * then validates the region domain and settings, posts the code to that region's token endpoint,
 * reads the account with the access token, and asks the Minter for a custom token. Every outcome,
 * success or failure, is a Reply carrying an HTTP-style status and a JSON body.
 */
#include "platform/auth/ZohoCodeExchange.h"

#include "platform/auth/SecureHttp.h"
#include "platform/auth/ZohoRegions.h"
#include "platform/log/Log.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QPointer>

namespace {

ZohoCodeExchange::Reply error(int status, const QString& text)
{
    // Every error reply has this shape: the status and {"error": text}.
    return {status, QJsonObject{{QStringLiteral("error"), text}}};
}

// Zoho's user id comes as a number or a text.
QString userId(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    // A positive number becomes its integer text (12345.0 gives "12345", fractions cut off). Zero,
    // negative numbers and other kinds give an empty id, which the caller answers with 502.
    if (v.isDouble() && v.toDouble() > 0)
        return QString::number(qint64(v.toDouble()));
    return {};
}

} // namespace

ZohoCodeExchange::ZohoCodeExchange(ZohoExchangeConfig config, Minter mint, QObject* parent)
    : QObject(parent)
    , m_config(std::move(config))
    , m_mint(std::move(mint))
    , m_network(new QNetworkAccessManager(this))
{
}

ZohoCodeExchange::~ZohoCodeExchange() = default;

QCoro::Task<ZohoCodeExchange::Reply> ZohoCodeExchange::handle(QByteArray requestBody)
{
    // Bodies over 8 KiB are refused with 413 before any parsing.
    if (requestBody.size() > kMaxRequestBytes)
        co_return error(413, QStringLiteral("Request too large"));
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(requestBody, &parse);
    const QJsonValue code = doc.object().value(QLatin1String("authCode"));
    const QJsonValue datacenter = doc.object().value(QLatin1String("datacenter"));
    // A body that is not a JSON object, or that lacks a non-empty string "authCode" or a string
    // "datacenter", gets 400. Reading the members first is harmless because a non-object document
    // yields an empty object.
    if (parse.error != QJsonParseError::NoError || !doc.isObject() || !code.isString() || code.toString().isEmpty()
        || !datacenter.isString())
        co_return error(400, QStringLiteral("Invalid request"));
    auto exchanging = exchange(code.toString(), datacenter.toString());
    Reply reply = co_await std::move(exchanging);
    co_return reply;
}

QCoro::Task<ZohoCodeExchange::Reply> ZohoCodeExchange::exchange(QString code, QString datacenter)
{
    // Only a domain on the published list may become part of the URL, since it picks the host that
    // receives the code and the client secret.
    if (!zohoregions::isKnownDomain(datacenter))
        co_return error(400, QStringLiteral("Unknown datacenter"));
    if (m_config.clientId.isEmpty() || m_config.clientSecret.isEmpty())
        co_return error(500, QStringLiteral("Zoho sign-in is not configured"));
    const QString base = m_config.accountsUrlTemplate.arg(datacenter);
    const QUrl tokenUrl(base + QStringLiteral("/oauth/v2/token"), QUrl::StrictMode);
    const QUrl infoUrl(base + QStringLiteral("/oauth/user/info"), QUrl::StrictMode);
    if (!securehttp::isAllowedUrl(tokenUrl) || !securehttp::isAllowedUrl(infoUrl))
        co_return error(500, QStringLiteral("Zoho sign-in is not configured"));
    // Only the host is logged, never the code or the form.
    logLine(QStringLiteral("ZohoCodeExchange: Exchanging a code with ") + tokenUrl.host());

    // The object can be destroyed while a request is pending. The guard is checked after each
    // await, before any member is touched, and answers 503.
    QPointer<ZohoCodeExchange> self(this);
    QNetworkRequest tokenRequest(tokenUrl);
    tokenRequest.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    const QByteArray form = securehttp::formBody({{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                                                  {QStringLiteral("client_id"), m_config.clientId},
                                                  {QStringLiteral("client_secret"), m_config.clientSecret},
                                                  {QStringLiteral("redirect_uri"), m_config.redirectUri},
                                                  {QStringLiteral("code"), code}});
    auto sending = securehttp::send(m_network, tokenRequest, m_config.ssl, kTimeoutMs, form);
    const securehttp::Reply tokenReply = co_await std::move(sending);
    if (!self)
        co_return error(503, QStringLiteral("Shutting down"));
    // Status 0 (no reply) or a server error becomes 502; other statuses fall through to the 401
    // check below.
    if (tokenReply.status == 0 || tokenReply.status >= 500)
        co_return error(502, QStringLiteral("The Zoho accounts service cannot be reached"));
    // Zoho reports a refused code with status 200 and an "error" member.
    const QJsonObject token = QJsonDocument::fromJson(tokenReply.body).object();
    const QString accessToken = token.value(QLatin1String("access_token")).toString();
    if (tokenReply.status != 200 || accessToken.isEmpty() || token.contains(QLatin1String("error")))
        co_return error(401, QStringLiteral("Zoho refused the authorization code"));

    QNetworkRequest infoRequest(infoUrl);
    infoRequest.setRawHeader("Authorization", "Zoho-oauthtoken " + accessToken.toUtf8());
    auto reading = securehttp::send(m_network, infoRequest, m_config.ssl, kTimeoutMs, std::nullopt);
    const securehttp::Reply infoReply = co_await std::move(reading);
    if (!self)
        co_return error(503, QStringLiteral("Shutting down"));
    const QJsonObject info = QJsonDocument::fromJson(infoReply.body).object();
    const QString zuid = userId(info.value(QLatin1String("ZUID")));
    if (infoReply.status != 200 || zuid.isEmpty())
        co_return error(502, QStringLiteral("The Zoho account cannot be read"));

    EmulatedAccount account;
    account.email = info.value(QLatin1String("Email")).toString().trimmed();
    account.displayName = info.value(QLatin1String("Display_Name")).toString().trimmed();
    // ZUID 12345 gives the subject "zoho:12345".
    account.subject = QStringLiteral("zoho:") + zuid;
    // An empty Minter counts as a failure to mint and gives 500.
    const auto minted = m_mint ? m_mint(account) : std::nullopt;
    if (!minted)
        co_return error(500, QStringLiteral("The custom token could not be made"));
    co_return Reply{200, QJsonObject{{QStringLiteral("customToken"), QString::fromLatin1(*minted)}}};
}
