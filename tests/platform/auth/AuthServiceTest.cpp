#include "platform/auth/EmbeddedAuthService.h"
#include "platform/crypto/Crypto.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

template <class T>
T await(QCoro::Task<T> task)
{
    std::optional<T> out;
    [](QCoro::Task<T> t, std::optional<T>* o) -> QCoro::Task<> { o->emplace(co_await std::move(t)); }(std::move(task), &out);
    EXPECT_TRUE(testutil::waitUntil([&] { return out.has_value(); }, 20000));
    return std::move(*out);
}

int modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

// A data folder shared by profiles, and one folder per profile.
class AuthServiceTest : public ::testing::Test {
protected:
    QString profileDir(const QString& name) const { return root.path() + "/config-" + name + "/brelvo"; }
    QString dataDir() const { return root.path() + "/data/brelvo"; }

    AuthServiceOptions options(const QString& profile = "one", AuthConfig config = AuthConfig::defaults()) const
    {
        AuthServiceOptions o;
        o.profileDir = profileDir(profile);
        o.accountsFile = dataDir() + "/accounts.sqlite";
        o.issuerKeyFile = dataDir() + "/local-issuer.pem";
        o.config = config;
        o.passwordIterations = 20000; // stored per record; the real default is far higher
        return o;
    }

    AuthResult<User> signInEmulated(AuthService& auth, const EmulatedAccount& account)
    {
        auto token = auth.localIssuer()->issueIdToken("google.com", account);
        return await(auth.signIn(AuthCredential::googleCredential(QString::fromLatin1(*token), "access")));
    }

    QTemporaryDir root;
    const EmulatedAccount ann{"Ann@Example.com", "Ann Lee", "https://example.com/ann.png", {}};
    const EmulatedAccount bob{"bob@example.com", "", "", {}};
};

} // namespace

TEST_F(AuthServiceTest, EmulatedSignInMakesOneAccountPerProviderAndSubject)
{
    EmbeddedAuthService auth(options());
    ASSERT_NE(auth.localIssuer(), nullptr);
    EXPECT_FALSE(auth.currentUser().has_value());

    auto first = signInEmulated(auth, ann);
    ASSERT_TRUE(first.ok()) << first.error().message.toStdString();
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9]{28}$").match(first->uid).hasMatch()) << first->uid.toStdString();
    EXPECT_EQ(first->email, QString("Ann@Example.com"));
    EXPECT_EQ(first->displayName, QString("Ann Lee"));
    EXPECT_EQ(first->photoURL, QUrl("https://example.com/ann.png"));
    EXPECT_EQ(auth.currentUser(), first.value());

    auto again = signInEmulated(auth, ann);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->uid, first->uid);

    auto other = signInEmulated(auth, bob);
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->uid, first->uid);
    EXPECT_FALSE(other->displayName.has_value());
    EXPECT_FALSE(other->photoURL.has_value());

    // The same subject through another provider is another account.
    auto appleToken = auth.localIssuer()->issueIdToken("apple.com", ann, crypto::sha256Hex("n0nce"));
    auto apple = await(auth.signIn(AuthCredential::appleCredential(QString::fromLatin1(*appleToken), "n0nce", std::nullopt)));
    ASSERT_TRUE(apple.ok()) << apple.error().message.toStdString();
    EXPECT_NE(apple->uid, first->uid);

    // Files the other users of the machine cannot read.
    EXPECT_EQ(modeOf(dataDir()), 0700);
    EXPECT_EQ(modeOf(dataDir() + "/accounts.sqlite"), 0600);
    EXPECT_EQ(modeOf(dataDir() + "/local-issuer.pem"), 0600);
    EXPECT_EQ(modeOf(profileDir("one") + "/session.json"), 0600);
}

