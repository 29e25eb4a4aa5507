// brelvo-cloud over the wire: the document operations and the shared rules, listeners and
// their resume, a restart that loses no acknowledged write, the auth operations with address
// verification, the limits, and bad input.
#include "ServerTestSupport.h"

#include "platform/cloud/CloudCodec.h"
#include "platform/cloud/CloudValue.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSslSocket>

using namespace servertest;

namespace {

// Builds a ping in the wire's typed form, each value wrapped by the text, boolean and serverTime
// helpers. The sender goes into sender_id and sender_name, so a caller that passes a sender other
// than the signed-in client builds a ping in another's name; the rules case "nor ping in another's
// name" relies on this. read starts false, so the filtered query in the operations test finds it.
QJsonObject pingData(const QString& sender)
{
    return {{"message", text("Ping!")}, {"sender_id", text(sender)}, {"sender_name", text(sender)},
            {"timestamp", serverTime()}, {"read", boolean(false)}};
}

// The friends document a set under users/a/friends/b carries. Here `other` is the friend, and
// added_at is a placeholder the server replaces with its own time.
QJsonObject friendData(const QString& other)
{
    return {{"friend_user_id", text(other)}, {"added_at", serverTime()}};
}

// An unfiltered query over one user's incoming_pings. The query, listen and resume calls all take
// it, so the reads and the listeners cover the same set of documents.
QJsonObject pingsQuery(const QString& uid)
{
    return {{"collection", "users/" + uid + "/incoming_pings"}};
}

// Flattens a snapshot's changes into "type:id" strings, in the order delivered. For example, an
// added change for document p0 becomes "added:p0". Callers sort the list where the server promises
// no order within a snapshot, as in the resume case.
QStringList changeList(const QJsonObject& snapshot)
{
    QStringList out;
    for (const QJsonValue& c : snapshot.value("changes").toArray())
        out << c.toObject().value("type").toString() + ":" + c.toObject().value("id").toString();
    return out;
}

// Each test gets a fresh server process from SetUp. On a failed start the assertion prints the
// process log, so a broken configuration shows in the test output.
class Server : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip comes before the start because the server needs the Postgres database that the
        // wrapper provides.
        if (qEnvironmentVariableIsEmpty("BRELVO_PG_DSN"))
            GTEST_SKIP() << "needs tests/support/with-postgres";
        ASSERT_TRUE(server.start()) << server.log().toStdString();
    }

    // alice and bob are friends (seeded through the trusted path).
    void befriend(RawClient& admin)
    {
        // Seeding runs on the admin connection, so the rules do not apply to it. Only alice and
        // bob get friends documents; carol gets just a users document, which makes her the
        // stranger in the rules cases.
        ASSERT_TRUE(admin.admin());
        // Each pair writes one direction: users/a/friends/b names b as the friend. The two pairs
        // together give the mutual state an accepted request leaves behind.
        for (auto [a, b] : {std::pair{"alice", "bob"}, std::pair{"bob", "alice"}})
            ASSERT_EQ(code(admin.call("set", {{"path", QString("users/%1/friends/%2").arg(a, b)}, {"data", friendData(b)}})), "");
        for (const char* u : {"alice", "bob", "carol"})
            ASSERT_EQ(code(admin.call("set", {{"path", QString("users/") + u},
                                               {"data", QJsonObject{{"name", text(u)}, {"email", text(QString(u) + "@example.com")}}}})),
                      "");
    }

    // A member rather than a shared object, so no test sees another test's documents, sessions or
    // rate counters.
    ServerProcess server;
};

TEST_F(Server, HelloCarriesVersionLimitsAndServerTime)
{
    RawClient c(server);
    ASSERT_TRUE(c.connectNow());
    // The hello frame arrives before any request, with the protocol version, the limits and the
    // server's clock.
    EXPECT_EQ(c.hello().value("version").toInt(), 1);
    EXPECT_GT(c.hello().value("limits").toObject().value("max_message_bytes").toDouble(), 0);
    // server_time is in microseconds since the epoch, so the check allows 5'000'000 µs (5 s) of
    // difference from the local clock.
    const qint64 t = qint64(c.hello().value("server_time").toDouble());
    EXPECT_LT(std::abs(t - CloudTimestamp::now().microsSinceEpoch()), 5'000'000);
    // Every reply carries it too.
    const QJsonObject r = c.call("get", {{"path", "users/nobody"}});
    EXPECT_TRUE(r.contains("server_time"));
}

