// brelvo-cloud against hostile requests: work that would freeze the server, too many
// listeners, batches that would fail others' writes, a session used after its sign-out,
// password guessing. Each is refused clearly, and nobody else is hurt.
#include "HostileSupport.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QJsonArray>

using namespace servertest;

namespace {

// Reports whether the BRELVO_PG_DSN environment variable is unset or empty. Each test checks it
// first and skips with a hint instead of failing when no database is configured.
bool needsDatabase()
{
    return qEnvironmentVariableIsEmpty("BRELVO_PG_DSN");
}

// Builds one unread ping from `sender`, who serves as both its id and its name. The timestamp
// field takes serverTime() from the support header.
QJsonObject pingData(const QString& sender)
{
    return {{"message", text("Ping!")}, {"sender_id", text(sender)}, {"sender_name", text(sender)}, {"timestamp", serverTime()},
            {"read", boolean(false)}};
}

// The query every listen and query call below uses: all documents of one user's incoming_pings
// collection, with no filters.
QJsonObject pingsOf(const QString& uid)
{
    return {{"collection", "users/" + uid + "/incoming_pings"}};
}

// Returns error.message from a reply. Qt's JSON accessors yield an empty string when the reply
// carries no error object.
QString errorMessage(const QJsonObject& reply)
{
    return reply.value("error").toObject().value("message").toString();
}

// Keeps the client's received events whose type field matches, in the order they arrived. The
// tests use it to find pushed events such as session_ended and listener_error.
QList<QJsonObject> eventsOfType(const RawClient& c, const QString& type)
{
    QList<QJsonObject> out;
    for (const QJsonObject& e : c.events())
        if (e.value("type").toString() == type)
            out << e;
    return out;
}

// Signs `c` in through an emulated provider; the session reply.
QJsonObject signIn(RawClient& c, const QString& email)
{
    // The two calls must run in this order: the emulated provider's token becomes the id_token
    // that auth.sign_in exchanges for a session.
    const QJsonObject token = c.call("auth.emulated_token", {{"provider", "google"}, {"email", email}});
    return c.call("auth.sign_in", {{"provider", "google"}, {"id_token", token.value("token")}});
}

} // namespace

