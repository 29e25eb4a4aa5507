// The sign-in flows of the view model over the embedded backend: each provider's page,
// the tokens the local issuer signs for it, the auth service's verification, and what a
// sign-in ends with.
#include "AccountsFixture.h"
#include "TestProviderPage.h"
#include "accounts/ZohoAuthProvider.h"
#include "support/LocalHttpServer.h"
#include "support/TestUtil.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QUrlQuery>

namespace {

enum class Flow { google, apple, zoho };

// Gives the provider's display name, used for trace labels and to build the expected "Successfully
// signed in with" log line; the trailing return is reached only for a value outside the enum.
const char* name(Flow f)
{
    switch (f) {
    case Flow::google:
        return "Google";
    case Flow::apple:
        return "Apple";
    case Flow::zoho:
        return "Zoho";
    }
    return "";
}

// One TestProviderPage and one Zoho provider serve every view model a test makes, so the page's
// asked list and answer queue carry over between loop passes unless a test resets them.
class SignInFlows : public AccountsFixture {
protected:
    void SetUp() override
    {
        AccountsFixture::SetUp();
        // The Zoho provider keeps its data centre in this settings file, which the region test
        // reads back through QSettings and the flow test scans for tokens.
        settingsFile = root.path() + "/config-one/brelvo/brelvo.ini";
        zoho = std::make_unique<ZohoAuthProvider>(settingsFile, auth.get(), &page);
    }

    // Each view model is wired to the shared page, so every provider's flow takes its answer from
    // page.answers.
    std::unique_ptr<AuthViewModel> makeViewModel()
    {
        auto vm = std::make_unique<AuthViewModel>(auth.get(), store.get());
        vm->setProviderPagePresenter(&page);
        return vm;
    }

    // Google and Apple have their own view-model entry points, while Zoho goes through the generic
    // signIn with the provider object, which is why its case only breaks out of the switch. The
    // task is returned unawaited so a test can hold one flow at its page and start another.
    QCoro::Task<AuthStatus> start(AuthViewModel& vm, Flow flow)
    {
        switch (flow) {
        case Flow::google:
            return vm.signInWithGoogle();
        case Flow::apple:
            return vm.signInWithApple();
        case Flow::zoho:
            break;
        }
        return vm.signIn(zoho.get());
    }

    // Runs the flow to its end; an empty AuthStatus means success, as the tests assert with
    // ASSERT_FALSE.
    AuthStatus signIn(AuthViewModel& vm, Flow flow) { return await(start(vm, flow)); }

    QString settingsFile;
    TestProviderPage page;
    std::unique_ptr<ZohoAuthProvider> zoho;
};

} // namespace