TEST_F(Server, OperationsKeepEveryValueTypeAndFillServerTime)
{
    RawClient alice(server);
    ASSERT_TRUE(alice.connectNow());
    ASSERT_TRUE(alice.signInAs("alice"));
    // One field of each value kind. The largest qint64 must come back unchanged. The serverTime
    // placeholder appears both at top level (last_ping) and inside a map (m.at), so the test can
    // check that both get filled.
    const QJsonObject data{{"b", boolean(true)},
                           {"i", integer(std::numeric_limits<qint64>::max())},
                           {"d", QJsonObject{{"double", "8000000000000000"}}}, // -0.0
                           {"t", QJsonObject{{"timestamp", "1700000000123456"}}},
                           {"n", QJsonObject{{"null", QJsonValue::Null}}},
                           {"a", QJsonObject{{"array", QJsonArray{text("x"), integer(1)}}}},
                           {"m", QJsonObject{{"map", QJsonObject{{"at", serverTime()}}}}},
                           {"last_ping", serverTime()}};
    // Taken just before the write. The filled timestamp may be at most one second earlier than
    // this, which allows for a small difference between the clocks.
    const qint64 before = CloudTimestamp::now().microsSinceEpoch();
    ASSERT_EQ(code(alice.call("set", {{"path", "users/alice"}, {"data", data}})), "");
    const QJsonObject got = alice.call("get", {{"path", "users/alice"}});
    ASSERT_EQ(code(got), "");
    ASSERT_TRUE(got.value("exists").toBool());
    const QJsonObject stored = got.value("data").toObject();
    // Compared exactly as sent. last_ping and m are left out because their placeholders come back
    // as concrete timestamps.
    for (const char* f : {"b", "i", "d", "t", "n", "a"})
        EXPECT_EQ(stored.value(f), data.value(f)) << f;
    const qint64 at = stored.value("last_ping").toObject().value("timestamp").toString().toLongLong();
    EXPECT_GE(at, before - 1'000'000);
    // The nested placeholder gets the same time as the top-level one: one write carries one server
    // time.
    EXPECT_EQ(stored.value("m").toObject().value("map").toObject().value("at").toObject().value("timestamp").toString().toLongLong(), at);

    // Merge, update, a missing update, add, delete and a batch.
    ASSERT_EQ(code(alice.call("set", {{"path", "users/alice"}, {"data", QJsonObject{{"name", text("A")}}}, {"merge", true}})), "");
    // After a merge set and an update, the document must hold b from the first set, name from the
    // merge, and status from the update.
    ASSERT_EQ(code(alice.call("update", {{"path", "users/alice"}, {"data", QJsonObject{{"status", text("online")}}}})), "");
    const QJsonObject merged = alice.call("get", {{"path", "users/alice"}}).value("data").toObject();
    EXPECT_TRUE(merged.contains("b") && merged.contains("name") && merged.contains("status"));
    // An update of a missing document fails with not-found instead of creating the document.
    EXPECT_EQ(code(alice.call("update", {{"path", "users/alice/friends/nobody"}, {"data", QJsonObject{{"x", integer(1)}}}})), "not-found");
    RawClient admin(server);
    ASSERT_TRUE(admin.connectNow());
    befriend(admin);
    RawClient bob(server);
    ASSERT_TRUE(bob.connectNow());
    ASSERT_TRUE(bob.signInAs("bob"));
    // add lets the server choose the document id and returns the full path it wrote.
    const QJsonObject added = bob.call("add", {{"collection", "users/alice/incoming_pings"}, {"data", pingData("bob")}});
    ASSERT_EQ(code(added), "");
    const QString path = added.value("path").toString();
    // The chosen id is 20 letters or digits directly under the collection.
    EXPECT_TRUE(QRegularExpression("^users/alice/incoming_pings/[A-Za-z0-9]{20}$").match(path).hasMatch()) << path.toStdString();
    // The read==false filter matches the single fresh ping, so exactly one document comes back.
    const QJsonObject listed = alice.call("query", {{"query", QJsonObject{{"collection", "users/alice/incoming_pings"},
                                                                          {"filters", QJsonArray{QJsonObject{{"field", "read"}, {"op", "=="}, {"value", boolean(false)}}}}}}});
    ASSERT_EQ(code(listed), "");
    ASSERT_EQ(listed.value("documents").toArray().size(), 1);
    // A commit that updates and then deletes the same path applies both in order, so the document
    // no longer exists afterwards.
    EXPECT_EQ(code(alice.call("commit", {{"writes", QJsonArray{QJsonObject{{"kind", "update"}, {"path", path}, {"data", QJsonObject{{"read", boolean(true)}}}},
                                                                QJsonObject{{"kind", "delete"}, {"path", path}}}}})),
              "");
    EXPECT_FALSE(alice.call("get", {{"path", path}}).value("exists").toBool());
}

TEST_F(Server, TheSharedRulesApplyOverTheWire)
{
    RawClient admin(server);
    ASSERT_TRUE(admin.connectNow());
    befriend(admin);
    // nobody connects but never signs in, so it covers the unauthenticated cases.
    RawClient alice(server), bob(server), carol(server), nobody(server);
    for (RawClient* c : {&alice, &bob, &carol, &nobody})
        ASSERT_TRUE(c->connectNow());
    ASSERT_TRUE(alice.signInAs("alice"));
    ASSERT_TRUE(bob.signInAs("bob"));
    ASSERT_TRUE(carol.signInAs("carol"));
    // A code of "" means success. Every other value is the error code the reply must carry.
    struct Case {
        const char* what;
        RawClient* who;
        const char* op;
        QJsonObject args;
        const char* code;
    } cases[] = {
        {"a friend pings", &bob, "set", {{"path", "users/alice/incoming_pings/p1"}, {"data", pingData("bob")}}, ""},
        {"a stranger cannot ping", &carol, "set", {{"path", "users/alice/incoming_pings/p2"}, {"data", pingData("carol")}}, "permission-denied"},
        {"nor ping in another's name", &bob, "set", {{"path", "users/alice/incoming_pings/p3"}, {"data", pingData("carol")}}, "permission-denied"},
        {"pings are read by their receiver", &alice, "query", {{"query", pingsQuery("alice")}}, ""},
        {"and by nobody else", &bob, "query", {{"query", pingsQuery("alice")}}, "permission-denied"},
        {"a friend reads a users document", &bob, "get", {{"path", "users/alice"}}, ""},
        {"a stranger does not", &carol, "get", {{"path", "users/alice"}}, "permission-denied"},
        {"users are found by address", &carol, "query", {{"query", QJsonObject{{"collection", "users"}, {"filters", QJsonArray{QJsonObject{{"field", "email"}, {"op", "=="}, {"value", text("alice@example.com")}}}}}}}, ""},
        {"but not listed", &carol, "query", {{"query", QJsonObject{{"collection", "users"}}}}, "permission-denied"},
        {"invitations are never listed", &carol, "query", {{"query", QJsonObject{{"collection", "pending_invites"}}}}, "permission-denied"},
        {"nobody signed in reads nothing", &nobody, "get", {{"path", "users/alice"}}, "permission-denied"},
        {"nor writes", &nobody, "set", {{"path", "users/x"}, {"data", QJsonObject{}}}, "permission-denied"},
        {"a bad path is an argument error", &alice, "get", {{"path", "users/a/b"}}, "invalid-argument"},
        {"a malformed value too", &alice, "set", {{"path", "users/alice"}, {"data", QJsonObject{{"x", 5}}}}, "invalid-argument"},
        {"trusted seeding needs the admin token", &carol, "admin.put_raw", {{"path", "users/x"}, {"bytes", ""}}, "permission-denied"},
    };
    // A failed case is reported by its `what`, so one run shows every rule that broke.
    for (const Case& c : cases)
        EXPECT_EQ(code(c.who->call(c.op, c.args)), QString(c.code)) << c.what;
    // A lookup shows the address, nothing else.
    const QJsonObject found = carol.call("query", {{"query", QJsonObject{{"collection", "users"}, {"filters", QJsonArray{QJsonObject{{"field", "email"}, {"op", "=="}, {"value", text("alice@example.com")}}}}}}});
    ASSERT_EQ(found.value("documents").toArray().size(), 1);
    EXPECT_EQ(found.value("documents").toArray()[0].toObject().value("data").toObject().keys(), QStringList{"email"});
}

