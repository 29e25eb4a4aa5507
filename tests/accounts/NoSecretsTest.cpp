/*
 * Runs one profile through an Apple sign-in with a token from the local issuer and a sign-out,
 * then a password registration, sign-out, password login and sign-out, collecting each secret the
 * run produces: the token and its signature part, the raw nonce, the session secret and id read
 * back from the profile folder, the password, and a line of the issuer's PEM key. A LogCapture
 * gathers every log line for the whole run. At the end no collected string may appear in the
 * captured log or in the settings file that LoginViewModel writes.
 */
#include "AccountsFixture.h"
#include "accounts/LoginViewModel.h"
#include "support/TestUtil.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A missing or unreadable file reads as an empty array, which the ASSERT_FALSE(isEmpty()) checks
// below turn into a failure instead of a check that passes without testing anything.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// A whole sign-in and sign-out, by token and by password: no token, password, session
// secret or key reaches the log or the settings file.
TEST_F(AccountsFixture, SignInAndOutLeaveNoSecretInLogOrSettings)
{
    const QString settingsFile = profileDir("one") + "/brelvo.ini";
    LogCapture log;
    QStringList secrets;
    QByteArray sessionSecret;

    AuthViewModel vm(auth.get(), store.get());
    const QString rawNonce = "raw-nonce-value-123";
    // The token carries only the SHA-256 hex of the nonce, while the credential below is given the
    // raw value, so both forms are in play and the raw one is listed as a secret.
    auto token = auth->localIssuer()->issueIdToken("apple.com", ann, crypto::sha256Hex(rawNonce));
    // The whole token and its third dot-separated part are both listed, so a log line holding only
    // that part would still be caught.
    secrets << QString::fromLatin1(*token) << QString::fromLatin1(token->split('.').value(2)) << rawNonce;
    auto user = await(auth->signIn(AuthCredential::appleCredential(QString::fromLatin1(*token), rawNonce, QString("Ann"))));
    ASSERT_TRUE(user.ok());
    await(vm.finishSignIn(user.value(), "Apple"));

    // The session's own secret, wherever it is kept in the profile folder.
    const QJsonObject record = QJsonDocument::fromJson(readAll(profileDir("one") + "/session.json")).object();
    ASSERT_FALSE(record.isEmpty());
    EXPECT_FALSE(record.contains("secret"));
    const QString sessionId = record.value("session_id").toString();
    // The session record names its id, and the secret sits in its own file under that id; trimming
    // drops a trailing newline that would otherwise stop the substring search from matching.
    sessionSecret = readAll(profileDir("one") + "/session-" + sessionId + ".secret").trimmed();
    ASSERT_FALSE(sessionSecret.isEmpty());
    secrets << QString::fromLatin1(sessionSecret) << sessionId;
    EXPECT_FALSE(vm.signOut().has_value());

    LoginViewModel login(auth.get(), settingsFile);
    const QString password = "hunter2-but-longer";
    secrets << password;
    login.setRegisterUserName("pw@example.com");
    login.setRegisterPassword(password);
    login.setReEnterPassword(password);
    login.registerUser();
    // registerUser does not wait for the result, so the test polls for up to 20 s until a user is
    // current.
    ASSERT_TRUE(testutil::waitUntil([&] { return auth->currentUser().has_value(); }, 20000));
    EXPECT_FALSE(vm.signOut().has_value());
    login.setUserName("pw@example.com");
    login.setPassword(password);
    login.login();
    ASSERT_TRUE(testutil::waitUntil([&] { return login.status(); }, 20000));
    EXPECT_FALSE(vm.signOut().has_value());

    // The local issuer's private key.
    const QByteArray pem = readAll(dataDir() + "/local-issuer.pem");
    ASSERT_FALSE(pem.isEmpty());
    // Index 1 is the first line after the PEM header, a stretch of key material long enough to
    // search for.
    secrets << QString::fromLatin1(pem.split('\n').value(1));

    EXPECT_TRUE(log.contains("Successfully signed in with Apple"));
    const QString logText = log.lines.join('\n');
    const QString settingsText = QString::fromUtf8(readAll(settingsFile));
    EXPECT_FALSE(settingsText.isEmpty());
    for (const QString& secret : secrets) {
        // A secret under 8 characters would make the search too weak, so it stops the test;
        // failure messages show only the first 12 characters of the secret found.
        ASSERT_GE(secret.size(), 8);
        EXPECT_FALSE(logText.contains(secret)) << secret.left(12).toStdString();
        EXPECT_FALSE(settingsText.contains(secret)) << secret.left(12).toStdString();
    }
}
