#pragma once
// The server's side of Zoho sign-in, the "/zohoAuth" route: a Zoho authorization code and
// the accounts domain of its region in, the code exchanged at that region's Zoho accounts
// service for an access token, the account read from it, and a custom token of our own
// issuer out. The region must be one of Zoho's published domains; the client secret is a
// setting of the server. Nothing of the request, the code or any token is logged.
#include "platform/auth/AuthError.h"
#include "platform/auth/LocalIssuer.h"

#include <QJsonObject>
#include <QObject>
#include <QSslConfiguration>

#include <qcoro/qcorotask.h>

#include <functional>

class QNetworkAccessManager;

struct ZohoExchangeConfig {
    QString clientId;
    QString clientSecret;
    QString redirectUri = QStringLiteral("brelvo://zoho");
    // The accounts service of a region; "%1" stands for its domain.
    QString accountsUrlTemplate = QStringLiteral("https://accounts.%1");
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
};

class ZohoCodeExchange : public QObject {
    Q_OBJECT
public:
    static constexpr int kTimeoutMs = 30000;
    static constexpr qsizetype kMaxRequestBytes = 8 * 1024;

    // What the route answers: the status and a JSON object with "customToken" (200) or
    // "error".
    struct Reply {
        int status = 500;
        QJsonObject body;
    };
    // Makes the custom token for an account; no value when it cannot.
    using Minter = std::function<std::optional<QByteArray>(const EmulatedAccount&)>;

    ZohoCodeExchange(ZohoExchangeConfig config, Minter mint, QObject* parent = nullptr);
    ~ZohoCodeExchange() override;

    // The route: a request body {"authCode": ..., "datacenter": ...} to its reply.
    QCoro::Task<Reply> handle(QByteArray requestBody);
    QCoro::Task<Reply> exchange(QString code, QString datacenter);

private:
    ZohoExchangeConfig m_config;
    Minter m_mint;
    QNetworkAccessManager* m_network;
};