TEST_F(Server, ListenersDeliverChangesAndResumeWithoutLossOrDoubling)
{
    RawClient admin(server);
    ASSERT_TRUE(admin.connectNow());
    befriend(admin);
    RawClient alice(server), bob(server);
    ASSERT_TRUE(alice.connectNow() && bob.connectNow());
    ASSERT_TRUE(alice.signInAs("alice"));
    ASSERT_TRUE(bob.signInAs("bob"));
    ASSERT_EQ(code(bob.call("set", {{"path", "users/alice/incoming_pings/p0"}, {"data", pingData("bob")}})), "");

    // Listener 1's first snapshot reports every current match as added; at this point that is only
    // p0.
    ASSERT_EQ(code(alice.call("listen", {{"listener", 1}, {"query", pingsQuery("alice")}})), "");
    ASSERT_TRUE(testutil::waitUntil([&] { return alice.snapshotsOf(1).size() == 1; }));
    EXPECT_EQ(changeList(alice.snapshotsOf(1)[0]), QStringList{"added:p0"});

    ASSERT_EQ(code(bob.call("set", {{"path", "users/alice/incoming_pings/p1"}, {"data", pingData("bob")}})), "");
    ASSERT_TRUE(testutil::waitUntil([&] { return alice.snapshotsOf(1).size() == 2; }));
    EXPECT_EQ(changeList(alice.snapshotsOf(1)[1]), QStringList{"added:p1"});
    ASSERT_EQ(code(alice.call("update", {{"path", "users/alice/incoming_pings/p1"}, {"data", QJsonObject{{"read", boolean(true)}}}})), "");
    ASSERT_TRUE(testutil::waitUntil([&] { return alice.snapshotsOf(1).size() == 3; }));
    EXPECT_EQ(changeList(alice.snapshotsOf(1)[2]), QStringList{"modified:p1"});
    // The position in the latest snapshot marks how far the listener has seen. A resume request
    // passes it back together with the ids the client holds.
    const qint64 position = qint64(alice.snapshotsOf(1)[2].value("position").toDouble());

    // Gone for a while: two pings arrive, one is deleted, one is untouched.
    alice.close();
    ASSERT_EQ(code(bob.call("set", {{"path", "users/alice/incoming_pings/p2"}, {"data", pingData("bob")}})), "");
    ASSERT_EQ(code(bob.call("set", {{"path", "users/alice/incoming_pings/p3"}, {"data", pingData("bob")}})), "");
    // The admin connection deletes p0 so that the resume has a removal to report as well as
    // additions.
    ASSERT_EQ(code(admin.call("delete", {{"path", "users/alice/incoming_pings/p0"}})), "");

    RawClient again(server);
    ASSERT_TRUE(again.connectNow());
    ASSERT_TRUE(again.signInAs("alice"));
    // The resume names p0 and p1 as held. The server must report only what changed after the
    // position: p2 and p3 as added and p0 as removed. p1 was modified before the position, so it
    // is not sent again.
    ASSERT_EQ(code(again.call("listen", {{"listener", 1}, {"query", pingsQuery("alice")},
                                         {"resume", QJsonObject{{"position", double(position)}, {"ids", QJsonArray{"p0", "p1"}}}}})),
              "");
    ASSERT_TRUE(testutil::waitUntil([&] { return again.snapshotsOf(1).size() == 1; }));
    QStringList resumed = changeList(again.snapshotsOf(1)[0]);
    // Sorted because the order of changes within one snapshot is not checked.
    resumed.sort();
    EXPECT_EQ(resumed, (QStringList{"added:p2", "added:p3", "removed:p0"}));
    // Nothing more comes by itself, and the next change comes once.
    testutil::spin(300);
    // After a 300 ms wait there is still only one snapshot, so the resume produced no extra
    // catch-up or initial delivery.
    EXPECT_EQ(again.snapshotsOf(1).size(), 1);
    ASSERT_EQ(code(bob.call("set", {{"path", "users/alice/incoming_pings/p4"}, {"data", pingData("bob")}})), "");
    ASSERT_TRUE(testutil::waitUntil([&] { return again.snapshotsOf(1).size() == 2; }));
    EXPECT_EQ(changeList(again.snapshotsOf(1)[1]), QStringList{"added:p4"});
    testutil::spin(300);
    EXPECT_EQ(again.snapshotsOf(1).size(), 2);

    // A resume from where nothing changed delivers nothing; unlisten stops deliveries.
    RawClient quiet(server);
    ASSERT_TRUE(quiet.connectNow() && quiet.signInAs("alice"));
    // Resuming from the newest position, with every id held, leaves nothing to deliver. The
    // listener is then removed before p5 is written.
    const qint64 now = qint64(again.snapshotsOf(1)[1].value("position").toDouble());
    ASSERT_EQ(code(quiet.call("listen", {{"listener", 7}, {"query", pingsQuery("alice")},
                                         {"resume", QJsonObject{{"position", double(now)}, {"ids", QJsonArray{"p1", "p2", "p3", "p4"}}}}})),
              "");
    ASSERT_EQ(code(quiet.call("unlisten", {{"listener", 7}})), "");
    ASSERT_EQ(code(bob.call("set", {{"path", "users/alice/incoming_pings/p5"}, {"data", pingData("bob")}})), "");
    // The delivery of p5 on `again` shows the write went out. The further 200 ms lets any stray
    // delivery to quiet arrive before the check.
    ASSERT_TRUE(testutil::waitUntil([&] { return again.snapshotsOf(1).size() == 3; }));
    testutil::spin(200);
    EXPECT_TRUE(quiet.snapshotsOf(7).isEmpty());

    // A listener the rules refuse does not start.
    EXPECT_EQ(code(bob.call("listen", {{"listener", 2}, {"query", pingsQuery("alice")}})), "permission-denied");
}

