/*
 * Tests signing and verification for RS256, ES256 and EdDSA, each with its own key type, through
 * keys reloaded from public PEM, private PEM and public JWK. The tests also check that keys of the
 * wrong kind, unknown or wrongly cased algorithm names, weak RSA sizes, malformed JWKs and PEMs,
 * and malformed compact tokens are all refused. A fixed Ed25519 key and token check the thumbprint
 * and verification against expected values.
 */
#include "platform/crypto/Crypto.h"
#include "platform/crypto/Jws.h"
#include "platform/crypto/Key.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace crypto;

namespace {

struct AlgCase {
    JwsAlgorithm alg;
    KeyType type;
};

// Pairs each algorithm with the key type it needs; the first test loops over all three.
const AlgCase kAlgs[] = {
    {JwsAlgorithm::RS256, KeyType::Rsa},
    {JwsAlgorithm::ES256, KeyType::EcP256},
    {JwsAlgorithm::EdDSA, KeyType::Ed25519},
};

} // namespace

TEST(Jws, SignsAndVerifiesEveryAlgorithmThroughPemAndJwk)
{
    for (const auto& c : kAlgs) {
        SCOPED_TRACE(jwsAlgorithmName(c.alg).toStdString());
        auto key = Key::generate(c.type);
        ASSERT_TRUE(key.has_value());
        auto sig = jwsSign(c.alg, *key, "signing input");
        ASSERT_TRUE(sig.has_value());
        if (c.alg == JwsAlgorithm::ES256) {
            EXPECT_EQ(sig->size(), 64); // raw r||s, not DER
        }

        auto fromPem = Key::fromPublicPem(key->publicPem());
        auto fromJwk = Key::fromJwk(key->publicJwk());
        // Reloading the private PEM must give a key that still verifies, so the private export
        // keeps the public half.
        auto reloaded = Key::fromPrivatePem(key->privatePem());
        ASSERT_TRUE(fromPem && fromJwk && reloaded);
        EXPECT_FALSE(fromJwk->hasPrivate());
        // A JWK holding only the public half must yield the same thumbprint as the full key.
        EXPECT_EQ(fromJwk->thumbprint(), key->thumbprint());
        EXPECT_TRUE(jwsVerify(c.alg, *fromPem, "signing input", *sig));
        EXPECT_TRUE(jwsVerify(c.alg, *fromJwk, "signing input", *sig));
        EXPECT_TRUE(jwsVerify(c.alg, *reloaded, "signing input", *sig));

        // Another input, a flipped bit, a truncated signature and another key all fail.
        EXPECT_FALSE(jwsVerify(c.alg, *fromJwk, "signing inpuT", *sig));
        QByteArray flipped = *sig;
        // Flips the lowest bit of byte 5; every signature here is longer than that, and the ES256
        // one is 64 bytes.
        flipped[5] = char(flipped[5] ^ 0x01);
        EXPECT_FALSE(jwsVerify(c.alg, *fromJwk, "signing input", flipped));
        // Dropping the last byte must fail as well, so a length check alone does not accept a
        // prefix.
        EXPECT_FALSE(jwsVerify(c.alg, *fromJwk, "signing input", sig->left(sig->size() - 1)));
        auto other = Key::generate(c.type);
        EXPECT_FALSE(jwsVerify(c.alg, *other, "signing input", *sig));
        // A public key cannot sign.
        EXPECT_FALSE(jwsSign(c.alg, *fromJwk, "x").has_value());
    }
}

TEST(Jws, KeyOfTheWrongKindIsRefused)
{
    auto rsa = Key::generate(KeyType::Rsa);
    auto ec = Key::generate(KeyType::EcP256);
    auto ed = Key::generate(KeyType::Ed25519);
    ASSERT_TRUE(rsa && ec && ed);
    EXPECT_FALSE(jwsSign(JwsAlgorithm::ES256, *rsa, "x").has_value());
    EXPECT_FALSE(jwsSign(JwsAlgorithm::RS256, *ec, "x").has_value());
    auto edSig = jwsSign(JwsAlgorithm::EdDSA, *ed, "x");
    ASSERT_TRUE(edSig.has_value());
    // A valid EdDSA signature must not verify when ES256 is requested for an Ed25519 key.
    EXPECT_FALSE(jwsVerify(JwsAlgorithm::ES256, *ed, "x", *edSig));
    // A 1024-bit RSA key is refused when generated.
    EXPECT_FALSE(Key::generate(KeyType::Rsa, 1024).has_value());
    EXPECT_FALSE(jwsAlgorithmFromName("none").has_value());
    EXPECT_FALSE(jwsAlgorithmFromName("HS256").has_value());
    // Algorithm names are matched exactly: "none", HMAC names and a lowercase form all give no
    // value.
    EXPECT_FALSE(jwsAlgorithmFromName("es256").has_value());
}

TEST(Jws, Ed25519PublishedExample)
{
    // RFC 8037, appendix A.3 and A.4.
    const QJsonObject jwk{{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}};
    auto key = Key::fromJwk(jwk);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->thumbprint(), QStringLiteral("kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k"));
    const QByteArray token = "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc."
                             "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";
    // The signature is the last dot-separated segment, and everything before that dot is the
    // signing input.
    const qsizetype lastDot = token.lastIndexOf('.');
    auto sig = base64UrlDecode(token.mid(lastDot + 1));
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(jwsVerify(JwsAlgorithm::EdDSA, *key, token.left(lastDot), *sig));
}

