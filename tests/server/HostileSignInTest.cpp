// brelvo-cloud's defences of sign-in, mail and time, tried by hostile clients: each must hold
// against the attacker and never be turned against the user it protects (the owner of an
// account, the neighbours on a shared address, the owner of an inbox).
#include "HostileSupport.h"

#include "platform/remote/CloudConnection.h"
#include "platform/remote/RemoteCloudStore.h"
#include "support/CloudServerTest.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <qcoro/qcorotask.h>

#include <algorithm>

using namespace servertest;

namespace {

bool needsDatabase()
{
    return qEnvironmentVariableIsEmpty("BRELVO_PG_DSN");
}

QString errorMessage(const QJsonObject& reply)
{
    return reply.value("error").toObject().value("message").toString();
}

QJsonObject password(const QString& email, const QString& secret)
{
    return {{"email", email}, {"password", secret}};
}

// The loopback address number `n` (127.0.0.n; 127.0.0.1 is where RawClient comes from).
QString address(int n)
{
    return QStringLiteral("127.0.0.%1").arg(n);
}

// Sends every request of `perClient` on each of `clients` at once; the replies' error codes
// ("" when ok), in no particular order.
QStringList burst(QList<WireClient*> clients, const QList<QPair<QString, QJsonObject>>& perClient,
                  int timeoutMs = 30000)
{
    QList<QPair<WireClient*, qint64>> sent;
    for (WireClient* c : clients)
        for (const auto& [op, args] : perClient)
            sent << qMakePair(c, c->send(op, args));
    QStringList codes;
    testutil::waitUntil(
        [&] {
        for (qsizetype i = codes.size(); i < sent.size(); ++i) {
            const std::optional<QJsonObject> r = sent[i].first->reply(sent[i].second);
            if (!r)
                return false;
            codes << code(*r);
        }
        return true;
        },
        timeoutMs);
    return codes;
}

// Whether the sink holds `n` whole mails.
bool mailsArrived(const SmtpSink& sink, int n)
{
    return testutil::waitUntil(
        [&] { return sink.messages().size() >= n && sink.messages().last().contains("ignore this mail"); }, 10000);
}

QJsonObject withSmtp(const SmtpSink& sink, QJsonObject config = {})
{
    config.insert("smtp",
                  QJsonObject{{"host", "127.0.0.1"}, {"port", int(sink.port())}, {"from", "cloud@example.org"}});
    return config;
}

QJsonObject signIn(RawClient& c, const QString& email)
{
    const QJsonObject token = c.call("auth.emulated_token", {{"provider", "google"}, {"email", email}});
    return c.call("auth.sign_in", {{"provider", "google"}, {"id_token", token.value("token")}});
}

QString uidOf(const QJsonObject& session)
{
    return session.value("user").toObject().value("uid").toString();
}

CloudMap pingFromAda(int n)
{
    return {{"message", QString("Ping %1").arg(n)},
            {"sender_id", "ada"},
            {"sender_name", "ada"},
            {"timestamp", CloudValue::serverTimestamp()},
            {"read", false}};
}

// Adds one ping from "ada" through the store, counting how it went.
QCoro::Task<> addPing(RemoteCloudStore& store, CloudCollectionRef to, int n, int& ok, QStringList& errors)
{
    auto adding = store.addDocument(std::move(to), pingFromAda(n));
    const CloudResult<CloudDocumentRef> r = co_await std::move(adding);
    if (r.ok())
        ++ok;
    else
        errors << r.error().toString();
}

} // namespace