TEST_F(Server, ARestartLosesNoAcknowledgedWriteAndListenersResume)
{
    RawClient admin(server);
    ASSERT_TRUE(admin.connectNow());
    befriend(admin);
    RawClient alice(server), bob(server);
    ASSERT_TRUE(alice.connectNow() && bob.connectNow());
    ASSERT_TRUE(alice.signInAs("alice") && bob.signInAs("bob"));
    ASSERT_EQ(code(alice.call("listen", {{"listener", 1}, {"query", pingsQuery("alice")}})), "");
    ASSERT_TRUE(testutil::waitUntil([&] { return alice.snapshotsOf(1).size() == 1; }));

    // Many writes in flight, then the server dies without warning.
    QList<qint64> ids;
    // Sixty sets are sent without waiting for replies. The ids are request ids, and the document
    // names are zero-padded, w00 to w59.
    for (int i = 0; i < 60; ++i)
        ids << bob.sendRequest("set", {{"path", QString("users/alice/incoming_pings/w%1").arg(i, 2, 10, QChar('0'))}, {"data", pingData("bob")}});
    // The result is not asserted. The wait only lets some replies arrive before the kill, so that
    // some of the writes are acknowledged and some are not.
    testutil::waitUntil([&] { return bob.replyTo(ids[10]).has_value(); }, 5000);
    server.kill();
    // Both clients must notice the lost server before the replies are read, so the set of
    // acknowledged writes is final.
    testutil::waitUntil([&] { return !bob.isConnected() && !alice.isConnected(); }, 5000);
    QStringList acked;
    // Only writes with an ok reply count as acknowledged, and only those must survive the restart.
    // Unanswered writes may or may not be stored.
    for (int i = 0; i < ids.size(); ++i)
        if (std::optional<QJsonObject> r = bob.replyTo(ids[i]); r && r->value("ok").toBool())
            acked << QString("w%1").arg(i, 2, 10, QChar('0'));
    ASSERT_FALSE(acked.isEmpty());

    // What alice held before the server went away.
    QSet<QString> held;
    // held and position are rebuilt from alice's snapshots the way a client would rebuild them.
    // position ends as the value in the last snapshot received before the kill.
    qint64 position = 0;
    for (const QJsonObject& snap : alice.snapshotsOf(1)) {
        for (const QJsonValue& c : snap.value("changes").toArray()) {
            const QString id = c.toObject().value("id").toString();
            if (c.toObject().value("type") == QLatin1String("removed"))
                held.remove(id);
            else
                held.insert(id);
        }
        position = qint64(snap.value("position").toDouble());
    }

    // The same ServerProcess starts again, and the test expects every acknowledged write to be
    // found afterwards.
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    RawClient check(server);
    ASSERT_TRUE(check.connectNow() && check.signInAs("alice"));
    const QJsonObject all = check.call("query", {{"query", pingsQuery("alice")}});
    QSet<QString> stored;
    for (const QJsonValue& d : all.value("documents").toArray())
        stored.insert(d.toObject().value("id").toString());
    for (const QString& id : acked)
        EXPECT_TRUE(stored.contains(id)) << "acknowledged but lost: " << id.toStdString();

    // The listener resumes: exactly what it missed, each once.
    QJsonArray heldIds;
    for (const QString& id : held)
        heldIds << id;
    // The resume carries the ids held and the last position, so the server can send exactly the
    // difference between what alice held and what is stored.
    ASSERT_EQ(code(check.call("listen", {{"listener", 1}, {"query", pingsQuery("alice")},
                                         {"resume", QJsonObject{{"position", double(position)}, {"ids", heldIds}}}})),
              "");
    // The result is not asserted, because a resume that missed nothing may deliver no snapshot at
    // all.
    testutil::waitUntil([&] { return !check.snapshotsOf(1).isEmpty(); }, 3000);
    // Every id named in a change is added to what alice held. The union must equal what is stored,
    // and no held id may arrive as added again.
    QSet<QString> after = held;
    QStringList seen;
    for (const QJsonObject& snap : check.snapshotsOf(1))
        for (const QJsonValue& c : snap.value("changes").toArray()) {
            const QString id = c.toObject().value("id").toString();
            EXPECT_FALSE(held.contains(id) && c.toObject().value("type") == QLatin1String("added")) << "doubled: " << id.toStdString();
            seen << id;
            after.insert(id);
        }
    EXPECT_EQ(after, stored);
    // Comparing the list's length with the size of its set shows that no id was reported twice.
    EXPECT_EQ(seen.size(), QSet<QString>(seen.cbegin(), seen.cend()).size());
}