TEST_F(SignInFlows, EachProviderReachesProfileSetupThenThePanelAndKeepsItsAccount)
{
    for (Flow flow : {Flow::google, Flow::apple, Flow::zoho}) {
        SCOPED_TRACE(name(flow));
        LogCapture log;
        auto vm = makeViewModel();
        // The address is entered with surrounding spaces and capitals, and the user document below
        // must hold it trimmed and lower-cased.
        page.answers = {TestProviderPage::entered(" Bo.Ng@Example.com ", "Bo Ng", "https://example.com/bo.png")};
        const AuthStatus error = signIn(*vm, flow);
        ASSERT_FALSE(error) << error->message.toStdString();
        // The session and the set-up flag may arrive after the sign-in task ends, so they are
        // polled instead of read at once.
        ASSERT_TRUE(testutil::waitUntil([&] { return vm->userSession() && vm->needsProfileSetup(); }));
        EXPECT_TRUE(log.contains(QStringLiteral("Successfully signed in with ") + name(flow)));
        const QString uid = vm->userSession()->uid;
        const CloudMap doc = userDoc(uid);
        EXPECT_EQ(doc.value("email"), CloudValue("bo.ng@example.com"));
        EXPECT_EQ(doc.value("name"), CloudValue("Bo Ng"));
        EXPECT_EQ(doc.value("avatar_url"), CloudValue("https://example.com/bo.png"));

        // An empty status means success; afterwards the flag is cleared and the user document is
        // marked profile_completed.
        ASSERT_FALSE(await(vm->completeProfileSetup("Bo", "", std::nullopt)));
        EXPECT_FALSE(vm->needsProfileSetup());
        EXPECT_EQ(userDoc(uid).value("profile_completed"), CloudValue(true));

        // The same address through the same provider: the same account, set up already.
        ASSERT_FALSE(vm->signOut());
        page.answers = {TestProviderPage::entered("bo.ng@example.com", "Bo Ng")};
        ASSERT_FALSE(signIn(*vm, flow));
        ASSERT_TRUE(testutil::waitUntil([&] { return vm->userSession().has_value(); }));
        EXPECT_EQ(vm->userSession()->uid, uid);
        // Gives a late needsProfileSetup change 50 ms to arrive, so that the check that it stayed
        // false means something.
        testutil::spin(50);
        EXPECT_FALSE(vm->needsProfileSetup());

        // Another address: another account.
        ASSERT_FALSE(vm->signOut());
        page.answers = {TestProviderPage::entered("cy@example.com", "Cy")};
        ASSERT_FALSE(signIn(*vm, flow));
        ASSERT_TRUE(testutil::waitUntil([&] { return vm->userSession() && vm->needsProfileSetup(); }));
        EXPECT_NE(vm->userSession()->uid, uid);
        ASSERT_FALSE(vm->signOut());

        // No signed token (a JWS begins "eyJ") or nonce in the log or the settings.
        QFile settings(settingsFile);
        // A settings file that was never written reads as empty and passes the check.
        const QByteArray stored = settings.open(QIODevice::ReadOnly) ? settings.readAll() : QByteArray();
        EXPECT_FALSE(stored.contains("eyJ"));
        for (const QString& line : log.lines) {
            EXPECT_FALSE(line.contains("eyJ")) << line.toStdString();
            // The nonce check runs only while the view model holds one.
            if (vm->currentNonce()) {
                EXPECT_FALSE(line.contains(*vm->currentNonce())) << line.toStdString();
            }
        }
    }
    // Three page requests per provider, in loop order: the first sign-in, the same address again,
    // and another address.
    EXPECT_EQ(page.asked, QStringList({"google", "google", "google", "apple", "apple", "apple", "zoho", "zoho", "zoho"}));
}

TEST_F(SignInFlows, ACancelledPageEndsTheFlowWithTheProvidersCancellation)
{
    // Each provider reports cancellation in its own wording, and localizedDescription must give it
    // unchanged.
    const struct {
        Flow flow;
        const char* message;
    } cases[] = {
        {Flow::google, "The user canceled the sign-in flow."},
        {Flow::apple, "The user canceled the authorization attempt."},
        {Flow::zoho, "Sign-in was cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name(c.flow));
        LogCapture log;
        auto vm = makeViewModel();
        page.answers = {TestProviderPage::cancelled()};
        const AuthStatus error = signIn(*vm, c.flow);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->localizedDescription(), c.message);
        // Lets any queued session change land before checking that none was made.
        testutil::spin(20);
        EXPECT_FALSE(vm->userSession());
        EXPECT_FALSE(log.contains("Successfully signed in"));
    }
    // The shared Zoho provider must hold no session after every flow was cancelled.
    EXPECT_FALSE(zoho->hasSession());
}

TEST_F(SignInFlows, AFlowAskedForWhileAnotherRunsBringsThatOneForward)
{
    // The pairs cover a different second provider, the same provider twice, and each of the three
    // providers as the first flow.
    const std::pair<Flow, Flow> cases[] = {
        {Flow::google, Flow::zoho}, {Flow::zoho, Flow::zoho}, {Flow::apple, Flow::google}, {Flow::zoho, Flow::apple}};
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE(std::string(name(first)) + " then " + name(second));
        auto vm = makeViewModel();
        // With hold set the first page stays open until answerOpen, so the second request arrives
        // while a flow is in progress; the counters are reset because the page is shared across
        // passes.
        page.hold = true;
        page.asked.clear();
        page.forwarded = 0;
        // Not awaited yet: the assertions below require that the task has already reached the page
        // and waits there.
        auto a = start(*vm, first);
        ASSERT_TRUE(page.isOpen());
        EXPECT_TRUE(vm->isSigningIn());
        // The second returns at once, with nothing to show, and opens no page of its own.
        EXPECT_FALSE(await(start(*vm, second)));
        // The second request only calls bringForward and never reaches present, so asked still has
        // one entry and the first page is not replaced.
        EXPECT_EQ(page.asked.size(), 1);
        EXPECT_EQ(page.forwarded, 1);
        ASSERT_TRUE(page.isOpen()) << "the first page stays open";
        page.answerOpen(TestProviderPage::entered("di@example.com", "Di"));
        EXPECT_FALSE(await(std::move(a)));
        ASSERT_TRUE(testutil::waitUntil([&] { return vm->userSession().has_value(); }));
        EXPECT_FALSE(vm->isSigningIn());
        ASSERT_FALSE(vm->signOut());
        // Once it has ended, a new flow starts as usual.
        page.hold = false;
        page.answers = {TestProviderPage::cancelled()};
        EXPECT_TRUE(await(start(*vm, second)));
        EXPECT_EQ(page.asked.size(), 2);
    }
}