TEST(HostileRequests, WorkOfOneRequestIsBounded)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    // Small caps, so each case below reaches one: five listeners per connection, and 1000
    // documents per query or resume list.
    ServerProcess server(QJsonObject{{"limits", QJsonObject{{"max_listeners", 5}, {"max_query_documents", 1000}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    RawClient alice(server), admin(server);
    ASSERT_TRUE(alice.connectNow());
    ASSERT_TRUE(admin.connectNow());
    ASSERT_TRUE(alice.signInAs("alice"));
    ASSERT_TRUE(admin.admin());

    // A resume naming 85,000 made-up ids: refused before any work.
    QJsonArray ids;
    // 85,000 ids is 85 times the 1000 cap. The refusal must name that limit rather than work
    // through the list.
    for (int i = 0; i < 85000; ++i)
        ids.append(QString("made-up-%1").arg(i));
    // The timer starts before the huge call, so the 5000 ms bound below covers both refusing
    // 85,000 ids and answering the allowed 1000.
    QElapsedTimer t;
    t.start();
    const QJsonObject huge = alice.call("listen", {{"listener", 1}, {"query", pingsOf("alice")},
                                                   {"resume", QJsonObject{{"position", 1e12}, {"ids", ids}}}});
    EXPECT_EQ(code(huge), "invalid-argument");
    EXPECT_TRUE(errorMessage(huge).contains("1000")) << errorMessage(huge).toStdString();
    // As many as allowed, compared in full: answered at once, each held id removed.
    QJsonArray allowed;
    // Exactly 1000 ids, the cap itself, is accepted. None of the ids exist, so the first snapshot
    // must carry one change per id: 1000.
    for (int i = 0; i < 1000; ++i)
        allowed.append(QString("made-up-%1").arg(i));
    const QJsonObject full = alice.call("listen", {{"listener", 1}, {"query", pingsOf("alice")},
                                                   {"resume", QJsonObject{{"position", 1e12}, {"ids", allowed}}}});
    EXPECT_EQ(code(full), "");
    EXPECT_LT(t.elapsed(), 5000);
    ASSERT_TRUE(testutil::waitUntil([&] { return !alice.snapshotsOf(1).isEmpty(); }));
    EXPECT_EQ(alice.snapshotsOf(1).last().value("changes").toArray().size(), 1000);
    // A plain read on another connection succeeding shows the server still serves others after
    // these calls.
    EXPECT_EQ(code(admin.call("get", {{"path", "users/alice"}})), ""); // the server goes on for others

    // Listeners per connection: the cap, and a listener id used again replaces its listener.
    for (int l = 2; l <= 5; ++l)
        ASSERT_EQ(code(alice.call("listen", {{"listener", l}, {"query", pingsOf("alice")}})), "");
    // Listeners 1 through 5 are live, so id 6 would be a sixth and is refused as
    // resource-exhausted.
    const QJsonObject sixth = alice.call("listen", {{"listener", 6}, {"query", pingsOf("alice")}});
    EXPECT_EQ(code(sixth), "resource-exhausted");
    EXPECT_TRUE(errorMessage(sixth).contains("At most 5 listeners")) << errorMessage(sixth).toStdString();
    // Reusing id 5 replaces that listener instead of adding one, so the cap of five is not
    // crossed.
    EXPECT_EQ(code(alice.call("listen", {{"listener", 5}, {"query", pingsOf("alice")}})), "");
    // One ping reaches each listener once: five snapshots, not more.
    const int before = int(alice.events().size());
    // One added ping lands in the collection that all five listeners watch.
    ASSERT_EQ(code(admin.call("add", {{"collection", "users/alice/incoming_pings"}, {"data", pingData("bob")}})), "");
    ASSERT_TRUE(testutil::waitUntil([&] { return alice.events().size() >= before + 5; }));
    // After at least five new events have arrived, 300 ms more gives a duplicate event time to
    // show up before the exact count of five.
    testutil::spin(300);
    EXPECT_EQ(alice.events().size(), before + 5);

    // A query whose answer would be too large.
    QJsonArray writes;
    // 500 writes is one full batch. Three rounds with distinct path suffixes create 1500
    // documents, beyond the 1000-document cap on a query's answer.
    for (int i = 0; i < 500; ++i)
        writes.append(QJsonObject{{"kind", "set"}, {"path", QString("users/carol/incoming_pings/p%1").arg(i)}, {"data", pingData("bob")}});
    for (int round = 0; round < 3; ++round) {
        QJsonArray shifted;
        for (const QJsonValue& w : writes) {
            QJsonObject o = w.toObject();
            // The round suffix keeps paths distinct, e.g. p7 becomes p7r1 in round 1, so later
            // rounds add documents instead of overwriting earlier ones.
            o.insert("path", o.value("path").toString() + QString("r%1").arg(round));
            shifted.append(o);
        }
        ASSERT_EQ(code(admin.call("commit", {{"writes", shifted}})), "");
    }
    const QJsonObject tooMany = admin.call("query", {{"query", pingsOf("carol")}});
    EXPECT_EQ(code(tooMany), "resource-exhausted");
    EXPECT_TRUE(errorMessage(tooMany).contains("more than 1000")) << errorMessage(tooMany).toStdString();
    // A listener on the same oversized collection is refused just as the one-shot query is.
    EXPECT_EQ(code(admin.call("listen", {{"listener", 9}, {"query", pingsOf("carol")}})), "resource-exhausted");
}

TEST(HostileRequests, BatchCapAndOneRequestNeverFailsAnother)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess server(QJsonObject{{"limits", QJsonObject{{"max_connections_per_address", 0}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    // Builds n set writes under users/<owner>/incoming_pings, named p0 to p(n-1).
    auto batch = [](const QString& owner, int n) {
        QJsonArray writes;
        for (int i = 0; i < n; ++i)
            writes.append(QJsonObject{{"kind", "set"}, {"path", QString("users/%1/incoming_pings/p%2").arg(owner).arg(i)},
                                      {"data", pingData("x")}});
        return writes;
    };
    RawClient admin(server);
    ASSERT_TRUE(admin.connectNow());
    ASSERT_TRUE(admin.admin());
    // 501 writes is one over the cap. The whole batch is refused, so even p0 must not exist
    // afterwards.
    const QJsonObject over = admin.call("commit", {{"writes", batch("dora", 501)}});
    EXPECT_EQ(code(over), "invalid-argument");
    EXPECT_TRUE(errorMessage(over).contains("at most 500 writes")) << errorMessage(over).toStdString();
    EXPECT_FALSE(admin.call("get", {{"path", "users/dora/incoming_pings/p0"}}).value("exists").toBool());

    // Twenty full batches at once: together more locks than the database's lock table holds
    // (tests/support/with-postgres), so a group of them fails as a whole; each still lands.
    std::vector<std::unique_ptr<RawClient>> writers;
    std::vector<qint64> ids;
    // Each of the twenty full batches gets its own admin connection, so the commits run side by
    // side instead of queuing on one connection.
    for (int w = 0; w < 20; ++w) {
        writers.push_back(std::make_unique<RawClient>(server));
        ASSERT_TRUE(writers.back()->connectNow());
        ASSERT_TRUE(writers.back()->admin());
    }
    RawClient small(server);
    ASSERT_TRUE(small.connectNow());
    ASSERT_TRUE(small.signInAs("erin"));
    // sendRequest returns without waiting, so all twenty commits are in flight together. ids keeps
    // each request id for waitReply below.
    for (int w = 0; w < 20; ++w)
        ids.push_back(writers[size_t(w)]->sendRequest("commit", {{"writes", batch(QString("w%1").arg(w), 500)}}));
    // A small merge write sent while the twenty batches are pending, allowed 60000 ms. It must
    // succeed rather than fail because of the others' load.
    const QJsonObject mine = small.call("set", {{"path", "users/erin"}, {"data", QJsonObject{{"name", text("Erin")}}}, {"merge", true}}, 60000);
    EXPECT_EQ(code(mine), "") << errorMessage(mine).toStdString();
    for (int w = 0; w < 20; ++w) {
        const QJsonObject r = writers[size_t(w)]->waitReply(ids[size_t(w)], 60000);
        EXPECT_EQ(code(r), "") << "writer " << w << ": " << errorMessage(r).toStdString();
    }
    // A spot check that the last document of the last batch was written.
    EXPECT_TRUE(admin.call("get", {{"path", "users/w19/incoming_pings/p499"}}).value("exists").toBool());
}

TEST(HostileRequests, SignOutEndsTheSessionOnEveryConnectionAndServer)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess first(QJsonObject{});
    ASSERT_TRUE(first.start()) << first.log().toStdString();
    // The second server is built with the first passed in. The checks below expect a sign-out made
    // on the first server to reach a connection on the second.
    ServerProcess second(first, QJsonObject{});
    ASSERT_TRUE(second.start()) << second.log().toStdString();
    RawClient a(first), b(second), admin(first);
    ASSERT_TRUE(a.connectNow());
    ASSERT_TRUE(b.connectNow());
    ASSERT_TRUE(admin.connectNow());
    ASSERT_TRUE(admin.admin());
    const QJsonObject session = signIn(a, "frank@example.com");
    ASSERT_EQ(code(session), "");
    const QString uid = session.value("user").toObject().value("uid").toString();
    // The same access token on another connection, on another server, with a listener.
    ASSERT_EQ(code(b.call("auth.resume", {{"access_token", session.value("access_token")}})), "");
    ASSERT_EQ(code(b.call("listen", {{"listener", 1}, {"query", pingsOf(uid)}})), "");
    // Waiting for the first snapshot confirms the listener is live before the sign-out.
    ASSERT_TRUE(testutil::waitUntil([&] { return !b.snapshotsOf(1).isEmpty(); }));

    ASSERT_EQ(code(a.call("auth.sign_out")), "");
    // Once session_ended arrives, exactly one listener_error must have arrived too, one for the
    // single listener, with code unauthenticated.
    ASSERT_TRUE(testutil::waitUntil([&] { return !eventsOfType(b, "session_ended").isEmpty(); }, 5000));
    const QList<QJsonObject> ended = eventsOfType(b, "listener_error");
    ASSERT_EQ(ended.size(), 1);
    EXPECT_EQ(ended.first().value("error").toObject().value("code").toString(), "unauthenticated");
    // Nothing more reaches it, and it cannot write as the account.
    ASSERT_EQ(code(admin.call("add", {{"collection", "users/" + uid + "/incoming_pings"}, {"data", pingData("bob")}})), "");
    // 800 ms after the admin's add, b must still hold only its one pre-sign-out snapshot.
    testutil::spin(800);
    EXPECT_EQ(b.snapshotsOf(1).size(), 1);
    EXPECT_EQ(code(b.call("set", {{"path", "users/" + uid}, {"data", QJsonObject{{"name", text("x")}}}, {"merge", true}})),
              "permission-denied");
    // The token itself is dead, not just the connection that used it.
    EXPECT_EQ(code(b.call("auth.resume", {{"access_token", session.value("access_token")}})), "unauthenticated");
}

TEST(HostileRequests, AnExpiredTokensListenersEnd)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    // A one-second access token expires well inside the 5000 ms wait for the listener_error.
    ServerProcess server(QJsonObject{{"access_token_seconds", 1}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    RawClient c(server);
    ASSERT_TRUE(c.connectNow());
    const QJsonObject session = signIn(c, "gina@example.com");
    ASSERT_EQ(code(session), "");
    const QString uid = session.value("user").toObject().value("uid").toString();
    ASSERT_EQ(code(c.call("listen", {{"listener", 1}, {"query", pingsOf(uid)}})), "");
    ASSERT_TRUE(testutil::waitUntil([&] { return !eventsOfType(c, "listener_error").isEmpty(); }, 5000));
    EXPECT_TRUE(eventsOfType(c, "listener_error").first().value("error").toObject().value("message").toString().contains("expired"));
    // A refresh binds again, and a new listener works.
    ASSERT_EQ(code(c.call("auth.refresh", {{"refresh_token", session.value("refresh_token")}})), "");
    EXPECT_EQ(code(c.call("listen", {{"listener", 2}, {"query", pingsOf(uid)}})), "");
}

TEST(HostileRequests, PasswordGuessesAreDelayedOnEveryServer)
{
    if (needsDatabase())
        GTEST_SKIP() << "needs tests/support/with-postgres";
    ServerProcess first(QJsonObject{});
    ASSERT_TRUE(first.start()) << first.log().toStdString();
    ServerProcess second(first, QJsonObject{});
    ASSERT_TRUE(second.start()) << second.log().toStdString();
    RawClient owner(first), guesser(first), elsewhere(second);
    ASSERT_TRUE(owner.connectNow());
    ASSERT_TRUE(guesser.connectNow());
    ASSERT_TRUE(elsewhere.connectNow());
    ASSERT_EQ(code(owner.call("auth.create_account", {{"email", "hana@example.com"}, {"password", "right-password"}})), "");
    // Five wrong guesses are each answered unauthenticated. After them, even the right password on
    // the other server is refused.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(code(guesser.call("auth.sign_in_password", {{"email", "hana@example.com"}, {"password", QString("guess%1").arg(i)}})),
                  "unauthenticated");
    // Now each guess waits its turn, on the other server too, the right password included.
    const QJsonObject refused = elsewhere.call("auth.sign_in_password", {{"email", "hana@example.com"}, {"password", "right-password"}});
    EXPECT_EQ(code(refused), "resource-exhausted");
    EXPECT_TRUE(errorMessage(refused).contains("Too many wrong passwords")) << errorMessage(refused).toStdString();
    // After the delay the owner gets in, and that clears the count of tries from there.
    testutil::spin(1200);
    EXPECT_EQ(code(elsewhere.call("auth.sign_in_password", {{"email", "hana@example.com"}, {"password", "right-password"}})), "");
    // The owner's success clears the count, so a fresh wrong guess is answered unauthenticated
    // again rather than resource-exhausted.
    EXPECT_EQ(code(guesser.call("auth.sign_in_password", {{"email", "hana@example.com"}, {"password", "guess-again"}})),
              "unauthenticated");
}
