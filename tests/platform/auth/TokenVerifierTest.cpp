/*
 * Tests verifyToken against lists of IssuerPolicy, each naming issuers, audiences, allowed
 * algorithms and trusted keys; a token passes only when its header, signature and claims all
 * satisfy one policy. The fixture makes one RSA and one P-256 key, publishes both in a JWK set,
 * and derives two policies from it: a Google-like one allowing RS256 only and an Apple-like one
 * allowing RS256 and ES256 and requiring a nonce. Tokens are assembled by hand so any header
 * field, claim or signature can be bent. The fixed `now` makes every time check independent of the
 * wall clock. LocalIssuer tokens are checked through the policies that the issuer itself hands
 * out.
 */
#include "platform/auth/LocalIssuer.h"
#include "platform/auth/TokenVerifier.h"
#include "platform/crypto/Crypto.h"
#include "platform/crypto/Jws.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

using namespace crypto;

namespace {

// One compact JWS segment: the object serialized without whitespace, then base64url-encoded.
QByteArray seg(const QJsonObject& o)
{
    return base64UrlEncode(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// A token with any header, signed by `key` with `alg` (or carrying `rawSig` as is).
QByteArray makeToken(const QJsonObject& header, const QJsonObject& payload, std::optional<JwsAlgorithm> alg,
                     const Key* key, QByteArray rawSig = "AAAA")
{
    // The signature covers exactly these bytes, the header and payload segments joined by a dot,
    // so changing either after signing breaks it.
    const QByteArray input = seg(header) + '.' + seg(payload);
    QByteArray sig = rawSig;
    // Without both an algorithm and a key the raw signature is kept, so a case can carry a
    // signature that no allowed algorithm produced.
    if (alg && key)
        sig = *jwsSign(*alg, *key, input);
    return input + '.' + base64UrlEncode(sig);
}

class TokenVerifierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rsa = *Key::generate(KeyType::Rsa);
        ec = *Key::generate(KeyType::EcP256);
        QJsonObject rsaJwk = rsa.publicJwk();
        rsaJwk.insert("kid", "rsa-1");
        // Only the RSA key declares its own "alg", which lets a token name ES256 with this key's
        // kid and be refused on the mismatch.
        rsaJwk.insert("alg", "RS256");
        QJsonObject ecJwk = ec.publicJwk();
        ecJwk.insert("kid", "ec-1");
        const QJsonObject jwks{{"keys", QJsonArray{rsaJwk, ecJwk}}};

        google.providerId = "google.com";
        google.displayName = "Google";
        google.issuers = {"https://accounts.google.com", "accounts.google.com"};
        google.audiences = {"client-123"};
        google.algorithms = {JwsAlgorithm::RS256};
        google.keys = keysFromJwks(jwks);

        // apple starts as a copy of google, so both trust the same two keys and differ only in
        // issuer, audience, algorithms and the nonce rule.
        apple = google;
        apple.providerId = "apple.com";
        apple.issuers = {"https://appleid.apple.com"};
        apple.audiences = {"com.example.brelvo"};
        apple.algorithms = {JwsAlgorithm::RS256, JwsAlgorithm::ES256};
        apple.requireNonce = true;
    }

    QJsonObject claims(const QString& iss = "https://accounts.google.com", const QString& aud = "client-123") const
    {
        const qint64 t = now.toSecsSinceEpoch();
        // iat is ten seconds before now and exp ten minutes after, so the default claims are valid
        // at `now`.
        return {{"iss", iss}, {"aud", aud}, {"sub", "subject-1"}, {"iat", double(t - 10)}, {"exp", double(t + 600)},
                {"email", "a@example.com"}};
    }
    QJsonObject header(const QString& alg = "RS256", const QString& kid = "rsa-1") const
    {
        return {{"alg", alg}, {"kid", kid}, {"typ", "JWT"}};
    }
    // nonceHash is the value a nonce-requiring policy compares with the token's "nonce" claim; the
    // default gives none.
    VerifyOptions options(std::optional<QString> nonceHash = std::nullopt) const
    {
        VerifyOptions o;
        o.now = now;
        o.nonceHash = nonceHash;
        return o;
    }

    Key rsa;
    Key ec;
    IssuerPolicy google;
    IssuerPolicy apple;
    QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
};

} // namespace

