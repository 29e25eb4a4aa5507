/*
 * Signs and verifies JWS signing inputs through OpenSSL's EVP digest-sign interface, and parses
 * and builds compact tokens. ES256 signatures travel in tokens as 64 raw bytes (32 for r, then 32
 * for s), but OpenSSL makes and expects DER, so jwsSign converts with derToRaw and jwsVerify with
 * rawToDer. parseCompactJws only splits and decodes a token; checking its signature over
 * signingInput is left to jwsVerify. signCompactJws goes the other way, building the signing input
 * and signing it with jwsSign.
 */
#include "platform/crypto/Jws.h"

#include "platform/crypto/Crypto.h"

#include <QJsonDocument>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

namespace crypto {

namespace {

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigDeleter {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// Byte width of each of r and s for P-256.
constexpr int kEs256Half = 32;
// Tokens over 16 KiB are refused before any decoding.
constexpr qsizetype kMaxTokenSize = 16 * 1024;

const EVP_MD* digestFor(JwsAlgorithm alg)
{
    // Ed25519 hashes inside its own scheme, so EVP gets a null digest for EdDSA; RS256 and ES256
    // use SHA-256.
    return alg == JwsAlgorithm::EdDSA ? nullptr : EVP_sha256();
}

// DER ECDSA-Sig-Value -> fixed-width r||s as JWS wants it.
std::optional<QByteArray> derToRaw(const QByteArray& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    std::unique_ptr<ECDSA_SIG, SigDeleter> sig(d2i_ECDSA_SIG(nullptr, &p, long(der.size())));
    if (!sig)
        return std::nullopt;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    QByteArray out(2 * kEs256Half, Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // BN_bn2binpad pads each integer on the left with zeros to 32 bytes and returns -1 when it
    // does not fit, so a result always has 64 bytes.
    if (BN_bn2binpad(r, o, kEs256Half) != kEs256Half || BN_bn2binpad(s, o + kEs256Half, kEs256Half) != kEs256Half)
        return std::nullopt;
    return out;
}

std::optional<QByteArray> rawToDer(QByteArrayView raw)
{
    if (raw.size() != 2 * kEs256Half)
        return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    std::unique_ptr<ECDSA_SIG, SigDeleter> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(p, kEs256Half, nullptr);
    BIGNUM* s = BN_bin2bn(p + kEs256Half, kEs256Half, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on any failure they are
    // freed here; BN_free ignores null.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    if (len <= 0)
        return std::nullopt;
    QByteArray out(reinterpret_cast<const char*>(der), len);
    OPENSSL_free(der);
    return out;
}

std::optional<QJsonObject> jsonObject(QByteArrayView segment)
{
    auto bytes = base64UrlDecode(segment);
    if (!bytes)
        return std::nullopt;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &err);
    // Valid JSON that is not an object, such as an array or a number, is refused.
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

} // namespace

std::optional<JwsAlgorithm> jwsAlgorithmFromName(const QString& name)
{
    if (name == QLatin1String("RS256"))
        return JwsAlgorithm::RS256;
    if (name == QLatin1String("ES256"))
        return JwsAlgorithm::ES256;
    if (name == QLatin1String("EdDSA"))
        return JwsAlgorithm::EdDSA;
    return std::nullopt;
}

QString jwsAlgorithmName(JwsAlgorithm alg)
{
    switch (alg) {
    case JwsAlgorithm::RS256:
        return QStringLiteral("RS256");
    case JwsAlgorithm::ES256:
        return QStringLiteral("ES256");
    case JwsAlgorithm::EdDSA:
        return QStringLiteral("EdDSA");
    }
    // Reached only for a value outside the three enumerators.
    return {};
}

bool keyFitsAlgorithm(const Key& key, JwsAlgorithm alg)
{
    if (key.isNull())
        return false;
    switch (alg) {
    case JwsAlgorithm::RS256:
        // RSA keys under 2048 bits are refused for signing and for verifying alike.
        return key.type() == KeyType::Rsa && key.bits() >= 2048;
    case JwsAlgorithm::ES256:
        return key.type() == KeyType::EcP256;
    case JwsAlgorithm::EdDSA:
        return key.type() == KeyType::Ed25519;
    }
    return false;
}

std::optional<QByteArray> jwsSign(JwsAlgorithm alg, const Key& privateKey, QByteArrayView input)
{
    if (!privateKey.hasPrivate() || !keyFitsAlgorithm(privateKey, alg))
        return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digestFor(alg), nullptr, privateKey.handle()) != 1)
        return std::nullopt;
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    // The first call, with a null buffer, only reports the largest possible signature length; the
    // second writes the signature and sets len to its real size, which for DER ECDSA can be
    // smaller.
    if (EVP_DigestSign(ctx.get(), nullptr, &len, in, size_t(input.size())) != 1)
        return std::nullopt;
    QByteArray sig(qsizetype(len), Qt::Uninitialized);
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, size_t(input.size())) != 1)
        return std::nullopt;
    sig.resize(qsizetype(len));
    if (alg == JwsAlgorithm::ES256)
        return derToRaw(sig);
    return sig;
}

