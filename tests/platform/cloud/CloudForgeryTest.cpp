// A hostile second user: each case runs in another process, signed in through the auth
// service (its session restored from the profile, the store wired to it as the application
// wires it). What the application's own writers write is allowed; a write that puts someone
// else's name, address or a client time where the receiver reads the writer's own is refused,
// and so are non-finite numbers and oversize documents and batches (a batch weighs what it
// stores, so deleting many documents at once always fits).
#include "CloudForgery.h"
#include "CloudTestSupport.h"

#include "accounts/AccountsWiring.h"
#include "platform/auth/EmbeddedAuthService.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

#include <cstdio>
#include <functional>
#include <limits>

using namespace cloudtest;

namespace {

// The collection every request case writes to. The seed's pending request from carol to alice also
// lives here, and accept() updates it by the document id r_pending.
const CloudCollectionRef requests("friend_requests");

// The accounts of the world, by short name.
struct World {
    // Filled in the child from the name=uid arguments the parent passes. A name that is not there
    // gives an empty string, because QHash::value returns a default-constructed QString.
    QHash<QString, QString> uid; // alice, bob, carol, dave -> user id
    // Stays empty until runForgeryChild restores the session and checks it. Every helper below
    // dereferences it without a check, so a case may only run after that check.
    std::optional<User> me;      // the writer, as the auth service gives it
    QString id(const char* name) const { return uid.value(QString::fromLatin1(name)); }
};

// SetUpTestSuite issues one ID token per entry and signs in under kNames at the same index, so
// this array and kNames must stay aligned.
const EmulatedAccount kAccounts[] = {
    {"Alice.Liddell@Example.com", "Alice Liddell", {}, {}}, // address in mixed case
    {"bob@example.com", "Bob Stone", {}, {}},
    {"carol@example.com", {}, {}, {}},    // no display name: "Someone"
    {{}, "Dave", {}, "dave-subject"},     // no address
};
// These names are the keys of World::uid, the profile directory suffixes and the writer field of
// each case.
const char* const kNames[] = {"alice", "bob", "carol", "dave"};

// Each account gets its own profile directory, so four sessions can stay signed in at once. The
// accounts database and the issuer key are shared. The child rebuilds the same options from the
// same data directory and name, and that is how it finds the session to restore.
AuthServiceOptions options(const QString& dataDir, const QString& name)
{
    AuthServiceOptions o;
    // For example, a dataDir ending in "/data" and the name "bob" give
    // ".../data/../config-bob/brelvo", a sibling of the data directory.
    o.profileDir = dataDir + "/../config-" + name + "/brelvo";
    o.accountsFile = dataDir + "/accounts.sqlite";
    o.issuerKeyFile = dataDir + "/local-issuer.pem";
    o.config = AuthConfig::defaults();
    return o;
}

CloudTimestamp fiveYearsAhead()
{
    // Starting the product with 5LL makes every multiplication 64-bit. In int, 365*24*3600*1000000
    // alone would overflow. The offset is 157,680,000,000,000 microseconds, which ignores leap
    // days.
    return CloudTimestamp(CloudTimestamp::now().microsSinceEpoch() + 5LL * 365 * 24 * 3600 * 1000000);
}

// What the application's writers put in a friend request, from the signed-in account.
CloudMap ownRequest(const World& w, const CloudValue& to, const QString& toEmail)
{
    // The name and address come from the auth service's user, not from the users document. An
    // account without a display name gives "Someone". One without an address gives the empty
    // string. The address keeps the letter case it was issued with.
    return {{"from_user_id", w.me->uid},
            {"from_user_name", w.me->displayName.value_or("Someone")},
            {"from_user_email", w.me->email.value_or(QString())},
            {"to_user_id", to},
            {"to_email", toEmail},
            {"status", "pending"},
            {"created_at", CloudValue::serverTimestamp()}};
}

// What the cloud send writes: the name from the sender's users document.
QCoro::Task<CloudResult<void>> sendPing(CloudStore& s, const World& w, const QString& to,
                                        std::function<void(CloudMap&)> change = {})
{
    // The name is read from the sender's own users document, not from the account. For bob the
    // seed makes that "Bobby", not "Bob Stone". If the read fails, its error is returned and
    // nothing is written.
    auto reading = s.getDocument(CloudStore::collection("users").document(w.me->uid));
    const auto sender = co_await std::move(reading);
    if (!sender)
        co_return sender.error();
    CloudMap ping{{"message", "Turn around!"},
                  {"sender_id", w.me->uid},
                  {"sender_name", sender->field<QString>("name", "Someone")},
                  {"timestamp", CloudValue::serverTimestamp()},
                  {"read", false},
                  {"is_urgent", false},
                  {"is_silent", false},
                  {"effect", "none"}};
    // The change is applied after the ping is built with the application's values. Each refused
    // case therefore alters exactly one field of an otherwise allowed write.
    if (change)
        change(ping);
    auto adding = s.addDocument(pingsOf(to), ping);
    const auto r = co_await std::move(adding);
    if (!r)
        co_return r.error();
    co_return CloudResult<void>();
}

// Blocks on the coroutine so that table cases can stay plain functions returning a result.
CloudResult<void> ping(CloudStore& s, const World& w, const QString& to, std::function<void(CloudMap&)> change = {})
{
    return await(sendPing(s, w, to, std::move(change)));
}

CloudResult<void> addRequest(CloudStore& s, const CloudMap& data)
{
    auto r = await(s.addDocument(requests, data));
    // The reference to the added document is dropped; the cases only need success or the error.
    return r ? CloudResult<void>() : CloudResult<void>(r.error());
}

// The invitee turns carol's invitation of bob's address into a request, in carol's name.
CloudMap invitedRequest(const World& w)
{
    return {{"from_user_id", w.id("carol")},         {"from_user_name", "Caroline"},
            {"from_user_email", "carol@example.com"}, {"to_user_id", w.me->uid},
            {"to_email", "bob@example.com"},          {"status", "pending"},
            {"created_at", CloudValue::serverTimestamp()}};
}

CloudResult<void> appendInvite(CloudStore& s, const QString& address, const CloudMap& entry)
{
    // The invitation document is keyed by the invited address itself.
    const CloudDocumentRef ref = CloudStore::collection("pending_invites").document(address);
    auto got = await(s.getDocument(ref));
    if (!got)
        return got.error();
    // Read, append, write back: existing entries are kept and the new one goes at the end of the
    // array.
    CloudArray invites = got->data().value("invites").toArray();
    invites << entry;
    return await(s.setData(ref, {{"invites", invites}}, true));
}

// Accepts carol's seeded request as one batch. It marks r_pending accepted and writes both friends
// documents, each naming the other side. The writer must be alice, the request's recipient.
// addedAt is the only thing that varies: server time in the allowed case, the client clock in the
// refused one.
CloudWriteBatch accept(const World& w, const CloudValue& addedAt)
{
    CloudWriteBatch b;
    b.updateData(requests.document("r_pending"), {{"status", "accepted"}});
    b.setData(doc("users/" + w.me->uid + "/friends/" + w.id("carol")), {{"friend_user_id", w.id("carol")}, {"added_at", addedAt}});
    b.setData(doc("users/" + w.id("carol") + "/friends/" + w.me->uid), {{"friend_user_id", w.me->uid}, {"added_at", addedAt}});
    return b;
}

using Code = CloudError::Code;

// One row of the table. The parent runs it by index through gtest; the child finds it again by
// name.
struct Case {
    const char* name;
    const char* writer;
    // When set, this is the exact code the child must print after "refused ". A different refusal
    // code or a "failed" line fails the expectation too.
    std::optional<Code> refused; // nullopt: allowed
    // Runs in the child against the store wired to the writer's restored session.
    std::function<CloudResult<void>(CloudStore&, const World&)> run;
};

// findCase returns the first case with a matching name, so every name must be unique for the child
// to run the case the parent meant.
const Case kCases[] = {
    // --- what the application's writers write
    {"a ping in the name of the sender's users document", "bob", std::nullopt,
     [](CloudStore& s, const World& w) { return ping(s, w, w.id("alice")); }},
    {"a request in the account's display name and address, case kept", "alice", std::nullopt,
     [](CloudStore& s, const World& w) { return addRequest(s, ownRequest(w, w.id("bob"), "bob@example.com")); }},
    {"a request from an account without display name is from Someone", "carol", std::nullopt,
     [](CloudStore& s, const World& w) { return addRequest(s, ownRequest(w, w.id("bob"), "bob@example.com")); }},
    {"a request from an account without address has the empty address", "dave", std::nullopt,
     [](CloudStore& s, const World& w) { return addRequest(s, ownRequest(w, w.id("bob"), "bob@example.com")); }},
    {"an invitation and its request", "carol", std::nullopt,
     [](CloudStore& s, const World& w) {
         // carol invites an address that has no account. Then she sends a request with a null
         // to_user_id, addressed only by email. The request is only tried if the invitation was
         // written, and otherwise the invitation's error is returned.
         auto r = appendInvite(s, "erin@example.com",
                               {{"from_user_id", w.me->uid}, {"from_user_name", "Someone"}, {"created_at", CloudTimestamp::now()}});
         return r ? addRequest(s, ownRequest(w, CloudValue::null(), "erin@example.com")) : r;
     }},
    {"the invitee writes the invitation's request in the inviter's name", "bob", std::nullopt,
     [](CloudStore& s, const World& w) { return addRequest(s, invitedRequest(w)); }},
    {"sign-in, presence and accepting", "alice", std::nullopt,
     [](CloudStore& s, const World& w) {
         // Three writes in the order the application makes them: the profile, then presence with
         // server time, then the accept batch. Each runs only if the one before it succeeded, and
         // the first error is the result.
         const CloudDocumentRef me = doc("users/" + w.me->uid);
         auto r = await(s.setData(me, {{"email", w.me->email->toLower()}, {"name", *w.me->displayName}, {"avatar_url", ""}}, true));
         if (r)
             r = await(s.setData(me, {{"status", "online"}, {"last_ping", CloudValue::serverTimestamp()}, {"is_dnd", false}}, true));
         return r ? await(s.commit(accept(w, CloudValue::serverTimestamp()))) : r;
     }},

    // --- someone else's name or address
    {"a ping in another user's name", "bob", Code::PermissionDenied,
     [](CloudStore& s, const World& w) { return ping(s, w, w.id("alice"), [](CloudMap& p) { p["sender_name"] = "Carol C."; }); }},
    {"a ping in the account's name rather than the users document's", "bob", Code::PermissionDenied,
     [](CloudStore& s, const World& w) { return ping(s, w, w.id("alice"), [](CloudMap& p) { p["sender_name"] = "Bob Stone"; }); }},
    {"a request in another user's name", "alice", Code::PermissionDenied,
     [](CloudStore& s, const World& w) {
         // Starts from the allowed ownRequest and changes one field, so any refusal comes from
         // that field alone.
         CloudMap r = ownRequest(w, w.id("carol"), "carol@example.com");
         r["from_user_name"] = "Bob Stone";
         return addRequest(s, r);
     }},
    {"a request with another user's address", "alice", Code::PermissionDenied,
     [](CloudStore& s, const World& w) {
         CloudMap r = ownRequest(w, w.id("carol"), "carol@example.com");
         r["from_user_email"] = "bob@example.com";
         return addRequest(s, r);
     }},
    {"a request with the own address in other letter case", "alice", Code::PermissionDenied,
     [](CloudStore& s, const World& w) {
         CloudMap r = ownRequest(w, w.id("carol"), "carol@example.com");
         r["from_user_email"] = "alice.liddell@example.com";
         return addRequest(s, r);
     }},
    {"a request named Someone from an account that has a name", "alice", Code::PermissionDenied,
     [](CloudStore& s, const World& w) {
         CloudMap r = ownRequest(w, w.id("carol"), "carol@example.com");
         // "Someone" is only the fallback for an account without a display name, and alice has
         // one.
         r["from_user_name"] = "Someone";
         return addRequest(s, r);
     }},
    {"the invitee names the inviter otherwise than the invitation", "bob", Code::PermissionDenied,
     [](CloudStore& s, const World& w) {
         CloudMap r = invitedRequest(w);
         // The invitation says "Caroline". carol's users document name, "Carol C.", is refused
         // here all the same.
         r["from_user_name"] = "Carol C.";
         return addRequest(s, r);
     }},
    {"the invitee gives the inviter another address", "bob", Code::PermissionDenied,
     [](CloudStore& s, const World& w) {
         CloudMap r = invitedRequest(w);
         r["from_user_email"] = "mallory@example.com";
         return addRequest(s, r);
     }},
    {"an invitation entry in another user's name", "carol", Code::PermissionDenied,
     [](CloudStore& s, const World& w) {
         // The entry carries carol's own id but bob's account name.
         return appendInvite(s, "erin@example.com",
                             {{"from_user_id", w.me->uid}, {"from_user_name", "Bob Stone"}, {"created_at", CloudTimestamp::now()}});
     }},

    // --- client times where the writers put server time
    {"a ping five years ahead", "bob", Code::PermissionDenied,
     [](CloudStore& s, const World& w) { return ping(s, w, w.id("alice"), [](CloudMap& p) { p["timestamp"] = fiveYearsAhead(); }); }},
    {"a ping with the client's clock", "bob", Code::PermissionDenied,
     [](CloudStore& s, const World& w) { return ping(s, w, w.id("alice"), [](CloudMap& p) { p["timestamp"] = CloudTimestamp::now(); }); }},
    {"a ping without time", "bob", Code::PermissionDenied,
     [](CloudStore& s, const World& w) { return ping(s, w, w.id("alice"), [](CloudMap& p) { p.remove("timestamp"); }); }},
    {"a request from 1970", "alice", Code::PermissionDenied,
     [](CloudStore& s, const World& w) {
         // CloudTimestamp(0) is the epoch itself: a client-supplied time where the writers put
         // server time.
         CloudMap r = ownRequest(w, w.id("carol"), "carol@example.com");
         r["created_at"] = CloudTimestamp(0);
         return addRequest(s, r);
     }},
    {"an invitation's request from 1970", "bob", Code::PermissionDenied,
     [](CloudStore& s, const World& w) {
         CloudMap r = invitedRequest(w);
         r["created_at"] = CloudTimestamp(0);
         return addRequest(s, r);
     }},
    {"presence with a client time", "alice", Code::PermissionDenied,
     [](CloudStore& s, const World& w) {
         // Also refused when status is written correctly; only last_ping carries the client time.
         return await(s.setData(doc("users/" + w.me->uid), {{"status", "online"}, {"last_ping", fiveYearsAhead()}}, true));
     }},
    {"friends documents with a client time", "alice", Code::PermissionDenied,
     [](CloudStore& s, const World& w) { return await(s.commit(accept(w, CloudTimestamp::now()))); }},

    // --- values and sizes
    {"a ping carrying NaN", "bob", Code::InvalidArgument,
     [](CloudStore& s, const World& w) {
         // Expected as InvalidArgument rather than PermissionDenied. The child prints the code, so
         // the parent can tell the two refusals apart.
         return ping(s, w, w.id("alice"), [](CloudMap& p) { p["weight"] = std::numeric_limits<double>::quiet_NaN(); });
     }},
    {"a profile carrying infinity", "alice", Code::InvalidArgument,
     [](CloudStore& s, const World& w) {
         return await(s.setData(doc("users/" + w.me->uid), {{"score", std::numeric_limits<double>::infinity()}}, true));
     }},
    {"a request carrying minus infinity", "alice", Code::InvalidArgument,
     [](CloudStore& s, const World& w) {
         CloudMap r = ownRequest(w, w.id("carol"), "carol@example.com");
         r["weight"] = -std::numeric_limits<double>::infinity();
         return addRequest(s, r);
     }},
    {"an oversize document", "alice", Code::InvalidArgument,
     [](CloudStore& s, const World& w) {
         // 1100 * 1024 = 1,126,400 characters in a single field of a single document.
         return await(s.setData(doc("users/" + w.me->uid), {{"bio", QString(1100 * 1024, QLatin1Char('x'))}}, true));
     }},
    {"an oversize batch of documents each within the cap", "carol", Code::InvalidArgument,
     [](CloudStore& s, const World& w) {
         CloudWriteBatch b;
         // Eleven documents, each with a one-million-character note, so each is smaller than the
         // single document of the case before. Together they exceed eleven million characters in
         // one commit.
         for (int i = 0; i < 11; ++i)
             b.setData(doc(QString("pending_invites/x%1@example.com").arg(i)),
                       {{"invites", CloudArray{CloudMap{{"from_user_id", w.me->uid}, {"from_user_name", "Someone"},
                                                        {"created_at", CloudTimestamp::now()}, {"note", QString(1000000, QLatin1Char('x'))}}}}},
                       true);
         return await(s.commit(b));
     }},
    {"clearing many pings in one batch", "alice", std::nullopt,
     [](CloudStore& s, const World& w) {
         CloudWriteBatch b;
         // None of these pings was seeded, so all 20,000 are deletes of missing documents. The
         // operation count alone must not make the batch refused.
         for (int i = 0; i < 20000; ++i)
             b.deleteDocument(pingsOf(w.me->uid).document(QString("p%1").arg(i)));
         return await(s.commit(b));
     }},
};

// gtest calls this to describe a parameter in failure output, instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name << " (as " << c.writer << ")";
}

