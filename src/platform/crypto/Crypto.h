#pragma once
// Basic primitives over OpenSSL libcrypto: random bytes, SHA-256, PBKDF2, comparison in
// constant time, and the base64url text form that JOSE uses.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace crypto {

// Bytes from the system's secure random source. Fails closed: when the source cannot
// deliver, there is no value, and callers must refuse to go on.
std::optional<QByteArray> randomBytes(qsizetype count);

// A text of `length` characters drawn uniformly from `alphabet` (rejection sampling, no
// modulo bias). No value when the random source fails or the alphabet is empty.
std::optional<QString> randomString(qsizetype length, QStringView alphabet);

QByteArray sha256(QByteArrayView data);
// SHA-256 of the UTF-8 bytes of `text`, as 64 lowercase hexadecimal digits.
QString sha256Hex(const QString& text);

// PBKDF2 with HMAC-SHA-256. No value for a non-positive iteration count or length.
std::optional<QByteArray> pbkdf2Sha256(QByteArrayView password, QByteArrayView salt,
                                       int iterations, int length);

// Equal length and equal bytes, in time that does not depend on where they differ.
bool constantTimeEquals(QByteArrayView a, QByteArrayView b);

// base64url without padding.
QByteArray base64UrlEncode(QByteArrayView data);
// Strict decoding: only the base64url alphabet, no padding, no white space, and the
// canonical form (unused trailing bits zero). No value otherwise.
std::optional<QByteArray> base64UrlDecode(QByteArrayView text);

} // namespace crypto
