/*
 * Builds self-signed X.509 certificates for a Key and reads certificates back, either to pin them
 * by the SHA-256 of their public-key info or to check them against a key. The private parse helper
 * is the one way in for reading: it accepts PEM, recognised by its "-----BEGIN" opening, or DER,
 * and both public readers go through it. Each OpenSSL object sits in a unique_ptr with its own
 * deleter, so every early return frees what was made so far.
 */
#include "platform/crypto/Certificate.h"

#include "platform/crypto/Crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace crypto {

namespace {

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Returns a zero-length passphrase, so an encrypted PEM fails to read instead of prompting.
int noPassphrase(char*, int, int, void*) { return 0; }

X509Ptr parse(QByteArrayView bytes)
{
    // Empty input and anything over 1 MiB (1 << 20 bytes) is refused, which also keeps the int and
    // long casts below in range.
    if (bytes.isEmpty() || bytes.size() > (1 << 20))
        return nullptr;
    if (bytes.startsWith("-----BEGIN")) {
        BioPtr bio(BIO_new_mem_buf(bytes.data(), int(bytes.size())));
        if (!bio)
            return nullptr;
        return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // d2i_X509 moves p past the bytes it consumed; the check below compares it with the end of the
    // input.
    X509Ptr x(d2i_X509(nullptr, &p, long(bytes.size())));
    // Trailing bytes after the certificate are not a certificate.
    if (x && p != reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size())
        return nullptr;
    return x;
}

} // namespace

std::optional<QByteArray> selfSignedCertificatePem(const Key& key, const QString& commonName, int days)
{
    if (key.isNull() || !key.hasPrivate() || days <= 0)
        return std::nullopt;
    X509Ptr x(X509_new());
    if (!x || X509_set_version(x.get(), 2) != 1)
        return std::nullopt;
    const auto serialBytes = randomBytes(16);
    if (!serialBytes)
        return std::nullopt;
    QByteArray serial = *serialBytes;
    // Clearing the top bit of the first random byte keeps the 16-byte big-endian integer below
    // 2^127, so it never encodes as negative.
    serial[0] = char(serial[0] & 0x7f); // a positive serial
    std::unique_ptr<BIGNUM, BnDeleter> bn(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.constData()), int(serial.size()), nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())))
        return std::nullopt;
    // A day of slack for clocks that run behind.
    if (!X509_gmtime_adj(X509_getm_notBefore(x.get()), -24L * 3600)
        || !X509_gmtime_adj(X509_getm_notAfter(x.get()), long(days) * 24 * 3600))
        return std::nullopt;
    if (X509_set_pubkey(x.get(), key.handle()) != 1)
        return std::nullopt;
    X509_NAME* name = X509_get_subject_name(x.get());
    const QByteArray cn = commonName.toUtf8();
    // The subject gets a single CN entry, and the same name is set as issuer, which makes the
    // certificate self-signed.
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.constData()),
                                   int(cn.size()), -1, 0) != 1
        || X509_set_issuer_name(x.get(), name) != 1)
        return std::nullopt;
    // Ed25519 signs without a separate digest.
    const EVP_MD* md = key.type() == KeyType::Ed25519 ? nullptr : EVP_sha256();
    if (X509_sign(x.get(), key.handle(), md) <= 0)
        return std::nullopt;
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), x.get()) != 1)
        return std::nullopt;
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so the bytes are copied into the QByteArray
    // before the BIO is freed on return.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, qsizetype(n));
}

std::optional<QByteArray> certificateKeySha256(QByteArrayView certificate)
{
    X509Ptr x = parse(certificate);
    if (!x)
        return std::nullopt;
    X509_PUBKEY* spki = X509_get_X509_PUBKEY(x.get());
    unsigned char* der = nullptr;
    // With der null, i2d_X509_PUBKEY allocates the buffer and returns its length; a missing key
    // info gives -1 and so no value.
    const int n = spki ? i2d_X509_PUBKEY(spki, &der) : -1;
    if (n <= 0)
        return std::nullopt;
    const QByteArray digest = sha256(QByteArrayView(der, n));
    OPENSSL_free(der);
    return digest;
}

bool certificateMatchesKey(QByteArrayView certificatePem, const Key& key)
{
    X509Ptr x = parse(certificatePem);
    return x && !key.isNull() && X509_check_private_key(x.get(), key.handle()) == 1;
}

} // namespace crypto