TEST_F(SignInFlows, WithoutEmulatedProvidersAppleAndZohoFailAtOnceWithoutAPage)
{
    AuthServiceOptions o;
    o.profileDir = profileDir("strict");
    o.accountsFile = dataDir() + "/accounts.sqlite";
    o.issuerKeyFile = dataDir() + "/local-issuer.pem";
    o.config = AuthConfig::defaults();
    // The strict service uses the fixture's data files but refuses emulated providers; every flow
    // must then fail without presenting a page or leaving a signing-in state or a current user
    // behind.
    o.config.allowEmulatedProviders = false;
    EmbeddedAuthService strict(o);
    ASSERT_FALSE(strict.offersEmulatedProviders());
    AuthViewModel vm(&strict, store.get());
    vm.setProviderPagePresenter(&page);
    ZohoAuthProvider zohoStrict(settingsFile, &strict, &page);
    ASSERT_TRUE(zohoStrict.clientID().isEmpty());

    const AuthStatus apple = await(vm.signInWithApple());
    ASSERT_TRUE(apple);
    EXPECT_EQ(*apple, AuthError::own("Unable to get Apple ID token"));
    const AuthStatus z = await(vm.signIn(&zohoStrict));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->localizedDescription(), "Backend authentication service not configured");
    const AuthStatus google = await(vm.signInWithGoogle());
    ASSERT_TRUE(google);
    EXPECT_EQ(google->code, -1011);
    EXPECT_TRUE(page.asked.isEmpty()) << "no page was shown";
    EXPECT_FALSE(vm.isSigningIn());
    EXPECT_FALSE(strict.currentUser());
}

TEST_F(SignInFlows, NoPageToShow)
{
    LogCapture log;
    auto vm = std::make_unique<AuthViewModel>(auth.get(), store.get());
    // Neither the view model nor this Zoho provider has a presenter, and the shared presenter is
    // checked to be unset, so no flow has anywhere to show a page.
    ZohoAuthProvider nowhere(settingsFile, auth.get(), nullptr);
    ASSERT_EQ(ProviderPagePresenter::shared(), nullptr);

    const AuthStatus google = await(vm->signInWithGoogle());
    ASSERT_TRUE(google);
    EXPECT_EQ(*google, AuthError::own(AuthViewModel::kNoWindow));
    // The two Google log lines must be consecutive: the search for a window, then its failure.
    const int looking = log.lines.indexOf("[GoogleAuth] Looking for presentation window...");
    ASSERT_GE(looking, 0);
    EXPECT_EQ(log.lines.value(looking + 1), "[GoogleAuth] ERROR: No window found for OAuth presentation");

    const AuthStatus z = await(vm->signIn(&nowhere));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->localizedDescription(), "OAuth flow failed: Failed to start authentication session");
}

