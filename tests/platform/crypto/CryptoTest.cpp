/*
 * Checks the crypto helpers against fixed expected outputs: SHA-256 over bytes and text,
 * PBKDF2-HMAC-SHA-256 including inputs with embedded zero bytes, the results of constant-time
 * comparison, random bytes and strings drawn from a given alphabet, and unpadded base64url with
 * strict decoding. Invalid arguments (zero iterations or length, a negative byte count, an empty
 * alphabet) must give no value.
 */
#include "platform/crypto/Crypto.h"

#include <gtest/gtest.h>

#include <QSet>

using namespace crypto;

TEST(Sha256, PublishedVectors)
{
    const struct {
        QByteArray input;
        const char* hex;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sha256(c.input).toHex(), QByteArray(c.hex)) << c.input.constData();
    // The text overload must hash to the same digest as the bytes of "abc", shown as lowercase
    // hex.
    EXPECT_EQ(sha256Hex(QStringLiteral("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Pbkdf2Sha256, PublishedVectors)
{
    const struct {
        QByteArray password;
        QByteArray salt;
        int iterations;
        int length;
        const char* hex;
    } cases[] = {
        // RFC 7914, section 11.
        {"passwd", "salt", 1, 64,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000, 64,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        // The RFC 6070 inputs with HMAC-SHA-256.
        {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        {QByteArray("pass\0word", 9), QByteArray("sa\0lt", 5), 4096, 16, "89b69d0516f829893c696226650a8687"},
    };
    // The zero-byte case builds its inputs with explicit lengths, so nothing is cut at the first
    // zero byte.
    for (const auto& c : cases) {
        auto dk = pbkdf2Sha256(c.password, c.salt, c.iterations, c.length);
        ASSERT_TRUE(dk.has_value());
        EXPECT_EQ(dk->toHex(), QByteArray(c.hex)) << c.password.constData() << " c=" << c.iterations;
    }
    // Zero iterations and a zero output length are both refused, not given an empty result.
    EXPECT_FALSE(pbkdf2Sha256("p", "s", 0, 32).has_value());
    EXPECT_FALSE(pbkdf2Sha256("p", "s", 1, 0).has_value());
}

TEST(ConstantTimeEquals, ComparesLengthAndBytes)
{
    // Only results are checked here, not timing; unequal lengths, including an empty side, must
    // compare false.
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "ab"));
    EXPECT_FALSE(constantTimeEquals("", "a"));
}

TEST(Random, BytesAndStringsAreFreshAndFromTheAlphabet)
{
    auto a = randomBytes(32);
    auto b = randomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32);
    // Two 32-byte draws are expected to differ.
    EXPECT_NE(*a, *b);
    // A negative count gives no value.
    EXPECT_FALSE(randomBytes(-1).has_value());

    const QString alphabet = QStringLiteral("abc");
    auto s = randomString(300, alphabet);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->size(), 300);
    QSet<QChar> seen;
    for (QChar c : *s) {
        EXPECT_TRUE(alphabet.contains(c));
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 3); // all three turn up in 300 draws
    // An empty alphabet gives no value, since there is nothing to draw from.
    EXPECT_FALSE(randomString(5, QString()).has_value());
}

TEST(Base64Url, RoundTripAndStrictDecoding)
{
    // The length is given explicitly because the data holds a zero byte.
    const QByteArray data("\xfb\xff\x00\x01 binary?", 13);
    const QByteArray text = base64UrlEncode(data);
    // The URL alphabet uses no '+' or '/', and the encoder writes no '=' padding.
    EXPECT_FALSE(text.contains('=') || text.contains('+') || text.contains('/'));
    EXPECT_EQ(base64UrlDecode(text), data);

    // Refused are padding, inner white space, the standard alphabet's '+' and '/', and lengths
    // that leave one character over a multiple of four ("Y", "YWJjZ").
    for (const char* bad : {"YWJj=", "YW Jj", "YW+j", "YW/j", "Y", "YWJjZ", "YR", "YWF"}) {
        // "YR" and "YWF" have stray trailing bits: not the canonical encoding of anything.
        EXPECT_FALSE(base64UrlDecode(QByteArray(bad)).has_value()) << bad;
    }
    // The unpadded two- and three-character forms must decode when their trailing bits are zero.
    EXPECT_EQ(base64UrlDecode(QByteArray("YQ")), QByteArray("a"));
    EXPECT_EQ(base64UrlDecode(QByteArray("YWE")), QByteArray("aa"));
}