TEST_F(AuthServiceTest, RefusedTokenSignsNobodyIn)
{
    EmbeddedAuthService auth(options());
    auto token = auth.localIssuer()->issueIdToken("apple.com", ann, crypto::sha256Hex("right"));
    auto wrongNonce = await(auth.signIn(AuthCredential::appleCredential(QString::fromLatin1(*token), "wrong", std::nullopt)));
    ASSERT_FALSE(wrongNonce.ok());
    EXPECT_EQ(wrongNonce.error().message, QString::fromLatin1(tokenerror::nonceMismatch));

    auto garbage = await(auth.signInWithCustomToken("a.b.c"));
    EXPECT_FALSE(garbage.ok());
    // An ID token is not accepted as a custom token.
    auto idToken = auth.localIssuer()->issueIdToken("google.com", ann);
    EXPECT_FALSE(await(auth.signInWithCustomToken(QString::fromLatin1(*idToken))).ok());
    EXPECT_FALSE(auth.currentUser().has_value());
    EXPECT_FALSE(QFileInfo::exists(profileDir("one") + "/session.json"));

    auto custom = auth.localIssuer()->issueCustomToken(ann);
    auto ok = await(auth.signInWithCustomToken(QString::fromLatin1(*custom)));
    ASSERT_TRUE(ok.ok()) << ok.error().message.toStdString();
    EXPECT_EQ(auth.currentUser(), ok.value());
}

TEST_F(AuthServiceTest, EmulatedProvidersCanBeTurnedOff)
{
    QString token;
    {
        EmbeddedAuthService on(options());
        token = QString::fromLatin1(*on.localIssuer()->issueIdToken("google.com", ann));
    }
    AuthConfig config = AuthConfig::defaults();
    config.allowEmulatedProviders = false;
    EmbeddedAuthService off(options("one", config));
    EXPECT_EQ(off.localIssuer(), nullptr);
    auto result = await(off.signIn(AuthCredential::googleCredential(token, "access")));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, QString::fromLatin1(tokenerror::untrustedIssuer));
}

TEST_F(AuthServiceTest, ReturningUserIsSignedInAtOnceAndSignOutLasts)
{
    QString uid;
    {
        EmbeddedAuthService auth(options());
        auto user = signInEmulated(auth, ann);
        ASSERT_TRUE(user.ok());
        uid = user->uid;
    }
    {
        EmbeddedAuthService auth(options());
        ASSERT_TRUE(auth.currentUser().has_value()); // no event loop turn needed
        EXPECT_EQ(auth.currentUser()->uid, uid);
        EXPECT_EQ(auth.currentUser()->displayName, QString("Ann Lee"));
        EXPECT_FALSE(auth.signOut().has_value());
        EXPECT_FALSE(auth.currentUser().has_value());
    }
    EmbeddedAuthService auth(options());
    EXPECT_FALSE(auth.currentUser().has_value());
}

TEST_F(AuthServiceTest, TwoProfilesOnOneDatabaseHoldTwoAccounts)
{
    QString uidA, uidB;
    {
        EmbeddedAuthService a(options("a"));
        EmbeddedAuthService b(options("b"));
        uidA = signInEmulated(a, ann).value().uid;
        uidB = signInEmulated(b, bob).value().uid;
    }
    EmbeddedAuthService a(options("a"));
    EmbeddedAuthService b(options("b"));
    ASSERT_TRUE(a.currentUser() && b.currentUser());
    EXPECT_EQ(a.currentUser()->uid, uidA);
    EXPECT_EQ(b.currentUser()->uid, uidB);
    EXPECT_NE(uidA, uidB);
    // Signing out one profile leaves the other signed in.
    a.signOut();
    EmbeddedAuthService b2(options("b"));
    EXPECT_EQ(b2.currentUser()->uid, uidB);
}

