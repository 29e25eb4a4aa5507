// Sign-in with the real providers, end to end against fakes on 127.0.0.1: Google's
// authorization page, token endpoint and key set (https), Zoho's callback and the token
// exchange backend (https) in front of a fake Zoho accounts service.
#include "AccountsFixture.h"
#include "FakeBrowser.h"
#include "FakeZohoBackend.h"
#include "accounts/ZohoAuthProvider.h"
#include "platform/auth/EmbeddedAuthService.h"
#include "platform/auth/GoogleSignInClient.h"
#include "platform/auth/SecureHttp.h"
#include "platform/auth/ZohoCodeExchange.h"
#include "support/LocalHttpServer.h"
#include "support/TestTls.h"
#include "support/TestUtil.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QUrlQuery>

namespace {

// Returns the fully decoded value of the query item, or an empty string when the URL has no item
// of that name.
QString item(const QUrl& url, const QString& name)
{
    return QUrlQuery(url).queryItemValue(name, QUrl::FullyDecoded);
}

// Collects the query item names in the order they appear, duplicates included, so a test can
// compare the exact parameter list.
QStringList itemNames(const QUrl& url)
{
    QStringList names;
    for (const auto& [k, v] : QUrlQuery(url).queryItems())
        names << k;
    return names;
}

// Yields an empty array when the file cannot be opened, so a settings file that was never written
// reads as empty text.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Google on loopback: the authorization page redirects to the app's loopback address with a
// code, the token endpoint checks the PKCE verifier and hands out an ID token signed by one
// of its keys, the key set (https) publishes the first key only.
class FakeGoogle {
public:
    // The token endpoint accepts only kCode and kSecret, and hands back kAccess on success.
    static inline const QString kClientId = QStringLiteral("123-test.apps.example");
    static inline const QString kSecret = QStringLiteral("GOCSPX-test-client-secret");
    static inline const QString kCode = QStringLiteral("4/0Atest-authorization-code");
    static inline const QString kAccess = QStringLiteral("ya29.test-access-token");

    // keySet is the one server given the TLS server setup, so the key set is fetched over https
    // while page serves both the authorization and the token routes.
    explicit FakeGoogle(const TestTls& tls)
        : keySet(&tls.server)
        , published(*crypto::Key::generate(crypto::KeyType::Rsa))
        , unpublished(*crypto::Key::generate(crypto::KeyType::Rsa))
    {
        // Each request is recorded, then answered with a redirect to the request's own
        // redirect_uri carrying either the configured error or kCode, plus the request's state
        // unless wrongState swaps in a foreign one.
        page.route("/auth", [this](const LocalHttpServer::Request& r) {
            // The request path holds only path and query, so a dummy scheme and host make it an
            // absolute URL that QUrlQuery can read.
            const QUrl asked(QStringLiteral("http://x") + QString::fromLatin1(r.path));
            authorizations << asked;
            QUrl back(item(asked, "redirect_uri"));
            QUrlQuery q;
            if (!error.isEmpty())
                q.addQueryItem("error", error);
            else
                q.addQueryItem("code", kCode);
            q.addQueryItem("state", wrongState ? QStringLiteral("not-the-state") : item(asked, "state"));
            back.setQuery(q);
            return LocalHttpServer::redirect(back);
        });
        page.route("/token", [this](const LocalHttpServer::Request& r) {
            const QUrlQuery form(QString::fromLatin1(r.body));
            tokenForms << form;
            // The form is checked against the latest authorization request; with none recorded,
            // value() yields an empty QUrl, the method test against "S256" fails, and the answer
            // is 400.
            const QUrl asked = authorizations.value(authorizations.size() - 1);
            const QString verifier = form.queryItemValue("code_verifier", QUrl::FullyDecoded);
            // PKCE passes only when a verifier was sent, its challenge equals the one on the
            // authorization page, and that page asked for S256.
            const bool pkce = !verifier.isEmpty() && GoogleSignInClient::codeChallenge(verifier) == item(asked, "code_challenge")
                              && item(asked, "code_challenge_method") == "S256";
            // All checks run before tokenReply is consulted, so a test's override only replaces
            // the answer to an otherwise valid exchange.
            if (form.queryItemValue("code", QUrl::FullyDecoded) != kCode || !pkce
                || form.queryItemValue("client_secret", QUrl::FullyDecoded) != kSecret
                || form.queryItemValue("redirect_uri", QUrl::FullyDecoded) != item(asked, "redirect_uri"))
                return LocalHttpServer::json(400, {{"error", "invalid_grant"}});
            if (!tokenReply.isEmpty())
                return tokenReply;
            return LocalHttpServer::json(200, {{"id_token", QString::fromLatin1(idToken())}, {"access_token", kAccess}, {"token_type", "Bearer"}});
        });
        // Only the published key appears, under kid "g1"; a token signed with the unpublished key
        // names "g2", which this set never contains.
        keySet.route("/certs", [this](const auto&) {
            QJsonObject jwk = published.publicJwk();
            jwk.insert("kid", "g1");
            jwk.insert("alg", "RS256");
            return LocalHttpServer::response(200, QJsonDocument(QJsonObject{{"keys", QJsonArray{jwk}}}).toJson(),
                                             "application/json", {"Cache-Control: public, max-age=19800"});
        });
    }

