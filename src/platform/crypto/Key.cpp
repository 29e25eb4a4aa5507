/*
 * Key holds an OpenSSL EVP_PKEY in a smart pointer with a freeing deleter, together with whether
 * it has a private part and which of the three known types it is. Keys come in through generation,
 * private or public PEM, or a public JWK, and go out as PEM, public JWK or RFC 7638 thumbprint.
 * Each constructing path runs typeOf, and the PEM and JWK readers refuse keys of other types or
 * curves. JWK input is built from OpenSSL parameters and, for RSA and EC, must pass a public-key
 * check. The helpers in the unnamed namespace own each intermediate OpenSSL object through
 * unique_ptr deleters.
 */
#include "platform/crypto/Key.h"

#include "platform/crypto/Crypto.h"

#include <QJsonDocument>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

namespace crypto {

namespace {

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BldDeleter {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;

// Never prompts for a passphrase: an encrypted PEM simply fails to load.
int noPassphrase(char*, int, int, void*) { return 0; }

// Maps the key to KeyType. EC keys count only on P-256, under either of its two group names; other
// curves and other key types give no value.
std::optional<KeyType> typeOf(EVP_PKEY* key)
{
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return KeyType::Rsa;
    case EVP_PKEY_ED25519:
        return KeyType::Ed25519;
    case EVP_PKEY_EC: {
        // The group name is read into a fixed 64-byte buffer; a name that does not fit fails the
        // call and so gives no type.
        char group[64] = {};
        size_t len = 0;
        if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
            return std::nullopt;
        const QByteArray name(group, qsizetype(len));
        if (name == "prime256v1" || name == "P-256")
            return KeyType::EcP256;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

QByteArray bnBytes(const BIGNUM* bn, int pad = 0)
{
    // With pad the output has exactly pad bytes, zero-padded on the left; without it the output
    // has the minimal big-endian length, with no leading zero bytes.
    const int n = pad > 0 ? pad : BN_num_bytes(bn);
    QByteArray out(n, Qt::Uninitialized);
    if (pad > 0) {
        if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), n) != n)
            return {};
    } else {
        BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    }
    return out;
}

QByteArray bnParam(EVP_PKEY* key, const char* name, int pad = 0)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return {};
    // EVP_PKEY_get_bn_param allocates a new BIGNUM; owning it here frees it once its bytes are
    // copied.
    BnPtr owner(bn);
    return bnBytes(bn, pad);
}

std::optional<QByteArray> member(const QJsonObject& jwk, const char* name)
{
    const auto v = jwk.value(QLatin1String(name));
    if (!v.isString())
        return std::nullopt;
    auto bytes = base64UrlDecode(v.toString().toLatin1());
    // A member that decodes to no bytes counts as absent.
    if (!bytes || bytes->isEmpty())
        return std::nullopt;
    return bytes;
}

EVP_PKEY* fromParams(const char* typeName, OSSL_PARAM_BLD* bld)
{
    std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld));
    if (!params)
        return nullptr;
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, typeName, nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return nullptr;
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_PUBLIC_KEY imports only the public part, so keys built here never carry private
    // material.
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return key;
}

bool publicKeyChecks(EVP_PKEY* key)
{
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    return ctx && EVP_PKEY_public_check(ctx.get()) == 1;
}

using PemReader = EVP_PKEY* (*)(BIO*, EVP_PKEY**, pem_password_cb*, void*);

// The key read from pem by read, if it is of a type we know; never prompts for a passphrase.
EVP_PKEY* readPem(const QByteArray& pem, PemReader read)
{
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio)
        return nullptr;
    EVP_PKEY* key = read(bio.get(), nullptr, noPassphrase, nullptr);
    // A key that reads but is of an unknown type is freed and reported as no key.
    if (key && !typeOf(key)) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// What write (returning 1 on success) puts into a memory BIO; empty on failure.
template <class Write>
QByteArray writePem(Write write)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1)
        return {};
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, qsizetype(len));
}

} // namespace

// Takes ownership of key; m_type keeps its default when typeOf does not know the key.
Key::Key(evp_pkey_st* key, bool hasPrivate)
    : m_key(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); })
    , m_private(hasPrivate)
{
    if (auto t = typeOf(key))
        m_type = *t;
}

std::optional<Key> Key::generate(KeyType type, int rsaBits)
{
    EVP_PKEY* key = nullptr;
    switch (type) {
    case KeyType::Rsa:
        // Requests under 2048 bits are refused, the same floor keyFitsAlgorithm sets for RS256.
        if (rsaBits < 2048)
            return std::nullopt;
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(rsaBits));
        break;
    case KeyType::EcP256:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        break;
    case KeyType::Ed25519:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        break;
    }
    if (!key)
        return std::nullopt;
    return Key(key, true);
}

