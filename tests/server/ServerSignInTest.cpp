// Sign-in with the real providers on the server: "/zohoAuth" over the server's https front,
// in front of a fake Zoho accounts service on loopback, and provider tokens verified against
// a key set the server fetches.
#include "ServerTestSupport.h"

#include "platform/auth/LocalIssuer.h"
#include "support/LocalHttpServer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSslSocket>
#include <QUrlQuery>

using namespace servertest;

namespace {

const QByteArray kCode = "1000.zoho-server-test-code";
const QByteArray kSecret = "zoho-client-secret-on-the-server";
const QByteArray kAccessToken = "1000.zoho-access-token-abc";

QByteArray post(const QByteArray& path, const QByteArray& body, const QByteArray& extraHeaders = {})
{
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

QJsonObject json(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object();
}

class ZohoOnServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("BRELVO_PG_DSN"))
            GTEST_SKIP() << "needs tests/support/with-postgres";
        zoho.route("/zoho.eu/oauth/v2/token", [this](const LocalHttpServer::Request& r) {
            if (!tokenReply.isEmpty())
                return tokenReply;
            const QUrlQuery form(QString::fromLatin1(r.body));
            if (form.queryItemValue("code", QUrl::FullyDecoded).toLatin1() != kCode)
                return LocalHttpServer::json(200, {{"error", "invalid_code"}});
            return LocalHttpServer::json(200, {{"access_token", QString::fromLatin1(kAccessToken)}});
        });
        zoho.route("/zoho.eu/oauth/user/info", [](const LocalHttpServer::Request& r) {
            if (r.headers.value("authorization") != "Zoho-oauthtoken " + kAccessToken)
                return LocalHttpServer::json(401, {{"code", "INVALID_OAUTHTOKEN"}});
            return LocalHttpServer::json(200, {{"ZUID", 5550001}, {"Email", "zed@example.eu"}, {"Display_Name", "Zed"}});
        });
        server = std::make_unique<ServerProcess>(QJsonObject{
            {"emulated_providers", false},
            {"zoho", QJsonObject{{"client_id", "1000.SERVERCLIENT"},
                                 {"client_secret", QString::fromLatin1(kSecret)},
                                 {"accounts_url", zoho.url("").toString() + "/%1"}}}});
        ASSERT_TRUE(server->start()) << server->log().toStdString();
    }

    HttpAnswer exchange(const QByteArray& body) { return rawHttp(*server, post("/zohoAuth", body)); }

    LocalHttpServer zoho;
    QByteArray tokenReply; // set: the token endpoint answers this
    std::unique_ptr<ServerProcess> server;
};

} // namespace

TEST_F(ZohoOnServer, TheCodeBecomesACustomTokenTheServerSignsInWith)
{
    const HttpAnswer answer = exchange(R"({"authCode":")" + kCode + R"(","datacenter":"zoho.eu"})");
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString() << server->log().toStdString();
    const QString customToken = json(answer.body).value("customToken").toString();
    ASSERT_FALSE(customToken.isEmpty());

    ASSERT_EQ(zoho.requests().size(), 2);
    const QUrlQuery sent(QString::fromLatin1(zoho.requests().at(0).body));
    EXPECT_EQ(sent.queryItemValue("client_id"), "1000.SERVERCLIENT");
    EXPECT_EQ(sent.queryItemValue("client_secret").toLatin1(), kSecret);
    EXPECT_EQ(sent.queryItemValue("redirect_uri", QUrl::FullyDecoded), "brelvo://zoho");

    // The custom token signs in on the same server, as the Zoho account.
    RawClient c(*server);
    ASSERT_TRUE(c.connectNow());
    const QJsonObject session = c.call("auth.sign_in_custom", {{"token", customToken}});
    ASSERT_EQ(code(session), "") << QJsonDocument(session).toJson().toStdString();
    EXPECT_EQ(session.value("user").toObject().value("display_name").toString(), "Zed");
    // Emulated providers stay off although the server has an issuer.
    EXPECT_EQ(code(c.call("auth.emulated_token", {{"provider", "custom"}, {"email", "x@example.com"}})), "failed-precondition");

    // The same body in pieces is read whole.
    const QByteArray body = R"({"authCode":")" + kCode + R"(","datacenter":"zoho.eu"})";
    const QByteArray full = post("/zohoAuth", body);
    const qsizetype headEnd = full.indexOf("\r\n\r\n") + 4;
    const HttpAnswer pieces = rawHttp(*server, full.left(headEnd + 5), {body.mid(5, 10), body.mid(15)});
    EXPECT_EQ(pieces.status, 200) << pieces.body.toStdString();

    const QString log = server->log();
    for (const QString& secret : {QString::fromLatin1(kCode), QString::fromLatin1(kSecret),
                                  QString::fromLatin1(kAccessToken), customToken})
        EXPECT_FALSE(log.contains(secret)) << log.toStdString();
}

