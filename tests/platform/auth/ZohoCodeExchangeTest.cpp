// The server's "/zohoAuth": the code exchanged at the region's Zoho accounts service (a fake
// on loopback), the account read with the access token, a custom token of our issuer out.
#include "platform/auth/TokenVerifier.h"
#include "platform/auth/ZohoCodeExchange.h"
#include "platform/log/Log.h"
#include "support/LocalHttpServer.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QUrlQuery>

namespace {

// Parses a form-encoded body so single fields can be compared; values with encoded characters are
// read FullyDecoded below.
QUrlQuery form(const QByteArray& body)
{
    return QUrlQuery(QString::fromLatin1(body));
}

class ZohoExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        issuer = LocalIssuer::fromKey(*crypto::Key::generate(crypto::KeyType::EcP256));
        ASSERT_TRUE(issuer);
        // The fake server serves both Zoho endpoints under a "zoho.eu" prefix; with "%1" in the
        // template replaced by the datacenter, a request for region "zoho.eu" lands on these
        // routes.
        zoho.route("/zoho.eu/oauth/v2/token", [this](const auto&) { return tokenReply; });
        // The routes return whatever tokenReply and infoReply hold when a request arrives, so a
        // test could swap a reply before calling handle.
        zoho.route("/zoho.eu/oauth/user/info", [this](const auto&) { return infoReply; });
        ZohoExchangeConfig config;
        config.clientId = "1000.TESTCLIENTID";
        config.clientSecret = "server-side-secret-value";
        config.accountsUrlTemplate = zoho.url("").toString() + "/%1";
        // Tokens are minted through this callback with the fixture's issuer, so the reply can be
        // verified against issuer->policy("custom").
        exchange = std::make_unique<ZohoCodeExchange>(config, [this](const EmulatedAccount& a) {
            return issuer->issueCustomToken(a);
        });
    }

    // handle is a coroutine; waitFor drives it to its Reply.
    ZohoCodeExchange::Reply handle(const QByteArray& body) { return QCoro::waitFor(exchange->handle(body)); }

    std::optional<LocalIssuer> issuer;
    LocalHttpServer zoho;
    std::unique_ptr<ZohoCodeExchange> exchange;
    QByteArray tokenReply = LocalHttpServer::response(200, R"({"access_token":"zoho-access-1","token_type":"Bearer"})",
                                                      "application/json");
    QByteArray infoReply = LocalHttpServer::response(
        200, R"({"ZUID":7734001,"Email":"mo@example.eu","Display_Name":"Mo Ri"})", "application/json");
};

} // namespace

TEST_F(ZohoExchange, TheCodeBecomesACustomTokenForTheZohoAccount)
{
    std::vector<QString> log;
    // Collects every log line written during the exchange so they can be searched for secrets
    // below; the sink is cleared right after.
    setLogSink([&](const QString& l) { log.push_back(l); });
    const auto reply = handle(R"({"authCode":"1000.code.abc","datacenter":"zoho.eu"})");
    setLogSink({});
    ASSERT_EQ(reply.status, 200) << QJsonDocument(reply.body).toJson().toStdString();
    const QString token = reply.body.value("customToken").toString();
    const auto verified = verifyToken(token.toLatin1(), {issuer->policy("custom")});
    ASSERT_TRUE(verified.ok()) << verified.error().message.toStdString();
    // The subject is "zoho:" followed by the ZUID from the account reply, and email and name come
    // from the same reply.
    EXPECT_EQ(verified->subject, "zoho:7734001");
    EXPECT_EQ(verified->claims.value("email").toString(), "mo@example.eu");
    EXPECT_EQ(verified->claims.value("name").toString(), "Mo Ri");

    // Exactly two calls reach the fake: the code exchange, then the account read.
    ASSERT_EQ(zoho.requests().size(), 2);
    const auto& tokenRequest = zoho.requests().at(0);
    EXPECT_EQ(tokenRequest.method, "POST");
    const QUrlQuery sent = form(tokenRequest.body);
    EXPECT_EQ(sent.queryItemValue("grant_type"), "authorization_code");
    EXPECT_EQ(sent.queryItemValue("code", QUrl::FullyDecoded), "1000.code.abc");
    EXPECT_EQ(sent.queryItemValue("client_id"), "1000.TESTCLIENTID");
    EXPECT_EQ(sent.queryItemValue("client_secret"), "server-side-secret-value");
    EXPECT_EQ(sent.queryItemValue("redirect_uri", QUrl::FullyDecoded), "brelvo://zoho");
    // The access token from the first reply goes into the second request as a "Zoho-oauthtoken"
    // authorization header.
    EXPECT_EQ(zoho.requests().at(1).headers.value("authorization"), "Zoho-oauthtoken zoho-access-1");
    // No log line may hold the code, the client secret, the access token or the custom token
    // issued.
    for (const QString& line : log) {
        for (const char* secret : {"1000.code.abc", "server-side-secret-value", "zoho-access-1"})
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
        EXPECT_FALSE(line.contains(token)) << line.toStdString();
    }
}