    // Signs a fresh token on each call, with iat set to now and exp one hour later, using the key
    // and kid chosen by signWithUnpublished.
    QByteArray idToken() const
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QJsonObject claims{{"iss", "https://accounts.google.com"}, {"aud", kClientId}, {"sub", "1098765"},
                                 {"email", "gia@example.com"},            {"name", "Gia Test"},  {"iat", double(now)},
                                 {"exp", double(now + 3600)}};
        return *crypto::signCompactJws(crypto::JwsAlgorithm::RS256, signWithUnpublished ? unpublished : published,
                                       signWithUnpublished ? "g2" : "g1", claims);
    }

    // Builds the JSON that useConfig hands to AuthConfig::fromJson: the CA file plus Google's
    // client and the URLs of the two loopback servers.
    QJsonObject config(const QString& caFile) const
    {
        return QJsonObject{
            {"ca_file", caFile},
            {"providers",
             QJsonObject{{"google", QJsonObject{{"client_id", kClientId},
                                                {"client_secret", kSecret},
                                                {"authorization_endpoint", page.url("/auth").toString()},
                                                {"token_endpoint", page.url("/token").toString()},
                                                {"jwks_uri", keySet.url("/certs").toString()}}}}}};
    }
    // Counts requests for "/certs" on the key-set server; each match adds one through the
    // bool-to-int conversion.
    int keySetFetches() const
    {
        int n = 0;
        for (const auto& r : keySet.requests())
            n += r.path == "/certs";
        return n;
    }

    LocalHttpServer page;
    LocalHttpServer keySet;
    crypto::Key published;
    crypto::Key unpublished;
    // Every URL requested on "/auth", in order; the token route reads the last one.
    QList<QUrl> authorizations;
    QList<QUrlQuery> tokenForms;
    // wrongState, signWithUnpublished, error and tokenReply are switches a test sets before
    // signing in to steer the fake's answers.
    bool wrongState = false;
    bool signWithUnpublished = false;
    QString error;
    QByteArray tokenReply;
};

class BrowserSignIn : public AccountsFixture {
protected:
    // TLS material is made under the fixture's root, and the settings path points into profile
    // "one", where expectNoSecrets and the Zoho tests read it.
    void SetUp() override
    {
        AccountsFixture::SetUp();
        tls = TestTls::make(root.path());
        ASSERT_TRUE(tls);
        settingsFile = profileDir("one") + "/brelvo.ini";
    }

    // The auth service of profile "one" over `config`, with a key-set fetcher on our clock.
    void useConfig(const QJsonObject& config)
    {
        // useConfig may run more than once per test (the https-endpoint test loops), so the
        // previous service's link to the store is cut before a new service replaces it.
        QObject::disconnect(wiring);
        AuthServiceOptions o;
        o.profileDir = profileDir("one");
        o.accountsFile = dataDir() + "/accounts.sqlite";
        o.issuerKeyFile = dataDir() + "/local-issuer.pem";
        o.config = AuthConfig::fromJson(config);
        o.passwordIterations = 20000;
        // The key-set fetcher trusts the config's CA file, which is how it accepts the loopback
        // https server.
        keySets = std::make_shared<KeySetFetcher>(securehttp::sslConfiguration(o.config.caFile));
        // Tests move the fetcher's notion of time with clockOffset instead of waiting.
        keySets->setClock([this] { return QDateTime::currentDateTimeUtc().addSecs(clockOffset); });
        o.keySets = keySets;
        auth = std::make_unique<EmbeddedAuthService>(o);
        wiring = connectCloudStoreToAuth(store.get(), auth.get());
    }