TEST_F(ZohoOnServer, BadRequestsAndProviderFailuresGetClearAnswers)
{
    const QByteArray good = R"({"authCode":")" + kCode + R"(","datacenter":"zoho.eu"})";
    const struct {
        const char* name;
        QByteArray request;
        QByteArray tokenReply;
        int status;
        const char* error; // the JSON "error", or empty for a plain-text answer
        int zohoRequests;
    } cases[] = {
        {"not json", post("/zohoAuth", "{"), {}, 400, "Invalid request", 0},
        {"no code", post("/zohoAuth", R"({"datacenter":"zoho.eu"})"), {}, 400, "Invalid request", 0},
        {"foreign region", post("/zohoAuth", R"({"authCode":"c","datacenter":"evil.example"})"), {}, 400, "Unknown datacenter", 0},
        {"refused code", post("/zohoAuth", R"({"authCode":"1000.other","datacenter":"zoho.eu"})"), {}, 401,
         "Zoho refused the authorization code", 1},
        {"zoho down", post("/zohoAuth", good), LocalHttpServer::response(503, ""), 502,
         "The Zoho accounts service cannot be reached", 1},
        {"wrong method", "GET /zohoAuth HTTP/1.1\r\nHost: localhost\r\n\r\n", {}, 405, "Method not allowed", 0},
        {"body too large", post("/zohoAuth", QByteArray(9 * 1024, ' ') + good), {}, 413, "", 0},
        {"announced too large", "POST /zohoAuth HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", {}, 413, "", 0},
        {"bad length", "POST /zohoAuth HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", {}, 400, "", 0},
        {"chunked", "POST /zohoAuth HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {}, 400, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tokenReply = c.tokenReply;
        const qsizetype before = zoho.requests().size();
        const HttpAnswer answer = rawHttp(*server, c.request);
        EXPECT_EQ(answer.status, c.status) << answer.body.toStdString();
        if (*c.error)
            EXPECT_EQ(json(answer.body), QJsonObject({{"error", c.error}}));
        else
            EXPECT_FALSE(answer.body.isEmpty());
        EXPECT_EQ(zoho.requests().size() - before, c.zohoRequests);
    }
    // The server goes on serving.
    tokenReply.clear();
    EXPECT_EQ(exchange(good).status, 200);
    EXPECT_FALSE(server->log().contains(QString::fromLatin1(kSecret)));
}

TEST(ServerZohoConfig, OffWithoutSettingsAndRefusedWhenHalfSet)
{
    if (qEnvironmentVariableIsEmpty("BRELVO_PG_DSN"))
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess plain;
    ASSERT_TRUE(plain.start()) << plain.log().toStdString();
    EXPECT_EQ(rawHttp(plain, post("/zohoAuth", R"({"authCode":"c","datacenter":"zoho.eu"})")).status, 404);

    ServerProcess noSecret(QJsonObject{{"zoho", QJsonObject{{"client_id", "1000.X"}}}});
    EXPECT_FALSE(noSecret.start());
    EXPECT_TRUE(noSecret.log().contains("client_secret")) << noSecret.log().toStdString();
}

// A provider's tokens verified with the key set at its "jwks_uri": fetched at first use, one
// fetch for a key id the set lacks, and no fetch more within the minute.
TEST(ServerKeySets, ProviderTokensAreVerifiedAgainstTheFetchedKeySet)
{
    if (qEnvironmentVariableIsEmpty("BRELVO_PG_DSN"))
        GTEST_SKIP() << "needs tests/support/with-postgres";
    const auto published = LocalIssuer::fromKey(*crypto::Key::generate(crypto::KeyType::EcP256));
    const auto unknown = LocalIssuer::fromKey(*crypto::Key::generate(crypto::KeyType::EcP256));
    ASSERT_TRUE(published && unknown);
    QJsonObject jwk = published->publicKey().publicJwk();
    jwk.insert("kid", published->keyId());
    jwk.insert("alg", "ES256");
    LocalHttpServer keys;
    keys.route("/certs", [&](const auto&) {
        return LocalHttpServer::response(200, QJsonDocument(QJsonObject{{"keys", QJsonArray{jwk}}}).toJson(),
                                         "application/json", {"Cache-Control: public, max-age=300"});
    });
    const QJsonObject google{{"client_id", LocalIssuer::audienceFor("google.com")},
                             {"issuers", QJsonArray{LocalIssuer::kIssuer}},
                             {"algorithms", QJsonArray{"ES256"}},
                             {"jwks_uri", keys.url("/certs").toString()}};
    ServerProcess server(QJsonObject{{"emulated_providers", false},
                                     {"auth", QJsonObject{{"providers", QJsonObject{{"google", google}}}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    RawClient c(server);
    ASSERT_TRUE(c.connectNow());
    const EmulatedAccount account{"kay@example.com", "Kay", {}, {}};
    auto signIn = [&](const LocalIssuer& by) {
        return code(c.call("auth.sign_in", {{"provider", "google"},
                                            {"id_token", QString::fromLatin1(*by.issueIdToken("google.com", account))}}));
    };

    EXPECT_EQ(signIn(*unknown), "unauthenticated");
    EXPECT_EQ(keys.requests().size(), 1); // the one fetch for the unknown key, no loop
    EXPECT_EQ(signIn(*published), "");
    EXPECT_EQ(signIn(*published), "");
    EXPECT_EQ(signIn(*unknown), "unauthenticated");
    EXPECT_EQ(keys.requests().size(), 1); // cached by max-age; no second fetch within the minute
}
