// The providers' key sets: fetched over https (or http on loopback), cached by max-age, one
// more fetch for an unknown key id, and never more than one fetch a minute.
#include "platform/auth/KeySetFetcher.h"
#include "platform/auth/SecureHttp.h"
#include "support/LocalHttpServer.h"
#include "support/TestTls.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

QJsonObject jwk(const crypto::Key& key, const QString& kid)
{
    QJsonObject j = key.publicJwk();
    j.insert("kid", kid);
    j.insert("alg", "ES256");
    return j;
}

class KeySets : public ::testing::Test {
protected:
    void SetUp() override
    {
        k1 = *crypto::Key::generate(crypto::KeyType::EcP256);
        k2 = *crypto::Key::generate(crypto::KeyType::EcP256);
        published = {jwk(k1, "k1")};
        server.route("/certs", [this](const auto&) {
            const QByteArray body = QJsonDocument(QJsonObject{{"keys", published}}).toJson();
            return LocalHttpServer::response(200, body, "application/json", {"Cache-Control: public, max-age=" + maxAge});
        });
        fetcher.setClock([this] { return now; });
    }

    AuthResult<KeySetFetcher::Keys> keys(const QString& kid, const QString& uri = QString())
    {
        return QCoro::waitFor(fetcher.keys(uri.isEmpty() ? server.url("/certs").toString() : uri, kid));
    }
    int requests() const { return int(server.requests().size()); }

    crypto::Key k1, k2;
    QJsonArray published;
    QByteArray maxAge = "300";
    LocalHttpServer server;
    KeySetFetcher fetcher;
    QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
};

} // namespace

TEST_F(KeySets, CachedByMaxAgeRefetchedOnceForAnUnknownKidAtMostOnceAMinute)
{
    // The first use fetches; a known kid within max-age does not.
    auto first = keys("k1");
    ASSERT_TRUE(first.ok()) << first.error().message.toStdString();
    EXPECT_TRUE(first->contains("k1"));
    EXPECT_EQ(requests(), 1);
    now = now.addSecs(30);
    EXPECT_TRUE(keys("k1")->contains("k1"));
    EXPECT_EQ(requests(), 1);

    // The provider rotates: an unknown kid within the minute waits; after it, one refetch.
    published = {jwk(k1, "k1"), jwk(k2, "k2")};
    EXPECT_FALSE(keys("k2")->contains("k2"));
    EXPECT_EQ(requests(), 1);
    now = now.addSecs(31);
    EXPECT_TRUE(keys("k2")->contains("k2"));
    EXPECT_EQ(requests(), 2);

    // A kid nobody publishes: one refetch a minute, however often it is asked for.
    now = now.addSecs(61);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(keys("k9")->contains("k9"));
    EXPECT_EQ(requests(), 3);

    // Past max-age a known kid is fetched again, but still not twice in one minute.
    maxAge = "10";
    now = now.addSecs(301);
    EXPECT_TRUE(keys("k1")->contains("k1"));
    EXPECT_EQ(requests(), 4);
    now = now.addSecs(20);
    EXPECT_TRUE(keys("k1")->contains("k1")); // stale, but the minute is not over
    EXPECT_EQ(requests(), 4);
    now = now.addSecs(41);
    EXPECT_TRUE(keys("k1")->contains("k1"));
    EXPECT_EQ(requests(), 5);
    EXPECT_EQ(fetcher.fetchCount(), 5);
}

TEST_F(KeySets, OnlyHttpsOrLoopbackAndOnlyAKeySet)
{
    for (const char* uri : {"http://example.com/certs", "ftp://127.0.0.1/certs", "not a url", "https://user@127.0.0.1/certs"}) {
        SCOPED_TRACE(uri);
        const auto r = keys("k1", uri);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "The provider's signing keys cannot be fetched.");
    }
    EXPECT_EQ(fetcher.fetchCount(), 0);

    for (const QByteArray& body : {QByteArray("{\"keys\": 1}"), QByteArray("not json"), QByteArray()}) {
        LocalHttpServer bad;
        bad.route("/certs", [&](const auto&) { return LocalHttpServer::response(200, body, "application/json"); });
        EXPECT_FALSE(keys("k1", bad.url("/certs").toString()).ok()) << body.toStdString();
    }
    LocalHttpServer missing;
    EXPECT_FALSE(keys("k1", missing.url("/certs").toString()).ok());
}

TEST(KeySetsOverTls, TheConfiguredCaIsTrustedAndNothingElse)
{
    QTemporaryDir dir;
    const auto tls = TestTls::make(dir.path());
    ASSERT_TRUE(tls);
    LocalHttpServer server(&tls->server);
    const auto key = crypto::Key::generate(crypto::KeyType::EcP256);
    server.route("/certs", [&](const auto&) {
        return LocalHttpServer::response(200, QJsonDocument(QJsonObject{{"keys", QJsonArray{jwk(*key, "t1")}}}).toJson(),
                                         "application/json");
    });
    const QString uri = server.url("/certs").toString();
    ASSERT_TRUE(uri.startsWith("https://127.0.0.1:"));

    KeySetFetcher trusting(securehttp::sslConfiguration(tls->caFile));
    const auto ok = QCoro::waitFor(trusting.keys(uri, "t1"));
    ASSERT_TRUE(ok.ok()) << ok.error().message.toStdString();
    EXPECT_TRUE(ok->contains("t1"));

    KeySetFetcher strict;
    EXPECT_FALSE(QCoro::waitFor(strict.keys(uri, "t1")).ok());
}