TEST(AppleNonce, CharactersHashAndAlphabet)
{
    EXPECT_EQ(AuthViewModel::kNonceAlphabet.size(), 64);
    EXPECT_FALSE(AuthViewModel::kNonceAlphabet.contains('W'));
    // Every character of a 32-character nonce must come from the alphabet.
    const auto nonce = AuthViewModel::randomNonceString(32);
    ASSERT_TRUE(nonce);
    EXPECT_EQ(nonce->size(), 32);
    for (QChar c : *nonce)
        EXPECT_TRUE(AuthViewModel::kNonceAlphabet.contains(c));

    // A random source that returns the first n bytes of fixed data, making the nonce
    // deterministic; the expected strings pin down how bytes are turned into characters.
    const auto fixed = [](QByteArray bytes) {
        return [bytes](qsizetype n) -> std::optional<QByteArray> { return bytes.left(n); };
    };
    EXPECT_EQ(AuthViewModel::randomNonceString(4, fixed(QByteArray::fromHex("40ff003f"))), "0_0_");
    EXPECT_EQ(AuthViewModel::randomNonceString(3, fixed(QByteArray::fromHex("0a2223"))), "AZa");

    // sha256 gives a lowercase hex digest of 64 characters.
    EXPECT_EQ(AuthViewModel::sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(AuthViewModel::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(SignInFlows, AppleKeepsTheRawNonceAndTheTokenCarriesItsHash)
{
    auto vm = makeViewModel();
    page.answers = {TestProviderPage::entered("x7k2p9@privaterelay.appleid.com", "Kim")};
    ASSERT_FALSE(signIn(*vm, Flow::apple));
    // The raw 32-character nonce stays on the view model after the flow succeeds, while the token
    // the page leads to carries only its hash.
    ASSERT_TRUE(vm->currentNonce());
    EXPECT_EQ(vm->currentNonce()->size(), 32);
    // The auth service accepted the token only because its nonce is the hash of the raw one.
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->userSession() && vm->needsProfileSetup(); }));
    EXPECT_TRUE(vm->isUsingPrivateRelay());
    EXPECT_EQ(vm->userSession()->displayName, "Kim");
}

TEST_F(SignInFlows, AFailingRandomSourceIsASignInErrorNotAnAbort)
{
    auto vm = makeViewModel();
    // A source that always fails: the flow must end with the nonce error before asking for a page,
    // keep no nonce, and create no session.
    vm->setRandomSource([](qsizetype) -> std::optional<QByteArray> { return std::nullopt; });
    page.answers = {TestProviderPage::entered("an@example.com")};
    const AuthStatus error = signIn(*vm, Flow::apple);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, AuthError::own(AuthViewModel::kNonceFailure));
    EXPECT_EQ(error->localizedDescription(), "Unable to generate nonce: the system's random source failed.");
    EXPECT_TRUE(page.asked.isEmpty());
    EXPECT_FALSE(vm->currentNonce());
    testutil::spin(20);
    EXPECT_FALSE(vm->userSession());
}