    // The view model is given the fake browser and note, so every sign-in opens pages through
    // FakeBrowser and shows its wait through FakeBrowserNote.
    std::unique_ptr<AuthViewModel> makeViewModel()
    {
        auto vm = std::make_unique<AuthViewModel>(auth.get(), store.get());
        vm->setBrowser(&browser, &note);
        return vm;
    }

    // No secret of the runs in any log line or in the profile's settings.
    void expectNoSecrets(const LogCapture& log, const QStringList& secrets)
    {
        // Reads the raw file text, so a secret written under any key or in any form is caught.
        const QString settings = QString::fromUtf8(readFile(settingsFile));
        for (const QString& secret : secrets) {
            // An empty string is contained in any text, so a short or empty secret would fail
            // every check; the run stops instead.
            ASSERT_GE(secret.size(), 8);
            // Only the first ten characters of a leaked secret are printed in the failure.
            EXPECT_FALSE(settings.contains(secret)) << secret.left(10).toStdString();
            for (const QString& line : log.lines)
                EXPECT_FALSE(line.contains(secret)) << line.toStdString();
        }
        for (const QString& line : log.lines)
            EXPECT_FALSE(line.contains("eyJ")) << line.toStdString();
    }

    std::optional<TestTls> tls;
    QString settingsFile;
    FakeBrowser browser;
    FakeBrowserNote note;
    std::shared_ptr<KeySetFetcher> keySets;
    qint64 clockOffset = 0;
};

} // namespace

// Full Google flow: the fake browser follows the authorization redirect back to the app's loopback
// listener, the app exchanges the code with its verifier and secret, then checks the ID token
// against the fetched key set.
TEST_F(BrowserSignIn, GoogleThroughTheBrowserWithPkceStateAndTheProvidersKeySet)
{
    FakeGoogle google(*tls);
    useConfig(google.config(tls->caFile));
    LogCapture log;
    auto vm = makeViewModel();
    // An AuthStatus that converts to false means success; otherwise it carries the error.
    const AuthStatus error = await(vm->signInWithGoogle());
    ASSERT_FALSE(error) << error->message.toStdString();
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->userSession() && vm->needsProfileSetup(); }));
    EXPECT_EQ(vm->userSession()->email, "gia@example.com");
    EXPECT_TRUE(log.contains("Successfully signed in with Google"));
    EXPECT_EQ(log.lines.value(0), "[GoogleAuth] Looking for presentation window...");

    // The page: our client, our loopback address, PKCE S256 and a state of 256 random bits.
    ASSERT_EQ(browser.opened.size(), 1);
    const QUrl page = browser.opened.first();
    // The exact list and order of parameters, so no extra item appears on the page.
    EXPECT_EQ(itemNames(page), QStringList({"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                            "code_challenge_method", "state"}));
    EXPECT_EQ(item(page, "client_id"), FakeGoogle::kClientId);
    EXPECT_TRUE(QUrl(item(page, "redirect_uri")).toString().startsWith("http://127.0.0.1:"));
    EXPECT_EQ(item(page, "scope"), "openid email profile");
    EXPECT_EQ(item(page, "code_challenge_method"), "S256");
    // 256 random bits are 32 bytes, which base64url without padding writes as 43 characters.
    EXPECT_EQ(item(page, "state").size(), 43);
    // statuses keeps only the last page of each redirect chain, here the app's loopback answer
    // after the redirect from "/auth".
    EXPECT_EQ(browser.statuses, QList<int>{200});
    // The token endpoint accepted the verifier of that challenge, with the client's secret.
    ASSERT_EQ(google.tokenForms.size(), 1);
    EXPECT_EQ(google.tokenForms.first().queryItemValue("grant_type"), "authorization_code");
    EXPECT_EQ(note.shown, QStringList{"google"});
    EXPECT_FALSE(note.isOpen());
    // The first sign-in has no cached keys, so the set is fetched exactly once.
    EXPECT_EQ(google.keySetFetches(), 1);

    // Signed out and in again: the cached key set serves.
    ASSERT_FALSE(vm->signOut());
    ASSERT_FALSE(await(vm->signInWithGoogle()));
    // The key-set reply allows caching, so the second sign-in reuses it while still making its own
    // token request.
    EXPECT_EQ(google.keySetFetches(), 1);
    EXPECT_EQ(google.tokenForms.size(), 2);

    // section('.', 2) takes the third part of the compact JWS, its signature.
    expectNoSecrets(log, {FakeGoogle::kCode, FakeGoogle::kSecret, FakeGoogle::kAccess, item(page, "state"),
                          item(page, "code_challenge"), google.tokenForms.first().queryItemValue("code_verifier"),
                          QString::fromLatin1(google.idToken()).section('.', 2)});
}

// The callback reaching the loopback listener carries a foreign state; the app answers it with 400
// and keeps waiting instead of failing the flow.
TEST_F(BrowserSignIn, GoogleIgnoresACallbackWithAnotherStateAndMakesNoTokenRequest)
{
    FakeGoogle google(*tls);
    google.wrongState = true;
    useConfig(google.config(tls->caFile));
    LogCapture log;
    auto vm = makeViewModel();
    auto signingIn = vm->signInWithGoogle();
    // The browser records a status only when its redirect chain ends, which here is the app's
    // answer to the forged callback.
    ASSERT_TRUE(testutil::waitUntil([&] { return !browser.statuses.isEmpty(); }));
    EXPECT_EQ(browser.statuses, QList<int>{400});
    EXPECT_TRUE(log.contains("[GoogleAuth] Ignoring a callback whose state does not match"));
    // Still waiting for the real answer, until the person cancels.
    EXPECT_TRUE(note.isOpen());
    note.cancel();
    const AuthStatus error = await(std::move(signingIn));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "The user canceled the sign-in flow.");
    // No token request was made, so the code from the ignored callback was never used.
    EXPECT_TRUE(google.tokenForms.isEmpty());
    EXPECT_FALSE(vm->userSession());
}

// The first sign-in fills the key-set cache; later tokens are signed with a key that set lacks.
TEST_F(BrowserSignIn, GoogleRefusesATokenOfAnUnknownKeyAfterOneRefetch)
{
    FakeGoogle google(*tls);
    useConfig(google.config(tls->caFile));
    auto vm = makeViewModel();
    ASSERT_FALSE(await(vm->signInWithGoogle()));
    ASSERT_FALSE(vm->signOut());
    EXPECT_EQ(google.keySetFetches(), 1);

    google.signWithUnpublished = true;
    // Moving the fetcher's clock 61 seconds past the first fetch allows one refetch for the
    // unknown kid; the second attempt, at the same time, must not fetch again.
    clockOffset = 61;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const AuthStatus error = await(vm->signInWithGoogle());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->localizedDescription(), "The sign-in token is signed with an unknown key.");
        // One more fetch for the unknown key; none again within the minute.
        EXPECT_EQ(google.keySetFetches(), 2);
    }
    // Lets any late events run before checking that no session appeared.
    testutil::spin(20);
    EXPECT_FALSE(vm->userSession());
}

