#include "platform/auth/AuthConfig.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

TEST(AuthConfig, DefaultsHoldNoClientIdsAndAllowEmulatedProvidersForTheEmbeddedBackend)
{
    const AuthConfig c = AuthConfig::load("/nonexistent/auth.json");
    EXPECT_EQ(c.backend, "embedded");
    EXPECT_TRUE(c.allowEmulatedProviders);
    EXPECT_TRUE(c.google.clientIds.isEmpty());
    EXPECT_TRUE(c.apple.clientIds.isEmpty());
    EXPECT_TRUE(c.google.issuers.contains("https://accounts.google.com"));
    EXPECT_EQ(c.apple.issuers, QStringList{"https://appleid.apple.com"});
    EXPECT_TRUE(c.problems.isEmpty());
}

TEST(AuthConfig, FileOverlaysTheDefaultsAndReportsWhatItIgnores)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/auth.json";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({
      "allow_emulated_providers": false,
      "providers": {
        "google": { "client_id": "abc.apps.example", "algorithms": ["RS256", "HS256"] },
        "apple": { "client_id": ["com.example.a", "com.example.b"], "jwks_file": "/k.json", "extra": 1 },
        "custom": { "issuers": "https://backend.example", "max_lifetime_seconds": "long" }
      }
    })");
    f.close();
    const AuthConfig c = AuthConfig::load(path);
    EXPECT_FALSE(c.allowEmulatedProviders);
    EXPECT_EQ(c.google.clientIds, QStringList{"abc.apps.example"});
    EXPECT_EQ(c.google.algorithms, QList<crypto::JwsAlgorithm>{crypto::JwsAlgorithm::RS256}); // HS256 refused
    EXPECT_EQ(c.apple.clientIds, (QStringList{"com.example.a", "com.example.b"}));
    EXPECT_EQ(c.apple.jwksFile, "/k.json");
    EXPECT_EQ(c.apple.raw.value("extra").toInt(), 1);
    EXPECT_EQ(c.custom.issuers, QStringList{"https://backend.example"});
    EXPECT_EQ(c.custom.maxLifetimeSeconds, 3600);
    EXPECT_TRUE(c.problems.contains("providers.google.algorithms"));
    EXPECT_TRUE(c.problems.contains("providers.custom.max_lifetime_seconds"));

    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("{ not json");
    f.close();
    const AuthConfig broken = AuthConfig::load(path);
    EXPECT_TRUE(broken.allowEmulatedProviders);
    EXPECT_FALSE(broken.problems.isEmpty());
}

TEST(AuthConfig, TheRealProvidersSettings)
{
    const AuthConfig none = AuthConfig::defaults();
    EXPECT_TRUE(none.zoho.clientId.isEmpty());
    EXPECT_TRUE(none.zoho.tokenExchangeUrl.isEmpty());
    EXPECT_TRUE(none.google.clientSecret.isEmpty());
    EXPECT_TRUE(none.caFile.isEmpty());

    const AuthConfig c = AuthConfig::fromJson(QJsonDocument::fromJson(R"({
      "ca_file": "/etc/brelvo/ca.pem",
      "providers": {
        "google": { "client_id": "g.apps.example", "client_secret": "GOCSPX-x" },
        "zoho": { "client_id": "1000.ABC", "token_exchange_url": "https://cloud.example/zohoAuth" }
      }
    })").object());
    EXPECT_EQ(c.caFile, "/etc/brelvo/ca.pem");
    EXPECT_EQ(c.google.clientSecret, "GOCSPX-x");
    EXPECT_EQ(c.zoho.clientId, "1000.ABC");
    EXPECT_EQ(c.zoho.tokenExchangeUrl, "https://cloud.example/zohoAuth");
    EXPECT_TRUE(c.problems.isEmpty()) << c.problems.join(", ").toStdString();

    const AuthConfig bad = AuthConfig::fromJson(QJsonDocument::fromJson(R"({
      "ca_file": 3,
      "providers": { "google": { "client_secret": [] }, "zoho": { "client_id": 1000, "token_exchange_url": true } }
    })").object());
    EXPECT_TRUE(bad.zoho.clientId.isEmpty());
    EXPECT_EQ(bad.problems, QStringList({"ca_file", "providers.google.client_secret", "providers.zoho.client_id",
                                         "providers.zoho.token_exchange_url"}));
    EXPECT_EQ(AuthConfig::fromJson(QJsonDocument::fromJson(R"({"providers": {"zoho": "x"}})").object()).problems,
              QStringList{"providers.zoho"});
}

// The backend setting: the remote one needs a wss:// server; anything else is reported.
TEST(AuthConfig, RemoteBackendTakesOnlyATlsServerUrl)
{
    const struct {
        const char* json;
        const char* backend;
        const char* url; // every URL kept, in order, space-separated
        const char* problem; // empty: none
    } cases[] = {
        {R"({"backend": "remote", "server_url": "wss://cloud.example.org:8443/v1", "ca_file": "/etc/brelvo/ca.pem"})",
         "remote", "wss://cloud.example.org:8443/v1", ""},
        {R"({"backend": "remote", "server_url": "ws://cloud.example.org/v1"})", "remote", "", "server_url"},
        {R"({"backend": "remote", "server_url": "https://cloud.example.org/v1"})", "remote", "", "server_url"},
        {R"({"backend": "remote", "server_url": "wss:///v1"})", "remote", "", "server_url"},
        {R"({"backend": "remote"})", "remote", "", "server_url (missing)"},
        // Several servers of one cloud, tried in turn; a bad entry is reported, the others kept.
        {R"({"backend": "remote", "server_url": ["wss://a.example.org/v1", "wss://b.example.org:8443/v1"]})", "remote",
         "wss://a.example.org/v1 wss://b.example.org:8443/v1", ""},
        {R"({"backend": "remote", "server_url": ["wss://a.example.org/v1", "ws://b.example.org/v1", 7]})", "remote",
         "wss://a.example.org/v1", "server_url[1]"},
        {R"({"backend": "remote", "server_url": []})", "remote", "", "server_url (missing)"},
        {R"({"backend": "remote", "server_url": 7})", "remote", "", "server_url"},
        {R"({"backend": "firebase"})", "embedded", "", "backend"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const AuthConfig config = AuthConfig::fromJson(QJsonDocument::fromJson(c.json).object());
        EXPECT_EQ(config.backend, c.backend);
        QStringList urls;
        for (const QUrl& url : config.serverUrls)
            urls << url.toString();
        EXPECT_EQ(urls.join(' '), c.url);
        if (*c.problem)
            EXPECT_TRUE(config.problems.contains(c.problem)) << config.problems.join(", ").toStdString();
        else
            EXPECT_TRUE(config.problems.isEmpty()) << config.problems.join(", ").toStdString();
    }
    EXPECT_EQ(AuthConfig::fromJson(QJsonDocument::fromJson(R"({"server_url": ["ws://b.example.org/v1", 7]})").object()).problems,
              QStringList({"server_url[0]", "server_url[1]"}));
    const AuthConfig remote = AuthConfig::fromJson(QJsonDocument::fromJson(cases[0].json).object());
    EXPECT_EQ(remote.caFile, "/etc/brelvo/ca.pem");
    EXPECT_FALSE(remote.allowEmulatedProviders) << "the server decides about emulated providers";
}