TEST_F(TokenVerifierTest, AcceptsAWellFormedToken)
{
    const auto token = makeToken(header(), claims(), JwsAlgorithm::RS256, &rsa);
    auto result = verifyToken(token, {google, apple}, options());
    ASSERT_TRUE(result.ok()) << result.error().message.toStdString();
    EXPECT_EQ(result->providerId, "google.com");
    EXPECT_EQ(result->subject, "subject-1");
    EXPECT_EQ(result->claims.value("email").toString(), "a@example.com");

    // Audience as an array, and an expiry just inside the skew.
    QJsonObject c = claims("accounts.google.com");
    c.insert("aud", QJsonArray{"other", "client-123"});
    // An exp thirty seconds in the past still passes, so the verifier allows some clock skew; the
    // expired case at 120 seconds shows that skew is under two minutes.
    c.insert("exp", double(now.toSecsSinceEpoch() - 30));
    EXPECT_TRUE(verifyToken(makeToken(header(), c, JwsAlgorithm::RS256, &rsa), {google}, options()).ok());
}

TEST_F(TokenVerifierTest, RefusesBadTokens)
{
    // The Apple claims carry this hash, not the raw text; a different hash in the options, the raw
    // text in the token, a missing claim, or no hash in the options each count as a mismatch.
    const QString nonceHash = sha256Hex("raw-nonce");
    QJsonObject appleClaims = claims("https://appleid.apple.com", "com.example.brelvo");
    appleClaims.insert("nonce", nonceHash);

    auto with = [&](QJsonObject c, const char* key, QJsonValue v) {
        c.insert(QLatin1String(key), v);
        return c;
    };
    auto without = [&](QJsonObject c, const char* key) {
        c.remove(QLatin1String(key));
        return c;
    };
    QByteArray flipped = makeToken(header(), claims(), JwsAlgorithm::RS256, &rsa);
    // Flips one base64url character near the end, inside the signature segment, so header and
    // payload still decode but the signature no longer matches.
    flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
    // HMAC with the public key's bytes as the secret: the classic confusion attack.
    const QByteArray hs256 = makeToken(header("HS256"), claims(), std::nullopt, nullptr, rsa.publicPem().left(32));
    const qint64 t = now.toSecsSinceEpoch();
    const Key otherRsa = *Key::generate(KeyType::Rsa);

    const struct {
        const char* name;
        QByteArray token;
        std::optional<QString> nonceHash;
        const char* expected;
    } cases[] = {
        {"alg none", makeToken(header("none"), claims(), std::nullopt, nullptr), {}, tokenerror::algorithmNotAllowed},
        {"alg none, empty signature", seg(header("none")) + "." + seg(claims()) + ".", {}, tokenerror::malformed},
        {"HS256", hs256, {}, tokenerror::algorithmNotAllowed},
        {"ES256 at an RS256-only issuer", makeToken(header("ES256", "ec-1"), claims(), JwsAlgorithm::ES256, &ec), {},
         tokenerror::algorithmNotAllowed},
        {"key's own alg differs", makeToken(header("ES256", "rsa-1"), appleClaims, JwsAlgorithm::ES256, &ec), nonceHash,
         tokenerror::algorithmNotAllowed},
        {"bad signature", flipped, {}, tokenerror::badSignature},
        {"signed by another key", makeToken(header(), claims(), JwsAlgorithm::RS256, &otherRsa), {},
         tokenerror::badSignature},
        {"wrong audience", makeToken(header(), claims("https://accounts.google.com", "client-999"), JwsAlgorithm::RS256, &rsa),
         {}, tokenerror::wrongAudience},
        {"no audience", makeToken(header(), without(claims(), "aud"), JwsAlgorithm::RS256, &rsa), {}, tokenerror::wrongAudience},
        {"wrong issuer", makeToken(header(), claims("https://evil.example"), JwsAlgorithm::RS256, &rsa), {},
         tokenerror::untrustedIssuer},
        {"expired", makeToken(header(), with(claims(), "exp", double(t - 120)), JwsAlgorithm::RS256, &rsa), {},
         tokenerror::expired},
        {"issued in the future", makeToken(header(), with(claims(), "iat", double(t + 600)), JwsAlgorithm::RS256, &rsa), {},
         tokenerror::notYetValid},
        {"not before in the future", makeToken(header(), with(claims(), "nbf", double(t + 600)), JwsAlgorithm::RS256, &rsa),
         {}, tokenerror::notYetValid},
        {"exp as text", makeToken(header(), with(claims(), "exp", "9999999999"), JwsAlgorithm::RS256, &rsa), {},
         tokenerror::malformed},
        {"unknown kid", makeToken(header("RS256", "rsa-2"), claims(), JwsAlgorithm::RS256, &rsa), {}, tokenerror::unknownKey},
        {"no kid", makeToken(QJsonObject{{"alg", "RS256"}}, claims(), JwsAlgorithm::RS256, &rsa), {}, tokenerror::unknownKey},
        {"no subject", makeToken(header(), without(claims(), "sub"), JwsAlgorithm::RS256, &rsa), {}, tokenerror::noSubject},
        {"nonce mismatch", makeToken(header(), appleClaims, JwsAlgorithm::RS256, &rsa), sha256Hex("other-nonce"),
         tokenerror::nonceMismatch},
        {"nonce of the raw text", makeToken(header(), with(appleClaims, "nonce", "raw-nonce"), JwsAlgorithm::RS256, &rsa),
         nonceHash, tokenerror::nonceMismatch},
        {"nonce missing in token", makeToken(header(), without(appleClaims, "nonce"), JwsAlgorithm::RS256, &rsa), nonceHash,
         tokenerror::nonceMismatch},
        {"no raw nonce given", makeToken(header(), appleClaims, JwsAlgorithm::RS256, &rsa), {}, tokenerror::nonceMismatch},
        {"garbage", "not a token", {}, tokenerror::malformed},
        {"no issuer", makeToken(header(), without(claims(), "iss"), JwsAlgorithm::RS256, &rsa), {}, tokenerror::malformed},
    };
    // Every case must fail with the listed message in the "AuthService" domain, and the message
    // must not echo the token's first 20 characters, so error text never carries token content.
    for (const auto& c : cases) {
        auto result = verifyToken(c.token, {google, apple}, options(c.nonceHash));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().message, QString::fromLatin1(c.expected)) << c.name;
        EXPECT_EQ(result.error().domain, "AuthService") << c.name;
        EXPECT_FALSE(result.error().message.contains(QString::fromLatin1(c.token.left(20)))) << c.name;
    }
    // The Apple token with its nonce passes.
    EXPECT_TRUE(verifyToken(makeToken(header(), appleClaims, JwsAlgorithm::RS256, &rsa), {google, apple},
                            options(nonceHash))
                    .ok());
}