// Each endpoint in turn is swapped for a plain http URL on a non-loopback host, and the service is
// rebuilt with that config.
TEST_F(BrowserSignIn, GoogleUsesOnlyHttpsEndpointsOrLoopback)
{
    FakeGoogle google(*tls);
    for (const char* member : {"authorization_endpoint", "token_endpoint"}) {
        SCOPED_TRACE(member);
        QJsonObject config = google.config(tls->caFile);
        QJsonObject providers = config.value("providers").toObject();
        QJsonObject g = providers.value("google").toObject();
        g.insert(member, "http://accounts.example.com/o/oauth2");
        providers.insert("google", g);
        config.insert("providers", providers);
        useConfig(config);
        auto vm = makeViewModel();
        const AuthStatus error = await(vm->signInWithGoogle());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->localizedDescription(), "Google sign-in is not configured correctly.");
    }
    // The bad config is refused before any page is opened or any token is requested.
    EXPECT_TRUE(browser.opened.isEmpty());
    EXPECT_TRUE(google.tokenForms.isEmpty());
}

TEST_F(BrowserSignIn, GoogleFailuresReachTheScreen)
{
    // Each case sets the fake's error parameter, its token reply override, or whether the browser
    // opens, then expects the text shown on screen.
    const struct {
        const char* name;
        const char* error;
        QByteArray tokenReply;
        bool browser;
        const char* message;
    } cases[] = {
        {"denied", "access_denied", {}, true, "The user canceled the sign-in flow."},
        {"provider error", "server_error", {}, true, "Google sign-in failed: server_error"},
        {"odd error text", "a\nb <i>", {}, true, "Google sign-in failed: unknown error"},
        {"no ID token", "", LocalHttpServer::json(200, {{"access_token", "x"}}), true, "The server returned a bad response."},
        {"token endpoint down", "", LocalHttpServer::response(500, ""), true, "Google refused the sign-in: unknown error"},
        {"no browser", "", {}, false, "No window found. Please try clicking the menu bar icon first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake per case gives new servers and empty request lists.
        FakeGoogle google(*tls);
        google.error = c.error;
        google.tokenReply = c.tokenReply;
        useConfig(google.config(tls->caFile));
        // With available false, FakeBrowser::open records the URL but reports failure.
        browser.available = c.browser;
        LogCapture log;
        auto vm = makeViewModel();
        const AuthStatus error = await(vm->signInWithGoogle());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->localizedDescription(), c.message);
        // The window error line is logged only in the case without a browser.
        EXPECT_EQ(log.contains("[GoogleAuth] ERROR: No window found for OAuth presentation"), !c.browser);
        EXPECT_FALSE(note.isOpen());
        testutil::spin(10);
        EXPECT_FALSE(vm->userSession());
    }
}