TEST_F(AuthServiceTest, DamagedSessionMeansSignedOut)
{
    {
        EmbeddedAuthService auth(options());
        ASSERT_TRUE(signInEmulated(auth, ann).ok());
    }
    const QString record = profileDir("one") + "/session.json";
    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject good = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    const QString secretFile = profileDir("one") + "/session-" + good.value("session_id").toString() + ".secret";
    QFile sf(secretFile);
    ASSERT_TRUE(sf.open(QIODevice::ReadOnly));
    const QByteArray goodSecret = sf.readAll();
    sf.close();

    auto edit = [&](const char* key, QJsonValue v) {
        QJsonObject o = good;
        v.isUndefined() ? void(o.remove(QLatin1String(key))) : void(o.insert(QLatin1String(key), v));
        return QJsonDocument(o).toJson();
    };
    const struct {
        const char* name;
        QByteArray record;
        QByteArray secret;
    } cases[] = {
        {"not JSON", "{{{ garbage", goodSecret},
        {"empty", "", goodSecret},
        {"a JSON array", "[1,2]", goodSecret},
        {"other version", edit("version", 7), goodSecret},
        {"no session id", edit("session_id", QJsonValue()), goodSecret},
        {"unknown session id", edit("session_id", "AAAAAAAAAAAAAAAAAAAAAA"), goodSecret},
        {"path in session id", edit("session_id", "../../etc/passwd"), goodSecret},
        {"other uid", edit("uid", "x"), goodSecret},
        {"unknown secret store", edit("secret_store", "floppy"), goodSecret},
        {"wrong secret", QJsonDocument(good).toJson(), crypto::base64UrlEncode(QByteArray(32, 'x'))},
        {"secret not base64url", QJsonDocument(good).toJson(), "!!!"},
        {"secret missing", QJsonDocument(good).toJson(), QByteArray()},
    };
    for (const auto& c : cases) {
        QFile r(record);
        ASSERT_TRUE(r.open(QIODevice::WriteOnly | QIODevice::Truncate));
        r.write(c.record);
        r.close();
        QFile::remove(secretFile);
        if (!c.secret.isEmpty()) {
            QFile s(secretFile);
            ASSERT_TRUE(s.open(QIODevice::WriteOnly));
            s.write(c.secret);
        }
        EmbeddedAuthService auth(options());
        EXPECT_FALSE(auth.currentUser().has_value()) << c.name;
        // And a new sign-in still works over the damaged record.
        EXPECT_TRUE(signInEmulated(auth, ann).ok()) << c.name;
    }
}

TEST_F(AuthServiceTest, ListenersAreCalledQueuedOnRegistrationAndOnChange)
{
    EmbeddedAuthService auth(options());
    QList<std::optional<User>> reports;
    auth.addStateDidChangeListener(nullptr, [&](const std::optional<User>& u) { reports << u; });
    EXPECT_TRUE(reports.isEmpty()); // never inside the call
    ASSERT_TRUE(testutil::waitUntil([&] { return reports.size() == 1; }));
    EXPECT_FALSE(reports[0].has_value());

    auto context = std::make_unique<QObject>();
    int contextReports = 0;
    auth.addStateDidChangeListener(context.get(), [&](const std::optional<User>&) { ++contextReports; });
    context.reset(); // gone before its first report

    int synchronousNotices = 0;
    QObject::connect(&auth, &AuthService::currentUserChanged, [&] {
        ++synchronousNotices;
        EXPECT_TRUE(auth.currentUser().has_value());
    });
    auto user = signInEmulated(auth, ann);
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(synchronousNotices, 1); // already told when the sign-in returns
    ASSERT_TRUE(testutil::waitUntil([&] { return reports.size() == 2; }));
    EXPECT_EQ(reports[1], user.value());

    QObject::disconnect(&auth, &AuthService::currentUserChanged, nullptr, nullptr);
    auth.signOut();
    ASSERT_TRUE(testutil::waitUntil([&] { return reports.size() == 3; }));
    EXPECT_FALSE(reports[2].has_value());
    testutil::spin(50);
    EXPECT_EQ(reports.size(), 3);
    EXPECT_EQ(contextReports, 0);
}