// Guesses sent at once are counted before they are hashed, and guessing from elsewhere never
// locks the owner out: from an address it signed in from, the right password works at once;
// from a new one it waits a few seconds, and says so.
TEST(HostileSignIn, ParallelGuessesGainNothingAndTheOwnerIsNotLockedOut)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server(QJsonObject{});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    WireClient owner(server, address(2));
    ASSERT_TRUE(owner.open());
    const QJsonObject made = owner.call("auth.create_account", password("hana@example.com", "right-password"));
    ASSERT_EQ(code(made), "") << QJsonDocument(made).toJson().toStdString();

    // 4 connections x 50 wrong passwords, all at once, from one address.
    QList<WireClient*> guessers;
    std::vector<std::unique_ptr<WireClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<WireClient>(server, address(3)));
        ASSERT_TRUE(held.back()->open());
        guessers << held.back().get();
    }
    QList<QPair<QString, QJsonObject>> guesses;
    for (int i = 0; i < 50; ++i)
        guesses << qMakePair(QString("auth.sign_in_password"), password("hana@example.com", QString("guess%1").arg(i)));
    const QStringList codes = burst(guessers, guesses);
    ASSERT_EQ(codes.size(), 200);
    EXPECT_LE(codes.count("unauthenticated"), 5) << "hashed: " << codes.count("unauthenticated");
    EXPECT_EQ(codes.count("unauthenticated") + codes.count("resource-exhausted"), 200);
    EXPECT_EQ(code(owner.call("auth.sign_in_password", password("hana@example.com", "right-password"))), "")
        << "the guesser's delay binds the guesser's address";

    // 200 more guesses from 40 other addresses.
    for (int a = 10; a < 50; ++a) {
        WireClient g(server, address(a));
        ASSERT_TRUE(g.open());
        QList<QPair<QString, QJsonObject>> five;
        for (int i = 0; i < 5; ++i)
            five << qMakePair(QString("auth.sign_in_password"),
                              password("hana@example.com", QString("spread%1").arg(i)));
        ASSERT_EQ(burst({&g}, five).size(), 5);
    }
    const QJsonObject known = owner.call("auth.sign_in_password", password("hana@example.com", "right-password"));
    ASSERT_EQ(code(known), "") << errorMessage(known).toStdString();
    // A live session refreshes at once.
    EXPECT_EQ(code(owner.call("auth.refresh", {{"refresh_token", known.value("refresh_token")}})), "");

    // From a place never used before: a short wait, said as such, then in.
    WireClient travelling(server, address(60));
    ASSERT_TRUE(travelling.open());
    const QJsonObject waited = travelling.call("auth.sign_in_password", password("hana@example.com", "right-password"));
    ASSERT_EQ(code(waited), "resource-exhausted");
    const QRegularExpressionMatch m =
        QRegularExpression("from a new place waits a little\\. Try again in (\\d+) seconds")
            .match(errorMessage(waited));
    ASSERT_TRUE(m.hasMatch()) << errorMessage(waited).toStdString();
    EXPECT_LE(m.captured(1).toInt(), 5);
    testutil::spin(m.captured(1).toInt() * 1000 + 200);
    EXPECT_EQ(code(travelling.call("auth.sign_in_password", password("hana@example.com", "right-password"))), "");
}

// Many people behind one address (NAT, a campus, a balancer's trusted address): wrong passwords
// for addresses of no account slow only further tries for addresses of no account from there.
TEST(HostileSignIn, FailuresOnUnknownAccountsNeverDelayAnotherUsersSignIn)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server(QJsonObject{});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    WireClient home(server, address(7));
    ASSERT_TRUE(home.open());
    ASSERT_EQ(code(home.call("auth.create_account", password("kim@example.com", "kims-password"))), "");

    WireClient shared(server, address(6));
    ASSERT_TRUE(shared.open());
    QList<QPair<QString, QJsonObject>> tries;
    for (int i = 0; i < 25; ++i)
        tries << qMakePair(QString("auth.sign_in_password"),
                           password(QString("nobody%1@example.com").arg(i), "whatever"));
    const QStringList codes = burst({&shared}, tries);
    EXPECT_EQ(codes.count("unauthenticated"), 20);
    EXPECT_EQ(codes.count("resource-exhausted"), 5);

    // Kim, never seen at the shared address, signs in there at once; the unknown ones stay slowed.
    const QJsonObject kim = shared.call("auth.sign_in_password", password("kim@example.com", "kims-password"));
    EXPECT_EQ(code(kim), "") << errorMessage(kim).toStdString();
    EXPECT_EQ(code(shared.call("auth.sign_in_password", password("nobody99@example.com", "whatever"))),
              "resource-exhausted");
}