TEST_F(BrowserSignIn, ZohoThroughTheBrowserTheCallbackAndTheHttpsExchange)
{
    // The issuer is looked up when a token is made; auth is only created later by useConfig.
    FakeZohoBackend zohoBackend(*tls, [this] { return auth->localIssuer(); });
    QJsonObject config{{"ca_file", tls->caFile},
                       {"providers", QJsonObject{{"zoho", QJsonObject{{"client_id", "1000.TESTCLIENT"},
                                                                      {"token_exchange_url",
                                                                       zohoBackend.backend.url("/zohoAuth").toString()}}}}}};
    useConfig(config);
    ZohoAuthProvider zoho(settingsFile, auth.get(), nullptr);
    zoho.setBrowser(&browser, &note);
    browser.load = false; // Zoho's own page is not on loopback; the test answers for it
    LogCapture log;
    auto vm = makeViewModel();
    // The sign-in stays pending until a matching callback arrives or the note is cancelled.
    auto signingIn = vm->signIn(&zoho);
    ASSERT_TRUE(testutil::waitUntil([&] { return !browser.opened.isEmpty(); }));
    const QUrl page = browser.opened.first();
    // With no stored region, the page starts at the host of the "zoho.in" default.
    EXPECT_EQ(page.host(), "accounts.zoho.in");
    EXPECT_EQ(itemNames(page), QStringList({"client_id", "redirect_uri", "response_type", "scope", "access_type",
                                            "prompt", "state"}));
    const QString state = item(page, "state");
    EXPECT_EQ(state.size(), 43);
    EXPECT_EQ(note.shown, QStringList{"zoho"});
    EXPECT_EQ(log.lines.value(0), "[ZohoAuth] Looking for presentation window...");

    // Callbacks without the flow's state change nothing.
    for (const QString& query : QStringList{"code=" + FakeZohoBackend::kCode + "&location=eu", "state=forged&code=x&location=eu",
                                 "state=" + state.left(42) + "&code=x"}) {
        // Missing state, foreign state, and the real state cut to 42 characters are all refused.
        EXPECT_FALSE(zoho.handleCallbackURL(QUrl("brelvo://zoho?" + query)));
    }
    EXPECT_FALSE(QSettings(settingsFile, QSettings::IniFormat).contains("zoho_datacenter"));
    EXPECT_TRUE(log.contains("[ZohoAuth] Ignoring a callback whose state does not match"));
    // The refused callbacks left the flow running.
    EXPECT_TRUE(zoho.hasSession());

    // The right one: its region is applied (a foreign accounts-server is not), and the
    // exchange goes to the backend with that region.
    const QUrl callback("brelvo://zoho?state=" + state + "&code=" + FakeZohoBackend::kCode
                        + "&location=eu&accounts-server=https%3A%2F%2Faccounts.evil.example&note=a%0Ab%1B");
    // Valid state and code, region "eu", a foreign accounts-server and a note value holding a
    // newline and an escape character; only the flow's state matters for acceptance.
    EXPECT_TRUE(zoho.handleCallbackURL(callback));
    const AuthStatus error = await(std::move(signingIn));
    ASSERT_FALSE(error) << error->message.toStdString();
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->userSession().has_value(); }));
    EXPECT_EQ(vm->userSession()->email, "zed@example.eu");
    EXPECT_TRUE(log.contains("Successfully signed in with Zoho"));
    EXPECT_EQ(QSettings(settingsFile, QSettings::IniFormat).value("zoho_datacenter").toString(), "zoho.eu");
    EXPECT_TRUE(log.contains("[ZohoAuth] Ignoring accounts-server outside Zoho's regions: evil.example"));
    // The control characters of the note value appear escaped in the log line.
    EXPECT_TRUE(log.lines.contains("[ZohoAuth] Param: note = a\\nb\\u001b"));
    ASSERT_EQ(zohoBackend.exchangeBodies.size(), 1);
    // The exchange body carries only the code and the region taken from location.
    EXPECT_EQ(QJsonDocument::fromJson(zohoBackend.exchangeBodies.first()).object(),
              QJsonObject({{"authCode", FakeZohoBackend::kCode}, {"datacenter", "zoho.eu"}}));
    EXPECT_FALSE(zoho.hasSession());
    // A late copy of the callback finds no flow.
    EXPECT_FALSE(zoho.handleCallbackURL(callback));

    // The next sign-in starts at the region's host; Cancel in the note ends it.
    ASSERT_FALSE(vm->signOut());
    auto again = vm->signIn(&zoho);
    ASSERT_TRUE(testutil::waitUntil([&] { return browser.opened.size() == 2; }));
    // The stored region from the previous sign-in now picks the host.
    EXPECT_EQ(browser.opened.last().host(), "accounts.zoho.eu");
    // Each flow gets its own state.
    EXPECT_NE(item(browser.opened.last(), "state"), state);
    note.cancel();
    const AuthStatus cancelled = await(std::move(again));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->localizedDescription(), "Sign-in was cancelled");

    // No browser: the session does not start.
    browser.available = false;
    // The browser's failure to open ends the flow at once with this message.
    const AuthStatus noBrowser = await(vm->signIn(&zoho));
    ASSERT_TRUE(noBrowser);
    EXPECT_EQ(noBrowser->localizedDescription(), "OAuth flow failed: Failed to start authentication session");

    expectNoSecrets(log, {FakeZohoBackend::kCode, state, "1000.zoho-access-token", "zoho-server-secret"});
}