bool jwsVerify(JwsAlgorithm alg, const Key& publicKey, QByteArrayView input, QByteArrayView signature)
{
    // Verification needs no private part; an empty signature fails at once, and an ES256 signature
    // that is not 64 bytes fails in rawToDer.
    if (!keyFitsAlgorithm(publicKey, alg) || signature.isEmpty())
        return false;
    QByteArray sig;
    if (alg == JwsAlgorithm::ES256) {
        auto der = rawToDer(signature);
        if (!der)
            return false;
        sig = *der;
    } else {
        sig = QByteArray(signature.data(), signature.size());
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, digestFor(alg), nullptr, publicKey.handle()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.constData()), size_t(sig.size()),
                            reinterpret_cast<const unsigned char*>(input.data()), size_t(input.size()))
        == 1;
}

std::optional<CompactJws> parseCompactJws(QByteArrayView token)
{
    if (token.isEmpty() || token.size() > kMaxTokenSize)
        return std::nullopt;
    const qsizetype first = token.indexOf('.');
    // first <= 0 covers a missing dot (-1) and an empty header segment (0).
    if (first <= 0)
        return std::nullopt;
    // second counts from just after the first dot, so zero means an empty payload segment.
    const qsizetype second = token.sliced(first + 1).indexOf('.');
    if (second <= 0)
        return std::nullopt;
    // Example: for "aa.bb.cc", first is 2, second is 2 and secondAbs is 5, giving header "aa",
    // payload "bb" and signature "cc".
    const qsizetype secondAbs = first + 1 + second;
    const QByteArrayView headerPart = token.first(first);
    const QByteArrayView payloadPart = token.sliced(first + 1, second);
    const QByteArrayView sigPart = token.sliced(secondAbs + 1);
    // A fourth segment would leave a dot in the tail, so tokens with more than three segments are
    // refused.
    if (sigPart.isEmpty() || sigPart.contains('.'))
        return std::nullopt;

    CompactJws jws;
    auto header = jsonObject(headerPart);
    auto payload = jsonObject(payloadPart);
    auto sig = base64UrlDecode(sigPart);
    if (!header || !payload || !sig || sig->isEmpty())
        return std::nullopt;
    // "alg" must be text but is not mapped to an algorithm here; any "crit" member is refused,
    // because no critical extension is understood.
    if (!header->value(QLatin1String("alg")).isString() || header->contains(QLatin1String("crit")))
        return std::nullopt;
    jws.header = *header;
    jws.payload = *payload;
    // The signing input is the token's own bytes up to the second dot, not a re-encoding, so
    // verification covers exactly what was received.
    jws.signingInput = QByteArray(token.data(), secondAbs);
    jws.signature = *sig;
    return jws;
}

std::optional<QByteArray> signCompactJws(JwsAlgorithm alg, const Key& privateKey, const QString& kid,
                                         const QJsonObject& payload)
{
    // kid is added only when it is non-empty.
    QJsonObject header{{"alg", jwsAlgorithmName(alg)}, {"typ", "JWT"}};
    if (!kid.isEmpty())
        header.insert(QStringLiteral("kid"), kid);
    const QByteArray input = base64UrlEncode(QJsonDocument(header).toJson(QJsonDocument::Compact)) + '.'
        + base64UrlEncode(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    auto sig = jwsSign(alg, privateKey, input);
    if (!sig)
        return std::nullopt;
    // The three dot-joined segments, or no value when jwsSign refuses the key or fails.
    return input + '.' + base64UrlEncode(*sig);
}

} // namespace crypto