TEST_F(SignInFlows, ZohoAuthorizationAddressAndCallbackRegions)
{
    // The host follows the stored data centre: accounts.zoho.in while none is stored, and whatever
    // the last callback chose afterwards.
    const QUrl url = zoho->authorizationURL();
    EXPECT_EQ(url.host(), "accounts.zoho.in");
    EXPECT_EQ(url.path(), "/oauth/v2/auth");
    const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    QStringList names;
    for (const auto& [k, v] : items)
        names << k;
    // The parameters must appear in this order, not merely as a set.
    EXPECT_EQ(names, QStringList({"client_id", "redirect_uri", "response_type", "scope", "access_type", "prompt"}));
    EXPECT_EQ(QUrlQuery(url).queryItemValue("scope", QUrl::FullyDecoded), "AaaServer.profile.Read,email,profile.userphoto.READ");
    EXPECT_EQ(QUrlQuery(url).queryItemValue("redirect_uri", QUrl::FullyDecoded), "brelvo://zoho");

    // The location value is matched regardless of case, an unknown one falls back to zoho.com, and
    // an accounts-server URL takes precedence over location, with its host giving the stored
    // value.
    const struct {
        const char* query;
        const char* stored;
    } cases[] = {
        {"code=c1&location=EU", "zoho.eu"},
        {"code=c1&location=mars", "zoho.com"},
        {"code=c1&location=in&accounts-server=https%3A%2F%2Faccounts.zoho.com.au", "zoho.com.au"},
        {"code=c1&location=jp", "zoho.jp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        LogCapture log;
        const auto code = zoho->authorizationCode(QUrl(QStringLiteral("brelvo://zoho?") + c.query));
        EXPECT_EQ(code, "c1");
        EXPECT_EQ(QSettings(settingsFile, QSettings::IniFormat).value("zoho_datacenter").toString(), c.stored);
        // Only the callback's scheme and host are logged, never the query that carries the code.
        EXPECT_EQ(log.lines.value(0), "[ZohoAuth] Callback URL: brelvo://zoho");
        for (const QString& line : log.lines)
            EXPECT_FALSE(line.contains("c1")) << line.toStdString();
    }
    // The last case stored zoho.jp, so the next authorization address goes to that region.
    EXPECT_EQ(zoho->authorizationURL().host(), "accounts.zoho.jp");
    {
        LogCapture log;
        // Query values are percent-decoded, so the encoded plus sign comes back as '+'; a bare
        // state key is accepted, and only parameters other than code and state are logged.
        EXPECT_EQ(zoho->authorizationCode(QUrl("brelvo://zoho?state&code=k%2B1&note=a%20b")), "k+1");
        // Neither the code nor the state reaches the log.
        EXPECT_EQ(log.lines, QStringList({"[ZohoAuth] Callback URL: brelvo://zoho", "[ZohoAuth] Param: note = a b"}));
    }
    // A callback without a code gives no code, and handleSessionCompletion turns that into its own
    // error; an error from the session itself is passed on with its message.
    EXPECT_FALSE(zoho->authorizationCode(QUrl("brelvo://zoho?state=1")));
    EXPECT_EQ(zoho->handleSessionCompletion(QUrl("brelvo://zoho?state=1"), std::nullopt).error().localizedDescription(),
              "OAuth flow failed: No authorization code in callback");
    EXPECT_EQ(zoho->handleSessionCompletion(std::nullopt, AuthError{"X", 7, "boom"}).error().localizedDescription(),
              "OAuth flow failed: boom");
}

TEST_F(SignInFlows, ZohoExchangeWithTheMakersBackend)
{
    LocalHttpServer backend;
    // Points the exchange at a local server; the first ZohoConfig field is left at its default.
    zoho->setConfig(ZohoConfig{{}, backend.url("/zohoAuth").toString()});
    QByteArray answer;
    // Every request receives the reply that the current case placed in answer.
    backend.route("/zohoAuth", [&answer](const auto&) { return answer; });
    // A 200 with customToken succeeds, an error body gives its error text, an empty 500 falls back
    // to the status code, and a 200 without customToken gives the generic format message.
    const struct {
        QByteArray reply;
        const char* token;
        const char* error;
    } cases[] = {
        {LocalHttpServer::response(200, R"({"customToken":"tok-1"})", "application/json"), "tok-1", nullptr},
        {LocalHttpServer::response(401, R"({"error":"bad code"})", "application/json"), nullptr, "Token exchange failed: bad code"},
        {LocalHttpServer::response(500, ""), nullptr, "Token exchange failed: Server returned status 500"},
        {LocalHttpServer::response(200, "{}", "application/json"), nullptr,
         "The data couldn't be read because it isn't in the correct format."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.toStdString());
        answer = c.reply;
        LogCapture log;
        const AuthResult<QString> result = await(zoho->exchangeCodeForToken("the-code"));
        if (c.token) {
            ASSERT_TRUE(result.ok()) << result.error().message.toStdString();
            EXPECT_EQ(result.value(), c.token);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().localizedDescription(), c.error);
        }
        // The log names the data centre and the target, never the code.
        EXPECT_EQ(log.lines, QStringList({"[ZohoAuth] Exchanging auth code", "[ZohoAuth] Datacenter: zoho.in",
                                          "[ZohoAuth] Sending to: " + backend.url("/zohoAuth").toString()}));
    }
    ASSERT_FALSE(backend.requests().isEmpty());
    // All four requests are built the same way, so the first stands for them: a JSON POST of the
    // code and the data centre.
    const auto& request = backend.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.headers.value("content-type"), "application/json");
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    EXPECT_EQ(body, QJsonObject({{"authCode", "the-code"}, {"datacenter", "zoho.in"}}));
    // The client id, when there is one, is never sent to the backend.
    EXPECT_FALSE(request.body.contains(zoho->clientID().toUtf8()) && !zoho->clientID().isEmpty());
}

TEST_F(SignInFlows, ZohoExchangeNeedsASafeBackendAndAKnownCode)
{
    // An unparsable address, plain http to a non-local host, and a non-http scheme all fail as an
    // unconfigured backend.
    for (const char* url : {"not a url", "http://example.com/zohoAuth", "ftp://127.0.0.1/zohoAuth"}) {
        SCOPED_TRACE(url);
        zoho->setConfig(ZohoConfig{{}, url});
        const auto result = await(zoho->exchangeCodeForToken("c"));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().localizedDescription(), "Backend authentication service not configured");
    }
    // With the default config an unknown code fails as invalid rather than as an unconfigured
    // backend.
    zoho->setConfig(ZohoConfig{});
    const auto unknown = await(zoho->exchangeCodeForToken("never-issued"));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().localizedDescription(), "Token exchange failed: Invalid authorization code");
}