TEST(Jws, MalformedJwkIsRefused)
{
    auto ec = Key::generate(KeyType::EcP256);
    ASSERT_TRUE(ec.has_value());
    QJsonObject good = ec->publicJwk();
    QJsonObject offCurve = good;
    QByteArray y = *base64UrlDecode(good.value("y").toString().toLatin1());
    // Flipping a bit in the last byte of y leaves a point that is not on the curve, which must be
    // refused.
    y[31] = char(y[31] ^ 0x01);
    offCurve.insert("y", QString::fromLatin1(base64UrlEncode(y)));
    QJsonObject otherCurve = good;
    otherCurve.insert("crv", "P-384");
    QJsonObject shortX = good;
    shortX.insert("x", "AAAA");
    // The cases are an off-curve point, a wrong curve, a short x coordinate, a symmetric key, an
    // RSA key with no usable fields, an Ed25519 key of the wrong length, and an empty object.
    const QJsonObject cases[] = {
        offCurve, otherCurve, shortX, QJsonObject{{"kty", "oct"}, {"k", "c2VjcmV0"}},
        QJsonObject{{"kty", "RSA"}, {"n", "AQAB"}}, QJsonObject{{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", "AQAB"}},
        QJsonObject{},
    };
    for (const auto& jwk : cases)
        EXPECT_FALSE(Key::fromJwk(jwk).has_value()) << QJsonDocument(jwk).toJson().constData();
    EXPECT_TRUE(Key::fromJwk(good).has_value());
}

TEST(Jws, MalformedPemIsRefused)
{
    auto ec = Key::generate(KeyType::EcP256);
    ASSERT_TRUE(ec.has_value());
    // A well-formed key of a curve we do not take.
    const QByteArray p384 = "-----BEGIN PUBLIC KEY-----\n"
                            "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEp24BSorysySUhJfLLwpWew3F15gRbK0t\n"
                            "7tXK92zv29MAmC/E8IRnVgvGoICs1Lks7lj+5V83EMvKwhK/FhO3URX+FjvjUWcN\n"
                            "Z9h6kA6GNIb5vlYg2p9VdELrlnk2YiFz\n"
                            "-----END PUBLIC KEY-----\n";
    const QByteArray publicPem = ec->publicPem();
    const QByteArray privatePem = ec->privatePem();
    for (const QByteArray& pem : {QByteArray(), QByteArray("garbage"), publicPem.left(publicPem.size() / 2), p384})
        EXPECT_FALSE(Key::fromPublicPem(pem).has_value()) << pem.constData();
    // A public PEM must not load as a private key, and half of a PEM must be refused by either
    // loader.
    for (const QByteArray& pem : {QByteArray(), QByteArray("garbage"), privatePem.left(privatePem.size() / 2), publicPem})
        EXPECT_FALSE(Key::fromPrivatePem(pem).has_value()) << pem.constData();
    EXPECT_TRUE(Key::fromPublicPem(publicPem).has_value());
    EXPECT_TRUE(Key::fromPrivatePem(privatePem).has_value());
}

TEST(CompactJws, RoundTripAndStrictParsing)
{
    auto key = Key::generate(KeyType::EcP256);
    ASSERT_TRUE(key.has_value());
    // The kid given here must come back in the parsed header with alg.
    auto token = signCompactJws(JwsAlgorithm::ES256, *key, "k1", QJsonObject{{"sub", "abc"}});
    ASSERT_TRUE(token.has_value());
    auto parsed = parseCompactJws(*token);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->header.value("alg").toString(), "ES256");
    EXPECT_EQ(parsed->header.value("kid").toString(), "k1");
    EXPECT_EQ(parsed->payload.value("sub").toString(), "abc");
    // The parsed signing input and signature must verify as they are, so parsing adds nothing to
    // them.
    EXPECT_TRUE(jwsVerify(JwsAlgorithm::ES256, *key, parsed->signingInput, parsed->signature));

    const QList<QByteArray> parts = token->split('.');
    auto seg = [](const char* json) { return base64UrlEncode(QByteArray(json)); };
    // The entries without a label are a header with crit, a payload that is not JSON, a payload
    // that is JSON but not an object, and empty input.
    const QByteArray bad[] = {
        parts[0] + "." + parts[1],                                    // two segments
        *token + ".",                                                 // four segments
        parts[0] + "." + parts[1] + ".",                              // empty signature
        "." + parts[1] + "." + parts[2],                              // empty header
        parts[0] + "." + parts[1] + "." + parts[2] + "=",             // padding
        parts[0] + " ." + parts[1] + "." + parts[2],                  // white space
        seg("[1]") + "." + parts[1] + "." + parts[2],                 // header not an object
        seg("{\"alg\":1}") + "." + parts[1] + "." + parts[2],         // alg not a text
        seg("{\"typ\":\"JWT\"}") + "." + parts[1] + "." + parts[2],   // no alg
        seg("{\"alg\":\"ES256\",\"crit\":[\"b64\"]}") + "." + parts[1] + "." + parts[2],
        parts[0] + "." + seg("not json") + "." + parts[2],
        parts[0] + "." + seg("\"text\"") + "." + parts[2],
        QByteArray(),
    };
    for (const auto& t : bad)
        EXPECT_FALSE(parseCompactJws(t).has_value()) << t.constData();
}