TEST_F(TokenVerifierTest, ProviderWithoutClientIdIsNotConfigured)
{
    // A policy with no audiences has no client id; the test expects the providerNotConfigured code
    // rather than a token error.
    google.audiences.clear();
    auto result = verifyToken(makeToken(header(), claims(), JwsAlgorithm::RS256, &rsa), {google}, options());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, int(AuthServiceErrorCode::providerNotConfigured));
}

TEST_F(TokenVerifierTest, LocalIssuerTokensAreSeparatedByProvider)
{
    auto issuer = LocalIssuer::fromKey(ec);
    ASSERT_TRUE(issuer.has_value());
    const EmulatedAccount account{"Ann@Example.com", "Ann", "https://example.com/a.png", {}};
    auto idToken = issuer->issueIdToken("google.com", account, std::nullopt, now);
    auto custom = issuer->issueCustomToken(account, now);
    ASSERT_TRUE(idToken && custom);

    auto ok = verifyToken(*idToken, {issuer->policy("google.com")}, options());
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->providerId, "local:google.com");
    EXPECT_EQ(ok->subject, "ann@example.com");
    EXPECT_TRUE(verifyToken(*custom, {issuer->policy("custom")}, options()).ok());

    // An ID token is no custom token, and a Google token is no Apple token.
    EXPECT_EQ(verifyToken(*idToken, {issuer->policy("custom")}, options()).error().message,
              QString::fromLatin1(tokenerror::wrongAudience));
    EXPECT_EQ(verifyToken(*idToken, {issuer->policy("apple.com")}, options()).error().message,
              QString::fromLatin1(tokenerror::wrongAudience));
    // Another issuer key of the same name is not trusted.
    auto stranger = LocalIssuer::fromKey(*Key::generate(KeyType::EcP256));
    auto forged = stranger->issueIdToken("google.com", account, std::nullopt, now);
    EXPECT_EQ(verifyToken(*forged, {issuer->policy("google.com")}, options()).error().message,
              QString::fromLatin1(tokenerror::unknownKey));
    // Expired a while later.
    VerifyOptions later = options();
    // kLifetimeSeconds + 120 past issue lies beyond the lifetime plus the skew allowed above, so
    // the token counts as expired.
    later.now = now.addSecs(LocalIssuer::kLifetimeSeconds + 120);
    EXPECT_EQ(verifyToken(*idToken, {issuer->policy("google.com")}, later).error().message,
              QString::fromLatin1(tokenerror::expired));
}