TEST_F(BrowserSignIn, ZohoRegionsComeOnlyFromZohosOwnDomains)
{
    // The provider is driven directly here, without a view model or a browser.
    ZohoAuthProvider zoho(settingsFile, auth.get(), nullptr);
    // Accepted hosts are stored as their region; suffix tricks, userinfo, an IP address and
    // foreign hosts store nothing; location is read regardless of case and applied even beside a
    // foreign server.
    const struct {
        const char* query;
        const char* stored; // nullptr: nothing stored
    } cases[] = {
        {"accounts-server=https%3A%2F%2Faccounts.zoho.com.au", "zoho.com.au"},
        {"accounts-server=https%3A%2F%2Faccounts.zohocloud.ca", "zohocloud.ca"},
        {"accounts-server=https%3A%2F%2Faccounts.zoho.sa", "zoho.sa"},
        {"accounts-server=https%3A%2F%2Faccounts.zoho.eu.evil.example", nullptr},
        {"accounts-server=https%3A%2F%2Fzoho.eu%40evil.example", nullptr},
        {"accounts-server=https%3A%2F%2F127.0.0.1", nullptr},
        {"location=CA", "zohocloud.ca"},
        {"location=ca&accounts-server=https%3A%2F%2Fevil.example", "zohocloud.ca"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Removing the key before each case keeps one case's stored value from satisfying the
        // next.
        QSettings(settingsFile, QSettings::IniFormat).remove("zoho_datacenter");
        // The callback has no state; this call reads the region from it outside any browser flow.
        zoho.authorizationCode(QUrl(QStringLiteral("brelvo://zoho?code=c&") + c.query));
        const QSettings settings(settingsFile, QSettings::IniFormat);
        if (c.stored)
            EXPECT_EQ(settings.value("zoho_datacenter").toString(), c.stored);
        else
            EXPECT_FALSE(settings.contains("zoho_datacenter"));
    }
    // A stored value from elsewhere is not used either.
    QSettings(settingsFile, QSettings::IniFormat).setValue("zoho_datacenter", "evil.example/x?");
    // A stored value that is not a known region is ignored, and the default host and region are
    // used.
    EXPECT_EQ(zoho.authorizationURL().host(), "accounts.zoho.in");
    EXPECT_EQ(zoho.storedDatacenter(), "zoho.in");
}
