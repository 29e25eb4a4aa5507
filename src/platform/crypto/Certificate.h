#pragma once
// Self-signed X.509 certificates for keys that stand for themselves (the identity is the
// key, not a name vouched for by an authority), and the SHA-256 of a certificate's
// SubjectPublicKeyInfo, by which such a certificate is pinned.
#include "platform/crypto/Key.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace crypto {

// A PEM certificate for key (which must hold its private part), subject and issuer
// CN=commonName, valid from a day before now for `days` days, with a random serial.
std::optional<QByteArray> selfSignedCertificatePem(const Key& key, const QString& commonName, int days);

// SHA-256 of the DER SubjectPublicKeyInfo inside a DER or PEM certificate; no value when
// the bytes are no certificate.
std::optional<QByteArray> certificateKeySha256(QByteArrayView certificate);

// Whether the PEM certificate's public key is the public part of key.
bool certificateMatchesKey(QByteArrayView certificatePem, const Key& key);

} // namespace crypto
