// brelvo-cloud against users who claim what is not theirs: another person's address as their
// contact address, and servers whose own clocks are wrong.
#include "HostileSupport.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

using namespace servertest;

namespace {

bool needsDatabase()
{
    return qEnvironmentVariableIsEmpty("BRELVO_PG_DSN");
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

QJsonObject setFields(RawClient& c, const QString& uid, const QJsonObject& data)
{
    return c.call("set", {{"path", "users/" + uid}, {"data", data}, {"merge", true}});
}

// The documents a lookup by `field` finds, as the reply gives them; `error` gets its code.
QJsonArray lookUp(RawClient& c, const QString& field, const QString& address, QString* error = nullptr)
{
    const QJsonObject r = c.call("query", {{"query", QJsonObject{{"collection", "users"},
                                                                {"filters", QJsonArray{QJsonObject{{"field", field}, {"op", "=="}, {"value", text(address)}}}}}}});
    if (error)
        *error = code(r);
    return r.value("documents").toArray();
}

// Whether the sink holds `n` whole mails.
bool mailsArrived(const SmtpSink& sink, int n)
{
    return testutil::waitUntil([&] { return sink.messages().size() == n && sink.messages().last().contains("ignore this mail"); }, 10000);
}

} // namespace

TEST(HostileClaims, AContactAddressFindsItsOwnerOnlyOnceConfirmed)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    SmtpSink sink;
    ServerProcess server(QJsonObject{{"smtp", QJsonObject{{"host", "127.0.0.1"}, {"port", int(sink.port())}, {"from", "cloud@example.org"}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    RawClient mallory(server), bob(server), alice(server), carol(server);
    for (RawClient* c : {&mallory, &bob, &alice, &carol})
        ASSERT_TRUE(c->connectNow());
    const QString m = uidOf(signIn(mallory, "mallory@example.com"));
    const QString b = uidOf(signIn(bob, "bob@example.com"));
    const QString c = uidOf(signIn(carol, "carol@example.com"));
    ASSERT_FALSE(uidOf(signIn(alice, "alice@example.com")).isEmpty());

    // Mallory gives Vic's address as hers: shown to her friends, but it finds nobody.
    ASSERT_EQ(code(setFields(mallory, m, {{"contact_email", text("vic@example.com")}})), "");
    EXPECT_EQ(code(setFields(mallory, m, {{"verified_contact_email", text("vic@example.com")}})), "permission-denied");
    EXPECT_EQ(code(mallory.call("auth.confirm_contact")), "");
    ASSERT_TRUE(mailsArrived(sink, 1));
    EXPECT_EQ(sink.recipients().value(0), "vic@example.com"); // the link goes to the address's owner
    const QString vicsMail = sink.messages()[0];
    const QJsonObject again = mallory.call("auth.confirm_contact");
    EXPECT_EQ(code(again), "resource-exhausted") << "one mail in a while: Vic's inbox is not hers to fill";
    QString error;
    EXPECT_TRUE(lookUp(alice, "verified_contact_email", "vic@example.com", &error).isEmpty());
    EXPECT_EQ(error, "");
    lookUp(alice, "contact_email", "vic@example.com", &error);
    EXPECT_EQ(error, "permission-denied") << "a self-declared address finds nobody";
    // No mail goes to what is no single address.
    ASSERT_EQ(code(setFields(mallory, m, {{"contact_email", text("eve@example.com\r\nRCPT TO:<x@example.com>")}})), "");
    EXPECT_EQ(code(mallory.call("auth.confirm_contact")), "invalid-argument");
    ASSERT_EQ(code(setFields(mallory, m, {{"contact_email", text("eve@example.com\n")}})), "");
    EXPECT_EQ(code(mallory.call("auth.confirm_contact")), "invalid-argument");
    // A link for an address the profile no longer gives proves nothing.
    ASSERT_EQ(code(setFields(mallory, m, {{"contact_email", text("mallory.home@example.com")}})), "");
    EXPECT_EQ(confirmLink(server, vicsMail), 400);
    EXPECT_TRUE(lookUp(alice, "verified_contact_email", "mallory.home@example.com").isEmpty());

    // Bob's own contact address, proven through its link, finds him (and shows nothing more).
    ASSERT_EQ(code(setFields(bob, b, {{"contact_email", text("bob.home@example.com")}, {"status", text("online")}})), "");
    const QJsonObject mailed = bob.call("auth.confirm_contact");
    ASSERT_EQ(code(mailed), "");
    EXPECT_FALSE(mailed.value("confirmed").toBool());
    ASSERT_TRUE(mailsArrived(sink, 2));
    EXPECT_EQ(sink.recipients().value(1), "bob.home@example.com");
    EXPECT_EQ(confirmLink(server, sink.messages()[1]), 200);
    const QJsonArray found = lookUp(alice, "verified_contact_email", "bob.home@example.com");
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].toObject().value("id").toString(), b);
    EXPECT_EQ(found[0].toObject().value("data").toObject().keys(), QStringList{"verified_contact_email"});
    EXPECT_TRUE(bob.call("auth.confirm_contact").value("confirmed").toBool()) << "already proven: no mail";
    // A new contact address must drop the proven one; the old one then finds him no more.
    EXPECT_EQ(code(setFields(bob, b, {{"contact_email", text("bob.new@example.com")}})), "permission-denied");
    ASSERT_EQ(code(setFields(bob, b, {{"contact_email", text("bob.new@example.com")}, {"verified_contact_email", text("")}})), "");
    EXPECT_TRUE(lookUp(alice, "verified_contact_email", "bob.home@example.com").isEmpty());

    // The verified login address as contact address counts at once; none at all is refused.
    EXPECT_EQ(code(carol.call("auth.confirm_contact")), "failed-precondition");
    ASSERT_EQ(code(setFields(carol, c, {{"contact_email", text("carol@example.com")}})), "");
    EXPECT_TRUE(carol.call("auth.confirm_contact").value("confirmed").toBool());
    EXPECT_EQ(lookUp(alice, "verified_contact_email", "carol@example.com").size(), 1);
    EXPECT_EQ(sink.messages().size(), 2);
}

// Two servers whose machines' clocks are 20 minutes either side of the database's: sessions,
// provider tokens and ping times all follow the database's one clock.
TEST(HostileClaims, ServersWithWrongClocksKeepTheDatabasesTime)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    const qint64 twentyMinutes = 20 * 60 * 1000;
    ServerProcess ahead(QJsonObject{{"local_clock_skew_ms", double(twentyMinutes)}});
    ASSERT_TRUE(ahead.start()) << ahead.log().toStdString();
    ServerProcess behind(ahead, QJsonObject{{"local_clock_skew_ms", double(-twentyMinutes)}});
    ASSERT_TRUE(behind.start()) << behind.log().toStdString();
    RawClient a(ahead), b(behind);
    ASSERT_TRUE(a.connectNow());
    ASSERT_TRUE(b.connectNow());
    const auto nearNow = [](double serverTime) {
        return std::abs(serverTime / 1000 - double(QDateTime::currentMSecsSinceEpoch())) < 5000;
    };
    EXPECT_TRUE(nearNow(a.hello().value("server_time").toDouble())) << qint64(a.hello().value("server_time").toDouble());
    EXPECT_TRUE(nearNow(b.hello().value("server_time").toDouble())) << qint64(b.hello().value("server_time").toDouble());

    // A token made on one server signs in on the other; the session made there resumes on the first.
    const QJsonObject token = a.call("auth.emulated_token", {{"provider", "google"}, {"email", "tess@example.com"}});
    const QJsonObject session = b.call("auth.sign_in", {{"provider", "google"}, {"id_token", token.value("token")}});
    ASSERT_EQ(code(session), "") << QJsonDocument(session).toJson().toStdString();
    const QString uid = uidOf(session);
    EXPECT_TRUE(nearNow(session.value("access_expires").toDouble() - 900e6));
    ASSERT_EQ(code(a.call("auth.resume", {{"access_token", session.value("access_token")}})), "");

    // Pings written through both servers, one after the other, carry times in that order.
    RawClient admin(ahead);
    ASSERT_TRUE(admin.connectNow());
    ASSERT_TRUE(admin.admin());
    RawClient adminBehind(behind);
    ASSERT_TRUE(adminBehind.connectNow());
    ASSERT_TRUE(adminBehind.admin());
    QList<double> times;
    for (int i = 0; i < 4; ++i) {
        RawClient& via = i % 2 ? adminBehind : admin;
        const QString path = QString("users/%1/incoming_pings/p%2").arg(uid).arg(i);
        ASSERT_EQ(code(via.call("set", {{"path", path}, {"data", QJsonObject{{"timestamp", serverTime()}}}})), "");
        const QJsonObject got = a.call("get", {{"path", path}});
        ASSERT_EQ(code(got), "");
        times << got.value("data").toObject().value("timestamp").toObject().value("timestamp").toString().toDouble();
    }
    for (int i = 0; i < times.size(); ++i) {
        EXPECT_TRUE(nearNow(times[i])) << i;
        if (i > 0) {
            EXPECT_GT(times[i], times[i - 1]) << i;
        }
    }
}
