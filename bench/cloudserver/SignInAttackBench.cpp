// Figures of brelvo-cloud's sign-in under attack, run inside tests/support/with-postgres (the
// server at its default hash cost, 600,000 iterations):
//  1. a password sign-in's time alone, and while 240 sign-ups (4 addresses x 60) arrive at once,
//     at the default bounds on sign-ups and with the bounds lifted (the threads' order alone);
//  2. a login-verification link's cost (its POST, against a POST of a bogus token on the same
//     kind of connection) at 10 and at 5,000 other signed-in connections.
// "--sessions N" sets the larger count of connections. A plain program; it starts its own
// servers, prints its figures and ends on its own.
#include "server/HostileSupport.h"

#include "support/TestUtil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace servertest;

namespace {

// Takes the first three fields of /proc/loadavg, the 1, 5 and 15 minute load averages, to print
// beside each figure; gives "?" when the file cannot be opened.
QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2)
                                       : QStringLiteral("?");
}

// The vector is taken by value, so sorting leaves the caller's samples in order. The result is the
// upper middle element: for five samples, the third smallest. With no samples it is -1.
double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The parameters used both by auth.create_account and by auth.sign_in_password.
QJsonObject password(const QString& email, const QString& secret)
{
    return {{"email", email}, {"password", secret}};
}

// Milliseconds until the reply to `id` came.
double waitMs(WireClient& c, qint64 id, const QElapsedTimer& since)
{
    // The result of the wait is not checked, so the figure is simply the time elapsed since
    // `since` when the wait returns, with a limit of 120 s.
    testutil::waitUntil([&] { return c.reply(id).has_value(); }, 120000);
    return double(since.nsecsElapsed()) / 1e6;
}

// A sign-in's time alone, then while 240 sign-ups arrive at once.
void signInFigures(const char* name, const QJsonObject& limits)
{
    // 600,000 iterations is the default hash cost, set explicitly here. An empty `limits` object
    // keeps the server's own bounds on sign-ups.
    ServerProcess server(QJsonObject{{"password_iterations", 600000}, {"limits", limits}});
    if (!server.start()) {
        std::printf("%s: the server did not start\n%s\n", name, qPrintable(server.log()));
        return;
    }
    WireClient user(server, QStringLiteral("127.0.0.20"));
    if (!user.open()
        || !code(user.call("auth.create_account", password("lea@example.com", "leas-password"), 60000)).isEmpty()) {
        std::printf("%s: no account\n", name);
        return;
    }
    std::vector<double> alone;
    // Five sign-ins with nothing else running; only their median is printed.
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        t.start();
        alone.push_back(
            waitMs(user, user.send("auth.sign_in_password", password("lea@example.com", "leas-password")), t));
    }
    std::vector<std::unique_ptr<WireClient>> crowd;
    QList<QPair<WireClient*, qint64>> signUps;
    // Four crowd clients, one per address. If any of them fails to open, this figure ends without
    // printing.
    for (int a = 0; a < 4; ++a) {
        crowd.push_back(std::make_unique<WireClient>(server, QStringLiteral("127.0.0.%1").arg(21 + a)));
        if (!crowd.back()->open())
            return;
    }
    // The timer starts before the first sign-up is sent. Both `during` and `allSignUps` therefore
    // include the time spent queueing all 240 sends.
    QElapsedTimer t;
    t.start();
    // 4 x 60 = 240 sends go out without waiting for any reply. Each pair keeps the client and its
    // request id so the replies can be matched later.
    for (int a = 0; a < 4; ++a)
        for (int i = 0; i < 60; ++i)
            signUps << qMakePair(
                crowd[size_t(a)].get(),
                crowd[size_t(a)]->send("auth.create_account",
                                       password(QString("new%1.%2@example.com").arg(a).arg(i), "a-password")));
    // Sent only after every sign-up, so it arrives behind all of them.
    const qint64 signIn = user.send("auth.sign_in_password", password("lea@example.com", "leas-password"));
    const double during = waitMs(user, signIn, t);
    int made = 0, refused = 0;
    // Polls until every sign-up has a reply, for up to 600 s. Both counts restart on each poll, so
    // a partial pass is never counted twice.
    testutil::waitUntil(
        [&] {
        made = refused = 0;
        for (const auto& [c, id] : signUps) {
            const std::optional<QJsonObject> r = c->reply(id);
            if (!r)
                return false;
            // A reply carrying an error code counts as refused; one without counts as made.
            ++(code(*r).isEmpty() ? made : refused);
        }
        return true;
        },
        600000);
    const double allSignUps = double(t.nsecsElapsed()) / 1e6;
    std::printf(
        "figures: %s sign_in_alone_ms=%.1f sign_in_during_240_sign_ups_ms=%.1f sign_ups_made=%d sign_ups_refused=%d "
        "all_sign_ups_answered_ms=%.0f load=%s\n",
        name, median(alone), during, made, refused, allSignUps, qPrintable(loadAverage()));
    std::fflush(stdout);
}

