/*
 * Tests self-signed certificates made for EC P-256 and Ed25519 keys: each must parse with
 * QSslCertificate, carry the requested common name and validity, and pin to the SHA-256 of the
 * key's SubjectPublicKeyInfo whether read from PEM or DER. Malformed or truncated certificates, a
 * public-only key and a validity of zero days all give no value.
 */
#include "platform/crypto/Certificate.h"

#include "platform/crypto/Crypto.h"

#include <gtest/gtest.h>

#include <QSslCertificate>

using namespace crypto;

namespace {

// The DER SubjectPublicKeyInfo inside a PEM "PUBLIC KEY" block.
QByteArray spkiDer(const Key& key)
{
    QByteArray pem = key.publicPem();
    pem.replace("-----BEGIN PUBLIC KEY-----", "");
    pem.replace("-----END PUBLIC KEY-----", "");
    // simplified() turns every run of white space into one space, and removing those leaves plain
    // base64 for the DER bytes.
    return QByteArray::fromBase64(pem.simplified().replace(' ', ""));
}

} // namespace

TEST(Certificate, SelfSignedForTheKeyAndPinnedByItsPublicKeyHash)
{
    for (KeyType type : {KeyType::EcP256, KeyType::Ed25519}) {
        SCOPED_TRACE(int(type));
        const auto key = Key::generate(type);
        ASSERT_TRUE(key);
        const auto pem = selfSignedCertificatePem(*key, "brelvo", 30);
        ASSERT_TRUE(pem);
        const QSslCertificate cert(*pem, QSsl::Pem);
        ASSERT_FALSE(cert.isNull());
        EXPECT_TRUE(cert.isSelfSigned());
        EXPECT_EQ(cert.subjectInfo(QSslCertificate::CommonName), QStringList{"brelvo"});
        // The start date must be at least 23 hours in the past, so the certificate has to be dated
        // back.
        EXPECT_LE(cert.effectiveDate(), QDateTime::currentDateTimeUtc().addSecs(-23 * 3600));
        // For 30 days requested, at least 29 must remain, which leaves a day of slack.
        EXPECT_GE(cert.expiryDate(), QDateTime::currentDateTimeUtc().addDays(29));

        // The pin is the SHA-256 of the key's SubjectPublicKeyInfo, from PEM and DER alike.
        const QByteArray expected = sha256(spkiDer(*key));
        EXPECT_EQ(certificateKeySha256(*pem), expected);
        EXPECT_EQ(certificateKeySha256(cert.toDer()), expected);
        EXPECT_TRUE(certificateMatchesKey(*pem, *key));
        EXPECT_FALSE(certificateMatchesKey(*pem, *Key::generate(type)));
        // Two certificates of one key pin alike; another key does not.
        EXPECT_EQ(certificateKeySha256(*selfSignedCertificatePem(*key, "other", 1)), expected);
        EXPECT_NE(certificateKeySha256(*selfSignedCertificatePem(*Key::generate(type), "brelvo", 30)), expected);
    }
}

TEST(Certificate, BadInputGivesNoValue)
{
    const auto key = Key::generate(KeyType::EcP256);
    const QByteArray der = QSslCertificate(*selfSignedCertificatePem(*key, "brelvo", 30), QSsl::Pem).toDer();
    EXPECT_FALSE(certificateKeySha256(""));
    EXPECT_FALSE(certificateKeySha256("not a certificate"));
    // One byte short and one byte extra must both be refused, so trailing or missing DER bytes are
    // not tolerated.
    EXPECT_FALSE(certificateKeySha256(der.left(der.size() - 1)));
    EXPECT_FALSE(certificateKeySha256(der + "x"));
    EXPECT_FALSE(certificateKeySha256("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
    const auto publicOnly = Key::fromPublicPem(key->publicPem());
    EXPECT_FALSE(selfSignedCertificatePem(*publicOnly, "brelvo", 30));
    // A validity of zero days is refused.
    EXPECT_FALSE(selfSignedCertificatePem(*key, "brelvo", 0));
}
