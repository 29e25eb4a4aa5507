#pragma once
// Zoho sign-in's server side for tests: the token exchange backend ("/zohoAuth", https) with
// the real exchange class, in front of a fake Zoho accounts service on loopback (region
// "zoho.eu") that knows one authorization code.
#include "platform/auth/ZohoCodeExchange.h"
#include "support/LocalHttpServer.h"
#include "support/TestTls.h"

#include <QUrlQuery>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

// The server's route: the exchange's reply as an HTTP answer.
inline QCoro::Task<> answerExchange(ZohoCodeExchange* exchange, QByteArray body, LocalHttpServer::Respond respond)
{
    auto handling = exchange->handle(body);
    const ZohoCodeExchange::Reply reply = co_await std::move(handling);
    respond(LocalHttpServer::json(reply.status, reply.body));
}

// The token exchange backend on https, in front of a fake Zoho accounts service on loopback.
class FakeZohoBackend {
public:
    static inline const QString kCode = QStringLiteral("1000.zoho-test-authorization-code");

    // `issuer`: the embedded backend's issuer, found when a token is made.
    FakeZohoBackend(const TestTls& tls, std::function<const LocalIssuer*()> issuer)
        : backend(&tls.server)
    {
        accounts.route("/zoho.eu/oauth/v2/token", [](const LocalHttpServer::Request& r) {
            const QUrlQuery form(QString::fromLatin1(r.body));
            if (form.queryItemValue("code", QUrl::FullyDecoded) != kCode)
                return LocalHttpServer::json(200, {{"error", "invalid_code"}});
            return LocalHttpServer::json(200, {{"access_token", "1000.zoho-access-token"}});
        });
        accounts.route("/zoho.eu/oauth/user/info", [](const auto&) {
            return LocalHttpServer::json(200, {{"ZUID", 90001}, {"Email", "zed@example.eu"}, {"Display_Name", "Zed"}});
        });
        ZohoExchangeConfig config;
        config.clientId = "1000.TESTCLIENT";
        config.clientSecret = "zoho-server-secret";
        config.accountsUrlTemplate = accounts.url("").toString() + "/%1";
        exchange = std::make_unique<ZohoCodeExchange>(config, [issuer](const EmulatedAccount& a) {
            return issuer()->issueCustomToken(a);
        });
        backend.routeAsync("/zohoAuth", [this](const LocalHttpServer::Request& r, LocalHttpServer::Respond respond) {
            exchangeBodies << r.body;
            answerExchange(exchange.get(), r.body, std::move(respond));
        });
    }

    LocalHttpServer backend;
    LocalHttpServer accounts;
    std::unique_ptr<ZohoCodeExchange> exchange;
    QList<QByteArray> exchangeBodies;
};