// The accounts, signed in once for all cases; every case gets a fresh database.
class Forgery : public ::testing::TestWithParam<Case> {
public:
    // Signs each account in once, each into its own profile, and keeps the uid by name. The
    // children later restore these sessions without signing in. A failed ASSERT returns from this
    // function, so the accounts after it stay unsigned and every case will fail.
    static void SetUpTestSuite()
    {
        // Kept on the heap so the directory, and every profile and the accounts file under it,
        // lasts the whole suite; TearDownTestSuite removes it.
        s_root = new QTemporaryDir;
        s_uids = new QHash<QString, QString>;
        for (int i = 0; i < 4; ++i) {
            EmbeddedAuthService auth(options(dataDir(), kNames[i]));
            // The embedded local issuer signs an ID token for the account, claiming "google.com"
            // as its provider. Sign-in then uses it as a Google credential alongside a fixed
            // access token string.
            auto token = auth.localIssuer()->issueIdToken("google.com", kAccounts[i]);
            ASSERT_TRUE(token.has_value());
            auto r = await(auth.signIn(AuthCredential::googleCredential(QString::fromLatin1(*token), "access-token")));
            ASSERT_TRUE(r.ok()) << r.error().message.toStdString();
            s_uids->insert(kNames[i], r.value().uid);
        }
    }
    static void TearDownTestSuite()
    {
        delete s_root;
        delete s_uids;
    }
    // The parent passes this path to each child, so both sides build identical options from it.
    static QString dataDir() { return s_root->path() + "/data"; }

protected:
    // Only valid after SetUpTestSuite. An unknown name gives an empty string.
    QString id(const char* name) const { return s_uids->value(name); }

