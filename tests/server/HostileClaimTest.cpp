// brelvo-cloud against what is not as it claims: servers whose own clocks are wrong.
#include "HostileSupport.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>

using namespace servertest;

namespace {

bool needsDatabase()
{
    return qEnvironmentVariableIsEmpty("BRELVO_PG_DSN");
}

QString uidOf(const QJsonObject& session)
{
    return session.value("user").toObject().value("uid").toString();
}

} // namespace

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
