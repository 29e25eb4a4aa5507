#pragma once
// The https requests of sign-in: key sets, token endpoints and the token exchange. Every
// address must be https, except one on this machine (loopback), which may be plain http.
// Extra CA certificates (a PEM file, a setting) are trusted beside the system's.
#include <QByteArray>
#include <QHash>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QString>
#include <QList>
#include <QUrl>

#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace securehttp {

// https, or http to 127.0.0.0/8, ::1 or "localhost".
bool isAllowedUrl(const QUrl& url);

// The system's CA certificates plus those of `caFile` (none when empty or unreadable).
QSslConfiguration sslConfiguration(const QString& caFile);

struct Reply {
    int status = 0;                        // 0: no HTTP answer
    int transportError = 0;                // QNetworkReply::NetworkError
    QString errorText;                     // the transport's description when status is 0
    QByteArray body;
    QHash<QByteArray, QByteArray> headers; // names lowercased
};

// Sends the request (POST when `body` is set, else GET) with the configuration's CA
// certificates and `timeoutMs`. Redirects are not followed.
QCoro::Task<Reply> send(QNetworkAccessManager* network, QNetworkRequest request, QSslConfiguration ssl,
                        int timeoutMs, std::optional<QByteArray> body);

// An application/x-www-form-urlencoded body of the pairs, in order.
QByteArray formBody(const QList<std::pair<QString, QString>>& pairs);

} // namespace securehttp
