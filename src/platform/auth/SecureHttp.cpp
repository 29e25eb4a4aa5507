/*
 * Checks addresses, builds TLS settings with extra CA certificates, and sends single requests as
 * coroutines. Each request returns the status, body and lowercased headers, or the transport's
 * error when no HTTP answer came.
 */
#include "platform/auth/SecureHttp.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSslCertificate>

#include <qcoro/qcorosignal.h>

namespace securehttp {

bool isAllowedUrl(const QUrl& url)
{
    // Addresses carrying user info are refused in every scheme.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    if (url.scheme() != QLatin1String("http"))
        return false;
    const QHostAddress host(url.host());
    return url.host() == QLatin1String("localhost") || (!host.isNull() && host.isLoopback());
}

QSslConfiguration sslConfiguration(const QString& caFile)
{
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    if (caFile.isEmpty())
        return ssl;
    QFile f(caFile);
    if (f.open(QIODevice::ReadOnly))
        ssl.addCaCertificates(QSslCertificate::fromData(f.readAll(), QSsl::Pem));
    return ssl;
}

QCoro::Task<Reply> send(QNetworkAccessManager* network, QNetworkRequest request, QSslConfiguration ssl,
                        int timeoutMs, std::optional<QByteArray> body)
{
    request.setSslConfiguration(ssl);
    request.setTransferTimeout(timeoutMs);
    // With manual redirects, a 3xx answer comes back as its own status instead of being followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = body ? network->post(request, *body) : network->get(request);
    QPointer<QNetworkReply> guard(reply);
    if (!reply->isFinished()) {
        auto finished = qCoro(reply, &QNetworkReply::finished);
        co_await std::move(finished);
    }
    Reply out;
    // The reply was destroyed while waiting, for instance together with its network manager; it is
    // reported as cancelled, with status 0.
    if (!guard) {
        out.errorText = QStringLiteral("The request was cancelled.");
        co_return out;
    }
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status attribute means no HTTP answer arrived, as after a timeout or a connection or TLS
    // failure.
    if (!status.isValid()) {
        out.transportError = int(reply->error());
        out.errorText = reply->errorString();
        co_return out;
    }
    out.status = status.toInt();
    out.body = reply->readAll();
    for (const auto& [name, value] : reply->rawHeaderPairs())
        out.headers.insert(name.toLower(), value);
    co_return out;
}

QByteArray formBody(const QList<std::pair<QString, QString>>& pairs)
{
    QByteArray out;
    for (const auto& [name, value] : pairs) {
        if (!out.isEmpty())
            out += '&';
        // Names and values are both percent-encoded: ("a", "b c") and ("d", "&") give
        // a=b%20c&d=%26.
        out += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return out;
}

} // namespace securehttp