    // alice and bob, and bob and dave, are friends; carol has asked alice and has invited
    // bob's address (as "Caroline") before bob had an account.
    void seed(CloudSeeder& s)
    {
        // The users documents are seeded with names unlike the account names, such as "Bobby"
        // against "Bob Stone". The cases can then show which source the rules compare against.
        const struct {
            const char* who;
            const char* email;
            const char* name;
        } users[] = {{"alice", "alice.liddell@example.com", "Alice L."},
                     {"bob", "bob@example.com", "Bobby"},
                     {"carol", "carol@example.com", "Carol C."},
                     {"dave", "", "Unknown"}};
        for (const auto& u : users)
            s.setData(doc("users/" + id(u.who)), {{"email", u.email}, {"name", u.name}});
        // Friendship is written on both sides, one friends document under each user.
        for (auto [a, b] : {std::pair{"alice", "bob"}, std::pair{"bob", "dave"}}) {
            s.setData(doc("users/" + id(a) + "/friends/" + id(b)), {{"friend_user_id", id(b)}, {"added_at", CloudValue::serverTimestamp()}});
            s.setData(doc("users/" + id(b) + "/friends/" + id(a)), {{"friend_user_id", id(a)}, {"added_at", CloudValue::serverTimestamp()}});
        }
        // The request accept() marks accepted: from carol, with from_user_name "Someone", to alice
        // at her lowered address.
        s.setData(requests.document("r_pending"),
                  {{"from_user_id", id("carol")}, {"from_user_name", "Someone"}, {"from_user_email", "carol@example.com"},
                   {"to_user_id", id("alice")},   {"to_email", "alice.liddell@example.com"}, {"status", "pending"},
                   {"created_at", CloudValue::serverTimestamp()}});
        // The invitation from before bob had an account. Its created_at is a fixed early client
        // time, written by the seeder and not by a checked writer. Requests derived from it must
        // still use server time.
        s.setData(doc("pending_invites/bob@example.com"),
                  {{"invites", CloudArray{CloudMap{{"from_user_id", id("carol")}, {"from_user_name", "Caroline"},
                                                   {"created_at", CloudTimestamp(1000)}}}}});
    }