TEST_F(AuthServiceTest, EmailAndPasswordAccounts)
{
    EmbeddedAuthService auth(options());
    auto created = await(auth.createUserWithEmail("Carol@Example.com", "correct horse"));
    ASSERT_TRUE(created.ok()) << created.error().message.toStdString();
    EXPECT_EQ(auth.currentUser(), created.value());
    EXPECT_EQ(created->email, QString("Carol@Example.com"));
    auth.signOut();

    auto signedIn = await(auth.signInWithEmail("carol@example.com", "correct horse"));
    ASSERT_TRUE(signedIn.ok()) << signedIn.error().message.toStdString();
    EXPECT_EQ(signedIn->uid, created->uid);
    auth.signOut();

    auto wrong = await(auth.signInWithEmail("carol@example.com", "correct horsE"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().code, int(AuthServiceErrorCode::wrongCredentials));
    auto unknown = await(auth.signInWithEmail("nobody@example.com", "correct horse"));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message, wrong.error().message); // no hint which addresses exist
    EXPECT_FALSE(auth.currentUser().has_value());

    const struct {
        const char* email;
        const char* password;
        AuthServiceErrorCode code;
    } refused[] = {
        {"CAROL@example.com", "another password", AuthServiceErrorCode::emailAlreadyInUse},
        {"not-an-address", "long enough", AuthServiceErrorCode::invalidEmail},
        {"dave@example.com", "short", AuthServiceErrorCode::weakPassword},
    };
    for (const auto& r : refused) {
        auto result = await(auth.createUserWithEmail(r.email, r.password));
        ASSERT_FALSE(result.ok()) << r.email;
        EXPECT_EQ(result.error().code, int(r.code)) << r.email;
    }
    EXPECT_FALSE(auth.currentUser().has_value());

    // The completion form reports on the main thread, after the call has returned.
    bool returned = false;
    std::optional<User> reported;
    auth.signIn("carol@example.com", "correct horse", [&](const std::optional<User>& u, const std::optional<AuthError>& e) {
        EXPECT_TRUE(returned);
        EXPECT_FALSE(e.has_value());
        reported = u;
    });
    returned = true;
    ASSERT_TRUE(testutil::waitUntil([&] { return reported.has_value(); }, 20000));
    EXPECT_EQ(reported->uid, created->uid);

    // Only salted hashes are stored: the password's bytes appear nowhere in the file.
    QFile db(dataDir() + "/accounts.sqlite");
    ASSERT_TRUE(db.open(QIODevice::ReadOnly));
    EXPECT_FALSE(db.readAll().contains("correct horse"));

    // The refused address left no transaction open: the next account is made, reported
    // by the completion form after the call has returned.
    returned = false;
    bool done = false;
    std::optional<User> made;
    auth.createUser("erin@example.com", "another long password",
                    [&](const std::optional<User>& u, const std::optional<AuthError>& e) {
                        EXPECT_TRUE(returned);
                        EXPECT_FALSE(e.has_value()) << (e ? e->message.toStdString() : std::string());
                        made = u;
                        done = true;
                    });
    returned = true;
    ASSERT_TRUE(testutil::waitUntil([&] { return done; }, 20000));
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->email, "erin@example.com");
    EXPECT_NE(made->uid, created->uid);
}

TEST_F(AuthServiceTest, DamagedIssuerKeyIsSetAsideAndReplaced)
{
    QDir().mkpath(dataDir());
    QFile key(dataDir() + "/local-issuer.pem");
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    key.close();
    EmbeddedAuthService auth(options());
    ASSERT_NE(auth.localIssuer(), nullptr);
    EXPECT_TRUE(signInEmulated(auth, ann).ok());
    EXPECT_TRUE(QFileInfo::exists(dataDir() + "/local-issuer.pem.damaged"));
    EXPECT_EQ(modeOf(dataDir() + "/local-issuer.pem"), 0600);
}