// A verification link's POST, against a bogus token's, at `others` other signed-in connections.
void linkFigures(SmtpSink& sink, ServerProcess& server, std::vector<std::unique_ptr<RawClient>>& others, int count)
{
    // Tops up the shared `others` list to `count`. The call for 5,000 keeps the 10 made by the
    // earlier call and adds the rest. A failed connection or sign-in ends the figure without
    // printing.
    while (int(others.size()) < count) {
        auto c = std::make_unique<RawClient>(server);
        if (!c->connectNow(20000) || !c->signInAs(QString("other%1").arg(others.size())))
            return;
        others.push_back(std::move(c));
    }
    std::vector<double> link, bogus;
    for (int i = 0; i < 5; ++i) {
        RawClient made(server);
        if (!made.connectNow())
            return;
        // Remembers the sink's message count, so the wait below accepts only a mail that arrived
        // after this sign-up.
        const qsizetype before = sink.messages().size();
        if (!code(made.call("auth.create_account",
                            password(QString("v%1.%2@example.com").arg(count).arg(i), "a-password"), 60000))
                 .isEmpty())
            return;
        testutil::waitUntil(
            [&] { return sink.messages().size() > before && sink.messages().last().contains("ignore this mail"); },
            10000);
        // The token is the run of URL-safe characters that follows "/verify?token=" in the newest
        // mail.
        const QRegularExpressionMatch m =
            QRegularExpression("/verify\\?token=([A-Za-z0-9_-]+)").match(sink.messages().last());
        // Times one raw HTTP POST of the token, sent as a form body to /verify, over the whole
        // rawHttp call.
        auto post = [&](const QByteArray& token) {
            const QByteArray body = "token=" + token;
            QElapsedTimer t;
            t.start();
            rawHttp(server, "POST /verify HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
                                + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            return double(t.nsecsElapsed()) / 1e6;
        };
        // Each round posts the fixed token first and the mailed one right after, both at the same
        // count of other connections.
        bogus.push_back(post("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
        link.push_back(post(m.captured(1).toLatin1()));
    }
    std::printf("figures: verification_link sessions=%d link_post_ms=%.2f bogus_post_ms=%.2f load=%s\n", count,
                median(link), median(bogus), qPrintable(loadAverage()));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // BRELVO_PG_DSN comes from the with-postgres wrapper. Without it the program exits with status
    // 1.
    if (qEnvironmentVariableIsEmpty("BRELVO_PG_DSN")) {
        std::fprintf(stderr, "run inside tests/support/with-postgres\n");
        return 1;
    }
    int sessions = 5000;
    const QStringList args = app.arguments();
    // Reads the value that follows "--sessions". A value that is not a number reads as 0.
    if (const qsizetype at = args.indexOf("--sessions"); at >= 0 && at + 1 < args.size())
        sessions = args[at + 1].toInt();

    signInFigures("bounded", QJsonObject{});
    // Both bounds are set to 1000, above the 240 sign-ups in total and the 60 from each address.
    signInFigures("unbounded", QJsonObject{{"sign_ups_at_once", 1000}, {"sign_ups_at_once_per_address", 1000}});

    SmtpSink sink;
    // A single server serves both link figures. It sends its mail to the local SMTP sink, and
    // max_connections_per_address is 0 for the thousands of connections from this one host.
    ServerProcess server(QJsonObject{{"smtp", QJsonObject{{"host", "127.0.0.1"}, {"port", int(sink.port())}}},
                                     {"limits", QJsonObject{{"max_connections_per_address", 0}}}});
    if (!server.start()) {
        std::printf("the server did not start\n%s\n", qPrintable(server.log()));
        return 1;
    }
    // Owned by main, so the connections made for the figure at 10 stay open into the larger
    // figure.
    std::vector<std::unique_ptr<RawClient>> others;
    linkFigures(sink, server, others, 10);
    linkFigures(sink, server, others, sessions);
    return 0;
}