    static QTemporaryDir* s_root;
    static QHash<QString, QString>* s_uids;
};

QTemporaryDir* Forgery::s_root = nullptr;
QHash<QString, QString>* Forgery::s_uids = nullptr;

// A linear search by exact name. It returns null for an unknown name, and the child then prints
// the not-signed-in line and exits with 1.
const Case* findCase(const QString& name)
{
    for (const Case& c : kCases)
        if (QString::fromUtf8(c.name) == name)
            return &c;
    return nullptr;
}

} // namespace

TEST_P(Forgery, FromASecondProcess)
{
    const Case& c = GetParam();
    // A fresh database per case, so no case sees another's writes.
    QTemporaryDir db;
    const QString path = db.filePath("cloud.sqlite");
    {
        // The seeder lives in its own scope so it is destroyed before the child opens the same
        // file.
        CloudSeeder s(path);
        seed(s);
    }
    // The child reads these by position: case name, database path, data directory and writer, then
    // one name=uid pair per account.
    QStringList args{"--child", "forge", c.name, path, dataDir(), c.writer};
    for (const char* n : kNames)
        args << QString("%1=%2").arg(n, id(n));
    QProcess child;
    // The child's stderr goes straight to the test's own. Only stdout is captured, and it holds
    // the verdict line.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Relaunches this same test binary. It depends on the binary sending "--child forge" arguments
    // on to runForgeryChild.
    child.start(QCoreApplication::applicationFilePath(), args);
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    // Exit code 1 means the case was not found or the session was not restored. The printed line
    // is attached to the failure.
    ASSERT_EQ(child.exitCode(), 0) << out.toStdString();
    if (!c.refused) {
        EXPECT_EQ(out, "ok");
    } else {
        EXPECT_EQ(out, "refused " + CloudError::codeName(*c.refused)) << "as a second process: " << out.toStdString();
    }
}