std::optional<Key> Key::fromPrivatePem(const QByteArray& pem)
{
    if (EVP_PKEY* key = readPem(pem, PEM_read_bio_PrivateKey))
        return Key(key, true);
    return std::nullopt;
}

std::optional<Key> Key::fromPublicPem(const QByteArray& pem)
{
    if (EVP_PKEY* key = readPem(pem, PEM_read_bio_PUBKEY))
        return Key(key, false);
    return std::nullopt;
}

std::optional<Key> Key::fromJwk(const QJsonObject& jwk)
{
    const QString kty = jwk.value(QLatin1String("kty")).toString();
    EVP_PKEY* key = nullptr;
    if (kty == QLatin1String("RSA")) {
        auto n = member(jwk, "n");
        auto e = member(jwk, "e");
        if (!n || !e)
            return std::nullopt;
        BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->constData()), int(n->size()), nullptr));
        BnPtr be(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->constData()), int(e->size()), nullptr));
        std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
        if (!bn || !be || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1
            || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
            return std::nullopt;
        key = fromParams("RSA", bld.get());
    } else if (kty == QLatin1String("EC")) {
        if (jwk.value(QLatin1String("crv")).toString() != QLatin1String("P-256"))
            return std::nullopt;
        auto x = member(jwk, "x");
        auto y = member(jwk, "y");
        // Both coordinates must decode to exactly 32 bytes, the P-256 field size.
        if (!x || !y || x->size() != 32 || y->size() != 32)
            return std::nullopt;
        // The 0x04 prefix followed by x and y is the uncompressed SEC 1 point form that OpenSSL
        // takes as the EC public key.
        const QByteArray point = QByteArray(1, '\x04') + *x + *y;
        std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
        if (!bld
            || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1
            || OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.constData(),
                                                size_t(point.size()))
                != 1)
            return std::nullopt;
        key = fromParams("EC", bld.get());
    } else if (kty == QLatin1String("OKP")) {
        if (jwk.value(QLatin1String("crv")).toString() != QLatin1String("Ed25519"))
            return std::nullopt;
        auto x = member(jwk, "x");
        if (!x || x->size() != 32)
            return std::nullopt;
        key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(x->constData()), 32);
    } else {
        return std::nullopt;
    }
    if (!key)
        return std::nullopt;
    // RSA and EC keys built from parameters must also pass EVP_PKEY_public_check; Ed25519 keys
    // made from their raw 32 bytes skip it.
    if (!typeOf(key) || (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519 && !publicKeyChecks(key))) {
        EVP_PKEY_free(key);
        return std::nullopt;
    }
    return Key(key, false);
}

int Key::bits() const
{
    // A null key reports 0 bits.
    return m_key ? EVP_PKEY_get_bits(m_key.get()) : 0;
}

QByteArray Key::privatePem() const
{
    if (!m_key || !m_private)
        return {};
    // Written without encryption, since cipher and passphrase are null; empty when the key has no
    // private part.
    return writePem([this](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, m_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
}

QByteArray Key::publicPem() const
{
    if (!m_key)
        return {};
    return writePem([this](BIO* bio) { return PEM_write_bio_PUBKEY(bio, m_key.get()); });
}

QJsonObject Key::publicJwk() const
{
    if (!m_key)
        return {};
    EVP_PKEY* key = m_key.get();
    switch (m_type) {
    case KeyType::Rsa:
        // n and e use minimal big-endian bytes, without leading zeros.
        return {{"kty", "RSA"},
                {"n", QString::fromLatin1(base64UrlEncode(bnParam(key, OSSL_PKEY_PARAM_RSA_N)))},
                {"e", QString::fromLatin1(base64UrlEncode(bnParam(key, OSSL_PKEY_PARAM_RSA_E)))}};
    case KeyType::EcP256:
        return {{"kty", "EC"},
                {"crv", "P-256"},
                {"x", QString::fromLatin1(base64UrlEncode(bnParam(key, OSSL_PKEY_PARAM_EC_PUB_X, 32)))},
                {"y", QString::fromLatin1(base64UrlEncode(bnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32)))}};
    case KeyType::Ed25519: {
        QByteArray raw(32, Qt::Uninitialized);
        size_t len = 32;
        // If the raw public key is not 32 bytes, the JWK is empty, and thumbprint then returns an
        // empty string.
        if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1
            || len != 32)
            return {};
        return {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", QString::fromLatin1(base64UrlEncode(raw))}};
    }
    }
    return {};
}

QString Key::thumbprint() const
{
    const QJsonObject jwk = publicJwk();
    // No thumbprint for a null key or one whose JWK could not be built.
    if (jwk.isEmpty())
        return {};
    // QJsonObject keeps its members sorted, so the compact form is the canonical one.
    return QString::fromLatin1(base64UrlEncode(sha256(QJsonDocument(jwk).toJson(QJsonDocument::Compact))));
}

} // namespace crypto