// Sign-ups wait behind sign-ins for the hashing threads, and are bounded per address and in all.
TEST(HostileSignIn, ASignInIsHashedBeforeQueuedSignUpsAndExtraSignUpsAreRefused)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server(
        QJsonObject{{"password_iterations", 200000},
                    {"hash_threads", 1},
                    {"limits", QJsonObject{{"sign_ups_at_once", 16}, {"sign_ups_at_once_per_address", 4}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    WireClient user(server, address(20));
    ASSERT_TRUE(user.open());
    ASSERT_EQ(code(user.call("auth.create_account", password("lea@example.com", "leas-password"), 20000)), "");

    // 4 addresses x 60 sign-ups at once.
    std::vector<std::unique_ptr<WireClient>> held;
    QList<QPair<WireClient*, qint64>> signUps;
    for (int a = 0; a < 4; ++a) {
        held.push_back(std::make_unique<WireClient>(server, address(21 + a)));
        ASSERT_TRUE(held.back()->open());
        for (int i = 0; i < 60; ++i)
            signUps << qMakePair(
                held.back().get(),
                held.back()->send("auth.create_account",
                                  password(QString("new%1.%2@example.com").arg(a).arg(i), "a-password")));
    }
    const qint64 signIn = user.send("auth.sign_in_password", password("lea@example.com", "leas-password"));
    std::optional<QJsonObject> signedIn;
    int answeredBefore = -1; // accepted sign-ups answered by the time the sign-in was
    int accepted = 0, refused = 0;
    ASSERT_TRUE(testutil::waitUntil(
        [&] {
        if (!signedIn && (signedIn = user.reply(signIn))) {
            answeredBefore = 0;
            for (const auto& [c, id] : signUps)
                if (std::optional<QJsonObject> r = c->reply(id); r && code(*r).isEmpty())
                    ++answeredBefore;
        }
        accepted = refused = 0;
        for (const auto& [c, id] : signUps) {
            const std::optional<QJsonObject> r = c->reply(id);
            if (!r)
                return false;
            ++(code(*r).isEmpty() ? accepted : refused);
        }
        return signedIn.has_value();
        },
        60000));
    EXPECT_EQ(code(*signedIn), "") << errorMessage(*signedIn).toStdString();
    // 16 wait at once; a hash that ends before the last sign-up arrives frees its place.
    EXPECT_GE(accepted, 16);
    EXPECT_EQ(accepted + refused, 240);
    EXPECT_GE(refused, 200);
    EXPECT_LE(answeredBefore, 4) << "the sign-in waited for at most the hash running and the few already done";
    for (const auto& [c, id] : signUps)
        if (const QJsonObject r = *c->reply(id); !code(r).isEmpty()) {
            EXPECT_EQ(code(r), "resource-exhausted");
            EXPECT_TRUE(errorMessage(r).contains("Try again in a few seconds")) << errorMessage(r).toStdString();
            break;
        }
}

// Mail scanners and link previews fetch every link: a GET of either kind of link shows a page
// and changes nothing; only its button (a POST) confirms.
TEST(HostileSignIn, MailedLinksConfirmOnlyThroughTheirButton)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    SmtpSink sink;
    ServerProcess server(withSmtp(sink));
    ASSERT_TRUE(server.start()) << server.log().toStdString();

    // The login address of a new password account.
    RawClient squatter(server);
    ASSERT_TRUE(squatter.connectNow());
    ASSERT_EQ(code(squatter.call("auth.create_account", password("vic@example.com", "squatters-password"))), "");
    ASSERT_TRUE(mailsArrived(sink, 1));
    for (int i = 0; i < 3; ++i) {
        const HttpAnswer page = getLink(server, sink.messages()[0]);
        EXPECT_EQ(page.status, 200);
        EXPECT_TRUE(page.body.contains("<button type=\"submit\">Confirm</button>")) << page.body.toStdString();
    }
    RawClient again(server);
    ASSERT_TRUE(again.connectNow());
    QJsonObject session = again.call("auth.sign_in_password", password("vic@example.com", "squatters-password"));
    ASSERT_EQ(code(session), "");
    EXPECT_FALSE(session.value("user").toObject().value("email_verified").toBool()) << "fetched, not confirmed";
    EXPECT_EQ(confirmLink(server, sink.messages()[0]), 200);
    session = again.call("auth.sign_in_password", password("vic@example.com", "squatters-password"));
    EXPECT_TRUE(session.value("user").toObject().value("email_verified").toBool());
    EXPECT_EQ(confirmLink(server, sink.messages()[0]), 400) << "used up";

    // A contact address.
    RawClient bob(server), alice(server);
    ASSERT_TRUE(bob.connectNow());
    ASSERT_TRUE(alice.connectNow());
    const QString b = uidOf(signIn(bob, "bob@example.com"));
    ASSERT_FALSE(uidOf(signIn(alice, "alice@example.com")).isEmpty());
    ASSERT_EQ(code(bob.call("set", {{"path", "users/" + b},
                                    {"data", QJsonObject{{"contact_email", text("bob.home@example.com")}}},
                                    {"merge", true}})),
              "");
    ASSERT_EQ(code(bob.call("auth.confirm_contact")), "");
    ASSERT_TRUE(mailsArrived(sink, 2));
    auto found = [&] {
        return alice
            .call(
                "query",
                {{"query", QJsonObject{{"collection", "users"},
                                       {"filters", QJsonArray{QJsonObject{{"field", "verified_contact_email"},
                                                                          {"op", "=="},
                                                                          {"value", text("bob.home@example.com")}}}}}}})
            .value("documents")
            .toArray()
            .size();
    };
    EXPECT_EQ(getLink(server, sink.messages()[1]).status, 200);
    EXPECT_EQ(found(), 0) << "fetched, not confirmed";
    EXPECT_EQ(confirmLink(server, sink.messages()[1]), 200);
    EXPECT_EQ(found(), 1);

    // Nothing but a well-formed token reaches the database, and no other method confirms.
    EXPECT_EQ(rawHttp(server, "GET /verify?token=%3Cscript%3E HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 400);
    EXPECT_EQ(rawHttp(server, "PUT /verify HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n").status, 405);
    EXPECT_EQ(
        rawHttp(server, "POST /verify HTTP/1.1\r\nHost: localhost\r\nContent-Length: 11\r\n\r\ntoken=bogus").status,
        400);
}

// Thirty accounts asking the server to mail one victim's address: only the allowed few mails
// go, the refusal says when to try again, and other recipients are not held up.
TEST(HostileSignIn, MailsToOneAddressAreCappedWhoeverAsks)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    SmtpSink sink;
    ServerProcess server(withSmtp(sink));
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    QStringList codes, messages;
    for (int i = 0; i < 30; ++i) {
        RawClient c(server);
        ASSERT_TRUE(c.connectNow());
        const QString uid = uidOf(signIn(c, QString("asker%1@example.com").arg(i)));
        ASSERT_EQ(code(c.call("set", {{"path", "users/" + uid},
                                      {"data", QJsonObject{{"contact_email", text("victim@example.com")}}},
                                      {"merge", true}})),
                  "");
        const QJsonObject r = c.call("auth.confirm_contact");
        codes << code(r);
        messages << errorMessage(r);
    }
    EXPECT_EQ(codes.count(""), 3);
    EXPECT_EQ(codes.count("resource-exhausted"), 27);
    EXPECT_TRUE(messages.last().contains(QRegularExpression("Try again in \\d+ minutes?\\.")))
        << messages.last().toStdString();
    // The victim's login address, made as a password account now, is over its count too; the
    // account is made all the same.
    RawClient victim(server);
    ASSERT_TRUE(victim.connectNow());
    EXPECT_EQ(code(victim.call("auth.create_account", password("victim@example.com", "victims-password"))), "");
    // Another address still gets its mail.
    RawClient other(server);
    ASSERT_TRUE(other.connectNow());
    const QString uid = uidOf(signIn(other, "other@example.com"));
    ASSERT_EQ(code(other.call("set", {{"path", "users/" + uid},
                                      {"data", QJsonObject{{"contact_email", text("other.home@example.com")}}},
                                      {"merge", true}})),
              "");
    EXPECT_EQ(code(other.call("auth.confirm_contact")), "");
    ASSERT_TRUE(mailsArrived(sink, 4));
    testutil::spin(500);
    EXPECT_EQ(sink.recipients().count("victim@example.com"), 3);
    EXPECT_EQ(sink.recipients().count("other.home@example.com"), 1);
}

// Opening a login-verification link tells that account's connections, and no other connection
// is looked at: the same at 10 other signed-in connections as at 5,000.
TEST(HostileSignIn, AVerificationLinkTouchesOnlyItsAccountsSessions)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    SmtpSink sink;
    ServerProcess server(withSmtp(sink, QJsonObject{{"limits", QJsonObject{{"max_connections_per_address", 0}}}}));
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    std::vector<std::unique_ptr<RawClient>> others;
    // Connected and signed in in waves, as the server takes new connections in at its own pace.
    auto signInOthers = [&](int count) {
        while (int(others.size()) < count) {
            const size_t from = others.size();
            for (size_t i = from; i < std::min<size_t>(count, from + 250); ++i) {
                others.push_back(std::make_unique<RawClient>(server));
                others.back()->open();
            }
            ASSERT_TRUE(testutil::waitUntil(
                [&] {
                return std::all_of(others.begin() + qsizetype(from), others.end(),
                                   [](const auto& c) { return !c->hello().isEmpty(); });
                },
                30000))
                << from;
            std::vector<qint64> ids;
            for (size_t i = from; i < others.size(); ++i)
                ids.push_back(
                    others[i]->sendRequest("admin.sign_in_as", {{"token", server.adminToken()},
                                                                {"uid", QString("other%1").arg(i)},
                                                                {"email", QString("other%1@example.com").arg(i)}}));
            ASSERT_TRUE(testutil::waitUntil(
                [&] {
                for (size_t i = from; i < others.size(); ++i)
                    if (!others[i]->replyTo(ids[i - from]))
                        return false;
                return true;
                },
                30000))
                << from;
            for (size_t i = from; i < others.size(); ++i)
                ASSERT_EQ(code(*others[i]->replyTo(ids[i - from])), "") << i;
        }
    };
    auto verifyNewAccount = [&](const QString& email) {
        RawClient made(server), second(server);
        ASSERT_TRUE(made.connectNow());
        ASSERT_TRUE(second.connectNow());
        const int before = int(sink.messages().size());
        ASSERT_EQ(code(made.call("auth.create_account", password(email, "a-password"))), "");
        ASSERT_EQ(code(second.call("auth.sign_in_password", password(email, "a-password"))), "");
        ASSERT_TRUE(mailsArrived(sink, before + 1));
        EXPECT_EQ(confirmLink(server, sink.messages().last()), 200);
        // Its two connections now act with the verified address.
        EXPECT_TRUE(testutil::waitUntil(
            [&] { return server.log().contains("an e-mail address was verified (2 connections of its account told)"); },
            5000))
            << server.log().right(2000).toStdString();
    };
    signInOthers(10);
    verifyNewAccount("few@example.com");
    signInOthers(5000);
    const qsizetype at = server.log().size();
    verifyNewAccount("many@example.com");
    EXPECT_TRUE(server.log().mid(at).contains("an e-mail address was verified (2 connections of its account told)"));
}

// The machine's clock stepped 10 minutes ahead and back: no time issued moves with it, times
// sent to one client never run backwards, and a new access token lives exactly its 15 minutes.
TEST(HostileSignIn, AStepOfTheMachinesClockChangesNoTimeIssued)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server(QJsonObject{{"clock_measure_seconds", 0.3}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    RawClient admin(server), c(server);
    ASSERT_TRUE(admin.connectNow());
    ASSERT_TRUE(admin.admin());
    ASSERT_TRUE(c.connectNow());
    const QJsonObject session = signIn(c, "tim@example.com");
    const QString uid = uidOf(session);
    ASSERT_FALSE(uid.isEmpty());

    double worst = 0, last = 0;
    bool backwards = false;
    auto check = [&](int ms) {
        QElapsedTimer t;
        t.start();
        int n = 0;
        while (t.elapsed() < ms) {
            const double before = double(QDateTime::currentMSecsSinceEpoch()) * 1000;
            const QJsonObject r = c.call("get", {{"path", "users/" + uid}});
            const double after = double(QDateTime::currentMSecsSinceEpoch()) * 1000;
            const double st = r.value("server_time").toDouble();
            worst = std::max({worst, st - after, before - st});
            backwards = backwards || st < last;
            last = st;
            // A server time written now, and a token issued now.
            const QString path = QString("users/%1/incoming_pings/p%2").arg(uid).arg(n++);
            ASSERT_EQ(code(admin.call("set", {{"path", path}, {"data", QJsonObject{{"timestamp", serverTime()}}}})),
                      "");
            const double stamped = admin.call("get", {{"path", path}})
                                       .value("data")
                                       .toObject()
                                       .value("timestamp")
                                       .toObject()
                                       .value("timestamp")
                                       .toString()
                                       .toDouble();
            worst = std::max({worst, stamped - double(QDateTime::currentMSecsSinceEpoch()) * 1000, before - stamped});
            if (n % 5 == 0) {
                const QJsonObject refreshed =
                    c.call("auth.refresh", {{"refresh_token", session.value("refresh_token")}});
                ASSERT_EQ(code(refreshed), "");
                EXPECT_NEAR(refreshed.value("access_expires").toDouble() - refreshed.value("server_time").toDouble(),
                            900e6, 1e6);
            }
            testutil::spin(50);
        }
    };
    check(1000);
    ASSERT_EQ(code(admin.call("admin.step_clock", {{"ms", 600000}})), "");
    check(2000);
    ASSERT_EQ(code(admin.call("admin.step_clock", {{"ms", 0}})), "");
    check(2000);
    EXPECT_LT(worst, 1e6) << "off by " << worst / 1e6 << " s";
    EXPECT_FALSE(backwards);
    // The step as measured, within the measurement's own second.
    const QRegularExpressionMatch step =
        QRegularExpression(QStringLiteral("this machine's clock stepped by (\\d+) ms")).match(server.log());
    ASSERT_TRUE(step.hasMatch()) << server.log().toStdString();
    EXPECT_NEAR(step.captured(1).toLongLong(), 600000, 1000) << server.log().toStdString();
}

// The client's own burst: 1,000 adds at once through the remote store all land, paced by the
// client at the server's advertised rate from the first request on.
TEST(HostileSignIn, AThousandAddsAtOnceThroughTheClientAllSucceed)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server(QJsonObject{});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    RawClient admin(server);
    ASSERT_TRUE(admin.connectNow());
    ASSERT_TRUE(admin.admin());
    for (const QString& u : {QString("ada"), QString("bea")})
        ASSERT_EQ(
            code(admin.call("set", {{"path", "users/" + u},
                                    {"data", QJsonObject{{"name", text(u)}, {"email", text(u + "@example.com")}}}})),
            "");
    ASSERT_EQ(code(admin.call(
                  "set", {{"path", "users/bea/friends/ada"}, {"data", QJsonObject{{"friend_user_id", text("ada")}}}})),
              "");

    auto* connection = new CloudConnection(CloudServerSettings{QUrl(server.url()), server.caFile()});
    const CloudUser ada("ada", "ada@example.com", "ada");
    cloudservertest::bindWith(
        *connection, "admin.sign_in_as",
        {{"token", server.adminToken()}, {"uid", "ada"}, {"email", ada.email}, {"display_name", "ada"}},
        [connection, ada](const CloudReply& r) {
        if (r.ok)
            connection->setSessionUser(ada);
        });
    RemoteCloudStore store(connection);
    connection->setParent(&store);
    connection->start();
    ASSERT_TRUE(testutil::waitUntil([&] { return connection->isReady(); }, 15000));

    const CloudCollectionRef pings = CloudCollectionRef("users").document("bea").collection("incoming_pings");
    int ok = 0;
    QStringList errors;
    std::vector<QCoro::Task<>> running;
    for (int i = 0; i < 1000; ++i)
        running.push_back(addPing(store, pings, i, ok, errors));
    ASSERT_TRUE(testutil::waitUntil([&] { return ok + errors.size() == 1000; }, 30000)) << ok;
    EXPECT_EQ(ok, 1000) << errors.value(0).toStdString();
    EXPECT_EQ(errors.size(), 0);
}