TEST_F(Server, EmulatedProvidersCustomTokensAndSessions)
{
    RawClient c(server);
    ASSERT_TRUE(c.connectNow());
    // The server issues a token for its emulated provider. The address is given in mixed case to
    // check that the server lowercases it.
    const QJsonObject token = c.call("auth.emulated_token", {{"provider", "google"}, {"email", "Ann@Example.com"}, {"display_name", "Ann"}});
    ASSERT_EQ(code(token), "");
    const QJsonObject signedIn = c.call("auth.sign_in", {{"provider", "google"}, {"id_token", token.value("token")}});
    ASSERT_EQ(code(signedIn), "");
    const QJsonObject user = signedIn.value("user").toObject();
    // The test expects a uid of 28 characters.
    EXPECT_EQ(user.value("uid").toString().size(), 28);
    EXPECT_EQ(user.value("email").toString(), "ann@example.com"); // the emulated provider vouches for it
    EXPECT_EQ(user.value("display_name").toString(), "Ann");
    const QString uid = user.value("uid").toString();
    // The same identity is the same account; a tampered token is refused.
    RawClient again(server);
    ASSERT_TRUE(again.connectNow());
    // Asking again with the address in lowercase yields the same uid, so one identity maps to one
    // account.
    const QJsonObject second = again.call("auth.sign_in", {{"provider", "google"}, {"id_token", again.call("auth.emulated_token", {{"provider", "google"}, {"email", "ann@example.com"}}).value("token")}});
    EXPECT_EQ(second.value("user").toObject().value("uid").toString(), uid);
    QString bad = token.value("token").toString();
    // Flips the third character from the end, to B if it is A and to A otherwise, so the token
    // always changes.
    bad[bad.size() - 3] = bad[bad.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(code(again.call("auth.sign_in", {{"provider", "google"}, {"id_token", bad}})), "unauthenticated");
    const QJsonObject custom = again.call("auth.sign_in_custom", {{"token", again.call("auth.emulated_token", {{"provider", "custom"}, {"email", "cu@example.com"}}).value("token")}});
    EXPECT_EQ(code(custom), "");

    // The session acts for its account; a new connection resumes it; refresh gives a new
    // access token; sign-out ends it.
    ASSERT_EQ(code(c.call("set", {{"path", "users/" + uid}, {"data", QJsonObject{{"name", text("Ann")}}}})), "");
    RawClient resumed(server);
    ASSERT_TRUE(resumed.connectNow());
    // auth.resume takes only the access token and signs a fresh connection into the same session,
    // so the get that follows may read the account's document.
    ASSERT_EQ(code(resumed.call("auth.resume", {{"access_token", signedIn.value("access_token")}})), "");
    EXPECT_TRUE(resumed.call("get", {{"path", "users/" + uid}}).value("exists").toBool());
    const QJsonObject refreshed = resumed.call("auth.refresh", {{"refresh_token", signedIn.value("refresh_token")}});
    ASSERT_EQ(code(refreshed), "");
    // A refresh must issue a different access token.
    EXPECT_NE(refreshed.value("access_token"), signedIn.value("access_token"));
    // After sign-out, the same connection loses its rights, so its get is refused.
    ASSERT_EQ(code(resumed.call("auth.sign_out")), "");
    EXPECT_EQ(code(resumed.call("get", {{"path", "users/" + uid}})), "permission-denied");
    RawClient late(server);
    ASSERT_TRUE(late.connectNow());
    // Sign-out also invalidates the refreshed access token and the original refresh token, even on
    // a new connection.
    EXPECT_EQ(code(late.call("auth.resume", {{"access_token", refreshed.value("access_token")}})), "unauthenticated");
    EXPECT_EQ(code(late.call("auth.refresh", {{"refresh_token", signedIn.value("refresh_token")}})), "unauthenticated");
}

TEST_F(Server, ARenameIsTheAccountsNameForTheRulesAndLaterSessions)
{
    RawClient c(server);
    ASSERT_TRUE(c.connectNow());
    // Nobody signed in yet.
    EXPECT_EQ(code(c.call("auth.update_profile", {{"display_name", "Cy"}})), "unauthenticated");
    // Each client asks for its own token for the same identity. Both tokens carry the display name
    // Cy, so the later checks show that the rename outlasts a fresh sign-in.
    const auto tokenFor = [](RawClient& client) {
        return client.call("auth.emulated_token", {{"provider", "google"}, {"email", "cy@example.com"}, {"display_name", "Cy"}})
            .value("token");
    };
    const QJsonObject signedIn = c.call("auth.sign_in", {{"provider", "google"}, {"id_token", tokenFor(c)}});
    ASSERT_EQ(code(signedIn), "");
    const QString uid = signedIn.value("user").toObject().value("uid").toString();

    const QJsonObject renamed = c.call("auth.update_profile", {{"display_name", "Cy Mendes"}});
    ASSERT_EQ(code(renamed), "") << QJsonDocument(renamed).toJson().toStdString();
    EXPECT_EQ(renamed.value("user").toObject().value("display_name").toString(), "Cy Mendes");
    EXPECT_EQ(renamed.value("user").toObject().value("uid").toString(), uid);
    // A rename issues no new access token. The existing session stays in use.
    EXPECT_FALSE(renamed.contains("access_token"));

    // Requests go out in the new name at once, never in the old one.
    const auto request = [&](const QString& name) {
        return QJsonObject{{"from_user_id", text(uid)}, {"from_user_name", text(name)}, {"from_user_email", text("cy@example.com")},
                           {"to_user_id", QJsonObject{{"null", QJsonValue::Null}}}, {"to_email", text("di@example.com")},
                           {"status", text("pending")}, {"created_at", serverTime()}};
    };
    EXPECT_EQ(code(c.call("set", {{"path", "friend_requests/r-old"}, {"data", request("Cy")}})), "permission-denied");
    EXPECT_EQ(code(c.call("set", {{"path", "friend_requests/r-new"}, {"data", request("Cy Mendes")}})), "");

    // Refused names change nothing.
    for (const QJsonValue& bad : {QJsonValue(""), QJsonValue(" \t "), QJsonValue(QString(1025, 'n')), QJsonValue(5)})
        EXPECT_EQ(code(c.call("auth.update_profile", {{"display_name", bad}})), "invalid-argument");

    // A later sign-in of the same identity, and a resumed session, know the new name.
    RawClient later(server);
    ASSERT_TRUE(later.connectNow());
    const QJsonObject again = later.call("auth.sign_in", {{"provider", "google"}, {"id_token", tokenFor(later)}});
    ASSERT_EQ(code(again), "");
    EXPECT_EQ(again.value("user").toObject().value("display_name").toString(), "Cy Mendes");
    RawClient resumed(server);
    ASSERT_TRUE(resumed.connectNow());
    // The access token was issued before the rename, yet resuming with it reports the new name.
    // The name reported comes from the account, not from what the token was issued with.
    const QJsonObject back = resumed.call("auth.resume", {{"access_token", signedIn.value("access_token")}});
    EXPECT_EQ(back.value("user").toObject().value("display_name").toString(), "Cy Mendes");
}

TEST(ServerConfigured, EmulatedProvidersAreOffUnlessConfigured)
{
    if (qEnvironmentVariableIsEmpty("BRELVO_PG_DSN"))
        GTEST_SKIP() << "needs tests/support/with-postgres";
    // A token of another server's emulated issuer, for a server without emulated providers.
    ServerProcess emulating;
    // This server has the default configuration and issues the token. The strict server must
    // refuse that token.
    ASSERT_TRUE(emulating.start());
    RawClient source(emulating);
    ASSERT_TRUE(source.connectNow());
    const QString token = source.call("auth.emulated_token", {{"provider", "google"}, {"email", "x@example.com"}}).value("token").toString();
    ASSERT_FALSE(token.isEmpty());

    // With emulated providers turned off, both issuing a token and signing in with one from
    // another server fail with failed-precondition.
    ServerProcess strict(QJsonObject{{"emulated_providers", false}});
    ASSERT_TRUE(strict.start()) << strict.log().toStdString();
    RawClient c(strict);
    ASSERT_TRUE(c.connectNow());
    EXPECT_EQ(code(c.call("auth.emulated_token", {{"provider", "google"}, {"email", "x@example.com"}})), "failed-precondition");
    EXPECT_EQ(code(c.call("auth.sign_in", {{"provider", "google"}, {"id_token", token}})), "failed-precondition");
}

TEST(ServerConfigured, PasswordAccountsCountTheirAddressOnceVerified)
{
    if (qEnvironmentVariableIsEmpty("BRELVO_PG_DSN"))
        GTEST_SKIP() << "needs tests/support/with-postgres";
    SmtpSink sink;
    // The server sends its mail to the local SmtpSink, so the test can read the verification
    // message.
    ServerProcess server(QJsonObject{{"smtp", QJsonObject{{"host", "127.0.0.1"}, {"port", int(sink.port())}, {"from", "cloud@example.org"}}}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    RawClient c(server);
    ASSERT_TRUE(c.connectNow());
    // A malformed address and a too-short password are both refused as invalid-argument before any
    // account exists.
    EXPECT_EQ(code(c.call("auth.create_account", {{"email", "not an address"}, {"password", "secret12"}})), "invalid-argument");
    EXPECT_EQ(code(c.call("auth.create_account", {{"email", "pat@example.com"}, {"password", "abc"}})), "invalid-argument");
    const QJsonObject made = c.call("auth.create_account", {{"email", "Pat@example.com"}, {"password", "secret12"}});
    ASSERT_EQ(code(made), "");
    const QString uid = made.value("user").toObject().value("uid").toString();
    // The returned user has a null email until the address is verified, even though the account
    // was made with it.
    EXPECT_TRUE(made.value("user").toObject().value("email").isNull()); // not yet verified
    EXPECT_FALSE(made.value("user").toObject().value("email_verified").toBool());
    // The address differs only in case from the first account, yet it is refused as
    // already-exists, so addresses are compared without case.
    EXPECT_EQ(code(c.call("auth.create_account", {{"email", "pat@example.com"}, {"password", "secret12"}})), "already-exists");
    // Until then the users document cannot claim the address.
    EXPECT_EQ(code(c.call("set", {{"path", "users/" + uid}, {"data", QJsonObject{{"email", text("pat@example.com")}}}})), "permission-denied");
    // An empty email claims no address, so the rules let the user write it before verification.
    ASSERT_EQ(code(c.call("set", {{"path", "users/" + uid}, {"data", QJsonObject{{"email", text("")}}}})), "");

    ASSERT_TRUE(testutil::waitUntil([&] { return !sink.messages().isEmpty(); }, 10000));
    EXPECT_EQ(sink.recipients().value(0), "pat@example.com");
    // The link is taken from the mail body: an https URL with a verify path and a token of
    // URL-safe characters.
    const QRegularExpressionMatch link = QRegularExpression("(https://\\S+/verify\\?token=[A-Za-z0-9_-]+)").match(sink.messages()[0]);
    ASSERT_TRUE(link.hasMatch()) << sink.messages()[0].toStdString();
    EXPECT_FALSE(sink.messages()[0].contains("secret12"));

    // The link, on this server: a wrong token is refused, and the page alone confirms nothing.
    EXPECT_EQ(rawHttp(server, "GET /verify?token=nope HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 400);
    // Only fetching the page returns 200 but verifies nothing; the write at 1040 is still refused.
    // confirmLink performs the step that actually confirms.
    EXPECT_EQ(getLink(server, sink.messages()[0]).status, 200);
    EXPECT_EQ(
        code(c.call("set", {{"path", "users/" + uid}, {"data", QJsonObject{{"email", text("pat@example.com")}}}})),
        "permission-denied");
    EXPECT_EQ(confirmLink(server, sink.messages()[0]), 200);

    // Now the address counts, for this session and the next sign-in.
    EXPECT_EQ(code(c.call("set", {{"path", "users/" + uid}, {"data", QJsonObject{{"email", text("pat@example.com")}}}})), "");
    RawClient later(server);
    ASSERT_TRUE(later.connectNow());
    // A wrong password and an unknown address both give unauthenticated, so the reply does not
    // show whether an account exists.
    EXPECT_EQ(code(later.call("auth.sign_in_password", {{"email", "pat@example.com"}, {"password", "wrong-one"}})), "unauthenticated");
    EXPECT_EQ(code(later.call("auth.sign_in_password", {{"email", "nobody@example.com"}, {"password", "secret12"}})), "unauthenticated");
    // Signing in with the address in upper case finds the account, and the reply reports the
    // address in lowercase.
    const QJsonObject in = later.call("auth.sign_in_password", {{"email", "PAT@example.com"}, {"password", "secret12"}});
    ASSERT_EQ(code(in), "");
    EXPECT_EQ(in.value("user").toObject().value("email").toString(), "pat@example.com");
    // A second use of the link does nothing.
    EXPECT_EQ(confirmLink(server, sink.messages()[0]), 400);
}

TEST(ServerConfigured, ShortSessionsExpireAndRefresh)
{
    if (qEnvironmentVariableIsEmpty("BRELVO_PG_DSN"))
        GTEST_SKIP() << "needs tests/support/with-postgres";
    // Access tokens are configured to last one second, so an expiry can be seen within the test.
    ServerProcess server(QJsonObject{{"access_token_seconds", 1}});
    ASSERT_TRUE(server.start());
    RawClient c(server);
    ASSERT_TRUE(c.connectNow());
    const QJsonObject s = c.call("auth.sign_in", {{"provider", "google"}, {"id_token", c.call("auth.emulated_token", {{"provider", "google"}, {"email", "e@example.com"}}).value("token")}});
    ASSERT_EQ(code(s), "");
    const QString uid = s.value("user").toObject().value("uid").toString();
    EXPECT_EQ(code(c.call("get", {{"path", "users/" + uid}})), "");
    // Waits 1.3 s, past the one-second lifetime. The same connection is then refused until a
    // refresh.
    testutil::spin(1300);
    EXPECT_EQ(code(c.call("get", {{"path", "users/" + uid}})), "unauthenticated");
    // The refresh runs on the same connection and restores its rights without a new sign-in.
    const QJsonObject r = c.call("auth.refresh", {{"refresh_token", s.value("refresh_token")}});
    ASSERT_EQ(code(r), "");
    EXPECT_EQ(code(c.call("get", {{"path", "users/" + uid}})), "");
}

TEST(ServerConfigured, LimitsRefuseClearlyAndLoseNothingEarlier)
{
    if (qEnvironmentVariableIsEmpty("BRELVO_PG_DSN"))
        GTEST_SKIP() << "needs tests/support/with-postgres";
    // 0.5 requests a second with a burst of 5. The numbered comments count requests against that
    // burst: the sign-in and the oversized write both count.
    ServerProcess server(QJsonObject{{"limits", QJsonObject{{"max_message_bytes", 8192}, {"requests_per_second", 0.5}, {"burst", 5}}}});
    ASSERT_TRUE(server.start());
    RawClient c(server);
    ASSERT_TRUE(c.connectNow());
    ASSERT_TRUE(c.signInAs("alice")); // 1
    // Too large: refused with its id, the connection stays.
    const QJsonObject big = c.call("set", {{"path", "users/alice"}, {"data", QJsonObject{{"bio", text(QString(9000, 'x'))}}}}); // 2
    EXPECT_EQ(code(big), "resource-exhausted");
    // The refusal message names the configured 8192-byte limit.
    EXPECT_TRUE(big.value("error").toObject().value("message").toString().contains("8192"));
    for (int i = 0; i < 3; ++i) // 3..5
        ASSERT_EQ(code(c.call("set", {{"path", "users/alice"}, {"data", QJsonObject{{"n", integer(i)}}}, {"merge", true}})), "");
    // This is the sixth request, and the burst of 5 is spent, so it is refused.
    const QJsonObject refused = c.call("set", {{"path", "users/alice"}, {"data", QJsonObject{{"n", integer(99)}}}, {"merge", true}});
    EXPECT_EQ(code(refused), "resource-exhausted");
    EXPECT_TRUE(refused.value("error").toObject().value("message").toString().contains("Too many requests"));
    // At 0.5 a second, one request's worth refills after 2 s. The extra 100 ms is a margin.
    testutil::spin(2100); // one request more may go after two seconds
    const QJsonObject got = c.call("get", {{"path", "users/alice"}});
    ASSERT_EQ(code(got), "");
    // n is 2 from the last accepted write (i = 2), so the refused 99 was never stored.
    EXPECT_EQ(got.value("data").toObject().value("n"), QJsonValue(integer(2))); // the refused write never ran
    EXPECT_TRUE(c.isConnected());
}

TEST_F(Server, BadFramesGetClearErrorsAndTheConnectionGoesOn)
{
    RawClient c(server);
    ASSERT_TRUE(c.connectNow());
    // Three bad frames in turn: text that is not JSON, an op without an id, and a get without a
    // path.
    c.sendRaw("this is not json");
    c.sendRaw(R"({"op":"get","path":"users/a"})");
    c.sendRaw(R"({"id":"7","op":"get"})");
    // Frame 0 is taken to be the hello. Frames 1 to 3 are the error replies, so at least four
    // frames must arrive.
    ASSERT_TRUE(testutil::waitUntil([&] { return c.allFrames().size() >= 4; }));
    for (int i = 1; i < 4; ++i) {
        const QJsonObject f = c.allFrames()[i];
        // Each of these errors carries a null id, so the reply is tied to no request, even for the
        // frame that had an id.
        EXPECT_TRUE(f.value("id").isNull());
        EXPECT_EQ(code(f), "invalid-argument");
    }
    // An unknown op, a query with a non-text collection and a commit with an unknown write kind
    // are each answered with invalid-argument. The connection stays open.
    EXPECT_EQ(code(c.call("no.such.op")), "invalid-argument");
    EXPECT_EQ(code(c.call("query", {{"query", QJsonObject{{"collection", 5}}}})), "invalid-argument");
    EXPECT_EQ(code(c.call("commit", {{"writes", QJsonArray{QJsonObject{{"kind", "upsert"}, {"path", "users/a"}}}}})), "invalid-argument");
    EXPECT_TRUE(c.isConnected());

    // Another protocol version's path, and unknown plain paths, are not found.
    QSslSocket raw;
    // A plain TLS socket that trusts only the test CA and names localhost as the host, so the raw
    // HTTP answer can be read directly.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(server.caFile()));
    raw.setSslConfiguration(tls);
    raw.connectToHostEncrypted("127.0.0.1", server.port(), "localhost");
    ASSERT_TRUE(raw.waitForEncrypted(5000)) << raw.errorString().toStdString();
    // A websocket upgrade request to /v2, a path this server does not serve, must get an HTTP 404.
    raw.write("GET /v2 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    QByteArray answer;
    testutil::waitUntil([&] { answer += raw.readAll(); return answer.contains("\r\n\r\n"); }, 5000);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 404")) << answer.constData();
}

} // namespace

namespace {

TEST(ServerConfigured, AClockOffsetShowsInServerTimeAndPlaceholders)
{
    if (qEnvironmentVariableIsEmpty("BRELVO_PG_DSN"))
        GTEST_SKIP() << "needs tests/support/with-postgres";
    // The server's clock is shifted by 31000 ms, so hello and placeholders should read about 31e6
    // µs ahead of local time.
    ServerProcess server(QJsonObject{{"clock_offset_ms", 31000}});
    ASSERT_TRUE(server.start());
    RawClient c(server);
    ASSERT_TRUE(c.connectNow());
    ASSERT_TRUE(c.signInAs("alice"));
    const qint64 now = CloudTimestamp::now().microsSinceEpoch();
    // The tolerance of 3e6 µs (3 s) allows for the round trip and for small clock differences.
    EXPECT_NEAR(double(qint64(c.hello().value("server_time").toDouble()) - now), 31e6, 3e6);
    ASSERT_EQ(code(c.call("set", {{"path", "users/alice"}, {"data", QJsonObject{{"last_ping", serverTime()}}}})), "");
    // A serverTime placeholder is filled with the shifted clock too, not just the time reported in
    // hello.
    const qint64 at = c.call("get", {{"path", "users/alice"}}).value("data").toObject().value("last_ping").toObject().value("timestamp").toString().toLongLong();
    EXPECT_NEAR(double(at - now), 31e6, 3e6);
}

} // namespace

namespace {

TEST_F(Server, WritesSentTogetherAreEachAllOrNothingAndSeenByTheNextRead)
{
    RawClient admin(server);
    ASSERT_TRUE(admin.connectNow());
    befriend(admin);
    RawClient bob(server), carol(server);
    ASSERT_TRUE(bob.connectNow() && carol.connectNow());
    ASSERT_TRUE(bob.signInAs("bob") && carol.signInAs("carol"));
    // Sent without waiting, from two connections: they may share one commit.
    QList<qint64> ok;
    // Ten pings are sent without waiting, b0 to b9. They may share one commit with carol's refused
    // write and bob's batch.
    for (int i = 0; i < 10; ++i)
        ok << bob.sendRequest("set", {{"path", QString("users/alice/incoming_pings/b%1").arg(i)}, {"data", pingData("bob")}});
    // carol is no friend of alice, so her ping is refused.
    const qint64 refused = carol.sendRequest("set", {{"path", "users/alice/incoming_pings/c0"}, {"data", pingData("carol")}});
    // The second write in this batch is in carol's name. The whole batch is refused, so b10 is not
    // stored either.
    const qint64 batch = bob.sendRequest("commit", {{"writes", QJsonArray{
        QJsonObject{{"kind", "set"}, {"path", "users/alice/incoming_pings/b10"}, {"data", pingData("bob")}},
        QJsonObject{{"kind", "set"}, {"path", "users/alice/incoming_pings/b11"}, {"data", pingData("carol")}}}}});
    const qint64 own = bob.sendRequest("set", {{"path", "users/bob"}, {"data", QJsonObject{{"status", text("busy")}}}, {"merge", true}});
    // Sent right after the write to users/bob, without waiting; the read must see the busy status.
    const qint64 read = bob.sendRequest("get", {{"path", "users/bob"}});
    // A read sees the writes sent before it.
    EXPECT_EQ(bob.waitReply(read).value("data").toObject().value("status"), QJsonValue(text("busy")));
    EXPECT_EQ(code(bob.waitReply(own)), "");
    for (qint64 id : ok)
        EXPECT_EQ(code(bob.waitReply(id)), "");
    EXPECT_EQ(code(carol.waitReply(refused)), "permission-denied");
    EXPECT_EQ(code(bob.waitReply(batch)), "permission-denied");
    RawClient alice(server);
    ASSERT_TRUE(alice.connectNow() && alice.signInAs("alice"));
    QStringList ids;
    for (const QJsonValue& d : alice.call("query", {{"query", pingsQuery("alice")}}).value("documents").toArray())
        ids << d.toObject().value("id").toString();
    // Exactly b0 to b9, in this order. b10 is absent, which shows the refused batch wrote nothing,
    // and c0 is absent, so carol's refused write left no trace.
    EXPECT_EQ(ids, (QStringList{"b0", "b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8", "b9"}));
}

} // namespace