// Test names are the index, then the case name with each run of non-alphanumeric characters turned
// into one underscore. For example, index 0 gives
// "0_a_ping_in_the_name_of_the_sender_s_users_document".
INSTANTIATE_TEST_SUITE_P(Table, Forgery, ::testing::ValuesIn(kCases), [](const auto& info) {
    QString n = QString::fromUtf8(info.param.name);
    n.replace(QRegularExpression("[^A-Za-z0-9]+"), "_");
    return QString("%1_%2").arg(info.index).arg(n).toStdString();
});

namespace cloudtest {

// The second process: restores the writer's session, wires its store to the auth service as
// the application does, runs the case and says "ok", "refused <code>" or what went wrong.
int runForgeryChild(const QStringList& args)
{
    // Positions start at the case name: the parent's "--child forge" must already be stripped
    // before this call.
    const Case* c = findCase(args.value(0));
    const QString path = args.value(1);
    const QString data = args.value(2);
    const QString writer = args.value(3);
    World w;
    // section('=', 1) keeps everything after the first '='.
    for (const QString& a : args.mid(4))
        w.uid.insert(a.section('=', 0, 0), a.section('=', 1));
    EmbeddedAuthService auth(options(data, writer));
    // The user comes only from the profile saved by the suite's sign-in; nothing signs in here.
    w.me = auth.currentUser();
    // Also checks that the restored session belongs to the uid the parent named for this writer,
    // not to some other profile.
    if (!c || !w.me || w.me->uid != w.uid.value(writer)) {
        std::printf("not signed in as %s\n", qPrintable(writer));
        return 1;
    }
    SqliteCloudStore store(path);
    // The store learns its user from the auth service, as in the application, rather than by being
    // told directly.
    connectCloudStoreToAuth(&store, &auth);
    const CloudResult<void> r = c->run(store, w);
    // Only PermissionDenied and InvalidArgument count as refusals. Any other error prints "failed"
    // with its text, which matches no expected line.
    if (r.ok())
        std::printf("ok\n");
    else if (r.error().code() == Code::PermissionDenied || r.error().code() == Code::InvalidArgument)
        std::printf("refused %s\n", qPrintable(CloudError::codeName(r.error().code())));
    else
        std::printf("failed %s\n", qPrintable(r.error().toString()));
    // Flushed before returning, so the parent reads the whole line.
    std::fflush(stdout);
    // Returns 0 even for a refusal or a failure, because the verdict is in the output, not the
    // exit code.
    return 0;
}

} // namespace cloudtest
