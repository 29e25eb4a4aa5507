/*
 * Thin wrappers over OpenSSL's random source, SHA-256 and PBKDF2, plus comparison in constant time
 * and strict base64url on top of Qt's codec. Failures give an empty optional, except in sha256,
 * which returns an empty array. base64UrlDecode calls base64UrlEncode to confirm the text is in
 * canonical form.
 */
#include "platform/crypto/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace crypto {

std::optional<QByteArray> randomBytes(qsizetype count)
{
    // The upper bound matches the int length that RAND_bytes takes.
    if (count < 0 || count > std::numeric_limits<int>::max())
        return std::nullopt;
    QByteArray out(count, Qt::Uninitialized);
    // A request for zero bytes returns at once without touching the random source.
    if (count == 0)
        return out;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(count)) != 1)
        return std::nullopt;
    return out;
}

std::optional<QString> randomString(qsizetype length, QStringView alphabet)
{
    const qsizetype n = alphabet.size();
    if (n <= 0 || n > 256 || length < 0)
        return std::nullopt;
    // Bytes at or above the largest multiple of n are dropped so every character is
    // equally likely.
    const int limit = 256 - (256 % int(n));
    QString out;
    out.reserve(length);
    while (out.size() < length) {
        // Asks for twice the remaining count, and at least 16 bytes, so that one round usually
        // covers the rejected bytes; the outer loop repeats while the text is still short.
        auto bytes = randomBytes(std::max<qsizetype>(16, (length - out.size()) * 2));
        if (!bytes)
            return std::nullopt;
        for (char c : *bytes) {
            const int b = static_cast<unsigned char>(c);
            // Example: with a 62-character alphabet limit is 248, so bytes 248 to 255 are skipped
            // and each character comes from exactly four byte values.
            if (b >= limit)
                continue;
            out.append(alphabet[b % n]);
            if (out.size() == length)
                break;
        }
    }
    return out;
}

QByteArray sha256(QByteArrayView data)
{
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 0;
    // On failure the result is an empty array, which callers must tell apart from a real 32-byte
    // digest.
    if (EVP_Digest(data.data(), size_t(data.size()), reinterpret_cast<unsigned char*>(out.data()),
                   &len, EVP_sha256(), nullptr) != 1
        || len != 32)
        return {};
    return out;
}

QString sha256Hex(const QString& text)
{
    return QString::fromLatin1(sha256(text.toUtf8()).toHex());
}

std::optional<QByteArray> pbkdf2Sha256(QByteArrayView password, QByteArrayView salt,
                                       int iterations, int length)
{
    if (iterations <= 0 || length <= 0)
        return std::nullopt;
    QByteArray out(length, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                          iterations, EVP_sha256(), length,
                          reinterpret_cast<unsigned char*>(out.data()))
        != 1)
        return std::nullopt;
    return out;
}

bool constantTimeEquals(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    // Two empty views are equal, and CRYPTO_memcmp is not called for them.
    if (a.isEmpty())
        return true;
    return CRYPTO_memcmp(a.data(), b.data(), size_t(a.size())) == 0;
}

QByteArray base64UrlEncode(QByteArrayView data)
{
    return QByteArray(data.data(), data.size())
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

std::optional<QByteArray> base64UrlDecode(QByteArrayView text)
{
    // A remainder of one character can never be produced by an encoder.
    if (text.size() % 4 == 1)
        return std::nullopt;
    // Anything outside the base64url alphabet, including '=' padding and white space, is refused
    // before decoding.
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '-' || c == '_';
        if (!ok)
            return std::nullopt;
    }
    auto result = QByteArray::fromBase64Encoding(
        QByteArray(text.data(), text.size()),
        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    // Canonical form only: re-encoding must give the same text (no stray trailing bits).
    if (base64UrlEncode(result.decoded) != QByteArrayView(text))
        return std::nullopt;
    return result.decoded;
}

} // namespace crypto