TEST_F(ZohoExchange, EveryFailureIsAClearReplyAndUnknownRegionsReachNoHost)
{
    const QByteArray good = R"({"authCode":"c","datacenter":"zoho.eu"})";
    // Each case names the request body, any replacement replies, the expected status and error
    // text, and how many requests reached the fake; an empty replacement falls back to the
    // fixture's good reply.
    const struct {
        const char* name;
        QByteArray body;
        QByteArray token;
        QByteArray info;
        int status;
        const char* error;
        int requests;
    } cases[] = {
        {"not json", "{", {}, {}, 400, "Invalid request", 0},
        {"no code", R"({"datacenter":"zoho.eu"})", {}, {}, 400, "Invalid request", 0},
        {"foreign region", R"({"authCode":"c","datacenter":"evil.example"})", {}, {}, 400, "Unknown datacenter", 0},
        {"region with a path", R"({"authCode":"c","datacenter":"zoho.eu/x"})", {}, {}, 400, "Unknown datacenter", 0},
        {"refused code", good, LocalHttpServer::response(200, R"({"error":"invalid_code"})", "application/json"), {},
         401, "Zoho refused the authorization code", 1},
        {"zoho down", good, LocalHttpServer::response(503, ""), {}, 502, "The Zoho accounts service cannot be reached", 1},
        {"no account", good, {}, LocalHttpServer::response(401, R"({"code":"INVALID_OAUTHTOKEN"})", "application/json"), 502,
         "The Zoho account cannot be read", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case so its request count starts at zero.
        LocalHttpServer fresh;
        fresh.route("/zoho.eu/oauth/v2/token", [&](const auto&) { return c.token.isEmpty() ? tokenReply : c.token; });
        fresh.route("/zoho.eu/oauth/user/info", [&](const auto&) { return c.info.isEmpty() ? infoReply : c.info; });
        ZohoExchangeConfig config;
        config.clientId = "1000.X";
        config.clientSecret = "s";
        config.accountsUrlTemplate = fresh.url("").toString() + "/%1";
        ZohoCodeExchange ex(config, [this](const EmulatedAccount& a) { return issuer->issueCustomToken(a); });
        const auto reply = QCoro::waitFor(ex.handle(c.body));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, QJsonObject({{"error", c.error}}));
        // Zero requests for bad bodies and unknown regions shows they are refused before any
        // network call; one request when the code is refused or the service is down shows the
        // account read is skipped.
        EXPECT_EQ(fresh.requests().size(), c.requests);
    }

    // Not configured, or configured to send the code to a plain-http host elsewhere.
    for (const char* base : {"", "http://accounts.example.com/%1"}) {
        ZohoExchangeConfig config;
        if (*base) {
            config.clientId = "1000.X";
            config.clientSecret = "s";
            config.accountsUrlTemplate = base;
        }
        // The empty token callback is never reached, since handle refuses before any exchange.
        ZohoCodeExchange ex(config, {});
        EXPECT_EQ(QCoro::waitFor(ex.handle(good)).body, QJsonObject({{"error", "Zoho sign-in is not configured"}}));
    }
}
