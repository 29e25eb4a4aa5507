// The access rules, case by case: every writer and reader of the shared documents is allowed,
// and the operations that would let one user act for another are refused.
#include "CloudTestSupport.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <functional>

using namespace cloudtest;

namespace {

// Shared by the seeding code, the request cases and the helpers below.
const CloudCollectionRef requests("friend_requests");

// Reduces any result to its success or its error, so that every case's lambda returns
// CloudResult<void> whether it reads or writes, and can chain steps with r ? next : r.
template<class T>
CloudResult<void> status(const CloudResult<T>& r)
{
    if (r.ok())
        return {};
    return r.error();
}

// Passing CloudValue::null() as to gives an invitation request: one addressed only to toEmail, not
// yet bound to a user. Status defaults to pending.
CloudMap request(const QString& from, const CloudValue& to, const QString& toEmail, const QString& st = "pending")
{
    return {{"from_user_id", from}, {"from_user_name", from}, {"from_user_email", from + "@example.com"},
            {"to_user_id", to},     {"to_email", toEmail},    {"status", st},
            {"created_at", CloudValue::serverTimestamp()}};
}

// alice and bob are friends; carol has asked alice to be friends and has also invited
// alice's address before alice had an account. bob has confirmed his contact address, and
// dave (no account) invited it; alice declared a contact address nobody proved, which dave
// invited too.
void seedWorld(CloudFixture& fx)
{
    CloudTrusted& s = fx.seeder();
    for (const char* u : {"alice", "bob", "carol"})
        s.setData(doc(QString("users/") + u), {{"email", QString(u) + "@example.com"}, {"name", QString(u)}});
    // This merge gives bob a contact address that is also proven. The "proven contact address"
    // cases depend on it.
    s.setData(doc("users/bob"), {{"contact_email", "bob@home.example"}, {"verified_contact_email", "bob@home.example"}}, true);
    fx.befriend("alice", "bob");
    s.setData(doc("users/alice/incoming_pings/p1"), pingData("bob"));
    s.setData(doc("users/alice/incoming_pings/p2"), pingData("bob"));
    // r_pending is carol's request to alice; r_bob is addressed to bob, so alice cannot accept it.
    s.setData(requests.document("r_pending"), request("carol", "alice", "alice@example.com"));
    s.setData(requests.document("r_bob"), request("carol", "bob", "bob@example.com"));
    // Unbound invitation requests: r_invite names alice's login address, which alice may bind to
    // herself; r_other_invite names dave's address, which she may not.
    s.setData(requests.document("r_invite"), request("carol", CloudValue::null(), "alice@example.com"));
    s.setData(requests.document("r_other_invite"), request("carol", CloudValue::null(), "dave@example.com"));
    // The inviter's name here is "Carol", which the case creating a request from this invitation
    // has to match.
    s.setData(doc("pending_invites/alice@example.com"),
              {{"invites", CloudArray{CloudMap{{"from_user_id", "carol"}, {"from_user_name", "Carol"}, {"created_at", CloudTimestamp::now()}}}}});
    s.setData(doc("pending_invites/dave@example.com"),
              {{"invites", CloudArray{CloudMap{{"from_user_id", "carol"}, {"from_user_name", "Carol"}, {"created_at", CloudTimestamp::now()}}}}});
    // alice's contact address is declared but never proven, which the "only declared" refusals
    // rely on.
    s.setData(doc("users/alice"), {{"contact_email", "alice@declared.example"}}, true);
    // dave gets a users document so that bob can read the inviter while binding dave's
    // invitations.
    s.setData(doc("users/dave"), {{"email", "dave@example.com"}, {"name", "dave"}});
    // For both contact addresses, dave gets an unbound request and a pending invitation. Only
    // bob's address is proven, so only bob may bind its invitations.
    for (const char* address : {"bob@home.example", "alice@declared.example"}) {
        s.setData(requests.document(QString("r_to_") + address), request("dave", CloudValue::null(), address));
        s.setData(doc(QString("pending_invites/") + address),
                  {{"invites", CloudArray{CloudMap{{"from_user_id", "dave"}, {"from_user_name", "Dave"}, {"created_at", CloudTimestamp::now()}}}}});
    }
}

// A ping in the name the sender's users document holds (seedWorld names everyone by id).
CloudMap pingFrom(const QString& sender, bool read = false)
{
    return pingData(sender, read, "Ping!", sender);
}

// The request update must stay first: the rejecting-update case copies every write from index 1 on
// as the friends writes.
CloudWriteBatch acceptBatch(const QString& requestId, const QString& me, const QString& sender)
{
    CloudWriteBatch b;
    b.updateData(requests.document(requestId), {{"status", "accepted"}});
    b.setData(doc("users/" + me + "/friends/" + sender), {{"friend_user_id", sender}, {"added_at", CloudValue::serverTimestamp()}});
    b.setData(doc("users/" + sender + "/friends/" + me), {{"friend_user_id", me}, {"added_at", CloudValue::serverTimestamp()}});
    return b;
}

// Uses a fixed timestamp of 1000 for every entry; an empty list gives an empty invites array.
CloudMap inviteArray(std::initializer_list<QString> from)
{
    CloudArray a;
    for (const QString& f : from)
        a << CloudMap{{"from_user_id", f}, {"from_user_name", f}, {"created_at", CloudTimestamp(1000)}};
    return {{"invites", a}};
}

// uid is the account signed in for the case, allowed the expected outcome, and run the operation,
// reporting only success or the first error.
struct Case {
    const char* name;
    const char* uid;
    bool allowed;
    std::function<CloudResult<void>(CloudStore&)> run;
};

// Each case runs against a freshly seeded world on each backend, so no case sees another case's
// writes.
const Case kCases[] = {
    // --- users/{uid}
    {"sign-in writes own profile with own address", "alice", true,
     [](CloudStore& s) { return await(s.setData(doc("users/alice"), {{"email", "alice@example.com"}, {"name", "Alice"}, {"avatar_url", ""}}, true)); }},
    {"sign-in of an account without address writes the empty text", "alice", true,
     [](CloudStore& s) { return await(s.setData(doc("users/alice"), {{"email", ""}}, true)); }},
    {"profile set-up and presence", "alice", true,
     [](CloudStore& s) {
         // These are merges; the second write runs only if the first succeeded, and the first
         // error is returned.
         auto r = await(s.setData(doc("users/alice"), {{"name", "A"}, {"profile_completed", true}, {"contact_email", "a@work.example"}}, true));
         if (!r)
             return r;
         return await(s.setData(doc("users/alice"), {{"status", "online"}, {"last_ping", CloudValue::serverTimestamp()}, {"is_dnd", false}}, true));
     }},
    {"a first sign-in creates the users document", "dave", true,
     [](CloudStore& s) { return await(s.setData(doc("users/dave"), {{"email", "dave@example.com"}, {"name", "Unknown"}}, true)); }},
    {"REFUSED: another user's users document", "bob", false,
     [](CloudStore& s) { return await(s.setData(doc("users/alice"), {{"name", "Mallory"}}, true)); }},
    {"REFUSED: an email that is not the writer's own", "alice", false,
     [](CloudStore& s) { return await(s.setData(doc("users/alice"), {{"email", "bob@example.com"}}, true)); }},
    {"REFUSED: own address in other letter case is not lowercased", "alice", false,
     [](CloudStore& s) { return await(s.setData(doc("users/alice"), {{"email", "Alice@example.com"}}, true)); }},
    {"REFUSED: a users document is never deleted", "alice", false,
     [](CloudStore& s) { return await(s.deleteDocument(doc("users/alice"))); }},
    {"REFUSED: a contact address proven by the writer's own say", "alice", false,
     [](CloudStore& s) {
         // alice cannot make an address proven just by writing it herself, even alongside a
         // matching contact_email.
         return await(s.setData(doc("users/alice"), {{"contact_email", "bob@example.com"}, {"verified_contact_email", "bob@example.com"}}, true));
     }},
    {"REFUSED: a proven contact address that is not the contact address", "alice", false,
     [](CloudStore& s) { return await(s.setData(doc("users/alice"), {{"verified_contact_email", "alice@example.com"}}, true)); }},
    {"REFUSED: a new contact address beside the proven one", "bob", false,
     [](CloudStore& s) { return await(s.setData(doc("users/bob"), {{"contact_email", "mallory@example.com"}}, true)); }},
    {"a new contact address clears the proven one", "bob", true,
     [](CloudStore& s) {
         // Changing the contact address is allowed only together with clearing the proof, as the
         // case before this one shows.
         return await(s.setData(doc("users/bob"), {{"contact_email", "bob@new.example"}, {"verified_contact_email", ""}}, true));
     }},
    {"the proven contact address kept through other writes", "bob", true,
     [](CloudStore& s) {
         // Rewriting the same proven address, and then writing other fields, keeps the proof and
         // is allowed.
         auto r = await(s.setData(doc("users/bob"), {{"contact_email", "bob@home.example"}, {"name", "B"}}, true));
         return r ? await(s.setData(doc("users/bob"), {{"status", "online"}, {"last_ping", CloudValue::serverTimestamp()}}, true)) : r;
     }},
    {"a friend reads a users document and finds one by address", "bob", true,
     [](CloudStore& s) {
         auto r = status(await(s.getDocument(doc("users/alice"))));
         return r ? status(await(s.getDocuments(CloudCollectionRef("users").whereEqualTo("email", "alice@example.com")))) : r;
     }},

    // --- friends
    {"accepting a request writes both friends documents", "alice", true,
     [](CloudStore& s) { return await(s.commit(acceptBatch("r_pending", "alice", "carol"))); }},
    {"REFUSED: friends document created outside an accepting batch", "alice", false,
     [](CloudStore& s) {
         // The same friends document that acceptBatch writes, refused here because no accepting
         // request update comes with it.
         return await(s.commit(CloudWriteBatch().setData(doc("users/alice/friends/carol"),
                                                         {{"friend_user_id", "carol"}, {"added_at", CloudValue::serverTimestamp()}})));
     }},
    {"REFUSED: friends documents with a rejecting update", "alice", false,
     [](CloudStore& s) {
         // The refusal comes from the status value alone: the friends writes are copied from an
         // accepting batch, but the request becomes rejected.
         CloudWriteBatch b = acceptBatch("r_pending", "alice", "carol");
         CloudWriteBatch r;
         r.updateData(requests.document("r_pending"), {{"status", "rejected"}});
         for (int i = 1; i < b.writes().size(); ++i)
             r.setData(b.writes()[i].ref, b.writes()[i].data);
         return await(s.commit(r));
     }},
    {"REFUSED: accepting a request addressed to someone else", "alice", false,
     [](CloudStore& s) { return await(s.commit(acceptBatch("r_bob", "alice", "carol"))); }},
    {"REFUSED: an accepting batch befriending a third user", "alice", false,
     [](CloudStore& s) {
         // The request update is valid, but the friendship written is between bob and carol.
         CloudWriteBatch b;
         b.updateData(requests.document("r_pending"), {{"status", "accepted"}});
         b.setData(doc("users/bob/friends/carol"), {{"friend_user_id", "carol"}, {"added_at", CloudValue::serverTimestamp()}});
         return await(s.commit(b));
     }},
    {"either friend removes the friendship", "bob", true,
     [](CloudStore& s) {
         // bob may delete both sides of the friendship in one batch, including the document under
         // alice.
         return await(s.commit(CloudWriteBatch().deleteDocument(doc("users/alice/friends/bob")).deleteDocument(doc("users/bob/friends/alice"))));
     }},
    {"REFUSED: a third user removes a friendship", "carol", false,
     [](CloudStore& s) { return await(s.deleteDocument(doc("users/alice/friends/bob"))); }},
    {"own friends are listed and queried", "alice", true,
     [](CloudStore& s) {
         auto r = status(await(s.getDocuments(CloudCollectionRef("users").document("alice").collection("friends"))));
         return r ? status(await(s.getDocuments(CloudCollectionRef("users").document("alice").collection("friends").whereEqualTo("friend_user_id", "bob")))) : r;
     }},
    {"REFUSED: another user's friends list", "carol", false,
     [](CloudStore& s) { return status(await(s.getDocuments(CloudCollectionRef("users").document("alice").collection("friends")))); }},

    // --- incoming pings
    {"a friend sends a ping", "bob", true,
     [](CloudStore& s) { return status(await(s.addDocument(pingsOf("alice"), pingFrom("bob")))); }},
    {"REFUSED: a ping written by a non-friend", "carol", false,
     [](CloudStore& s) { return status(await(s.addDocument(pingsOf("alice"), pingFrom("carol")))); }},
    {"REFUSED: a ping whose sender_id is another user", "bob", false,
     [](CloudStore& s) { return status(await(s.addDocument(pingsOf("alice"), pingFrom("carol")))); }},
    {"REFUSED: a ping sent as already read", "bob", false,
     [](CloudStore& s) { return status(await(s.addDocument(pingsOf("alice"), pingFrom("bob", true)))); }},
    {"the receiver marks a ping read", "alice", true,
     [](CloudStore& s) { return await(s.updateData(doc("users/alice/incoming_pings/p1"), {{"read", true}})); }},
    {"REFUSED: the sender marks it read", "bob", false,
     [](CloudStore& s) { return await(s.updateData(doc("users/alice/incoming_pings/p1"), {{"read", true}})); }},
    {"REFUSED: the receiver changes the message", "alice", false,
     [](CloudStore& s) { return await(s.updateData(doc("users/alice/incoming_pings/p1"), {{"message", "forged"}})); }},
    {"the receiver deletes one ping and clears the rest in a batch", "alice", true,
     [](CloudStore& s) {
         auto r = await(s.deleteDocument(doc("users/alice/incoming_pings/p1")));
         return r ? await(s.commit(CloudWriteBatch().deleteDocument(doc("users/alice/incoming_pings/p2")))) : r;
     }},
    {"REFUSED: the sender deletes a ping", "bob", false,
     [](CloudStore& s) { return await(s.deleteDocument(doc("users/alice/incoming_pings/p1"))); }},
    {"the receiver listens to unread pings and today's pings", "alice", true,
     [](CloudStore& s) {
         // The two query shapes the receiver uses: unread pings, and pings from a timestamp on,
         // newest first.
         auto r = status(await(s.getDocuments(pingsOf("alice").whereEqualTo("read", false))));
         return r ? status(await(s.getDocuments(pingsOf("alice").whereGreaterThanOrEqualTo("timestamp", CloudTimestamp(0)).orderByDescending("timestamp")))) : r;
     }},
    {"REFUSED: reading another user's pings", "bob", false,
     [](CloudStore& s) { return status(await(s.getDocument(doc("users/alice/incoming_pings/p1")))); }},

    // --- friend requests
    {"sending a request in one's own name", "alice", true,
     [](CloudStore& s) { return status(await(s.addDocument(requests, request("alice", "bob", "bob@example.com")))); }},
    {"sending an invitation request to an address", "alice", true,
     [](CloudStore& s) { return status(await(s.addDocument(requests, request("alice", CloudValue::null(), "dave@example.com")))); }},
    {"REFUSED: a request in another user's name", "bob", false,
     [](CloudStore& s) { return status(await(s.addDocument(requests, request("carol", "alice", "alice@example.com")))); }},
    {"REFUSED: a request created as accepted", "alice", false,
     [](CloudStore& s) { return status(await(s.addDocument(requests, request("alice", "bob", "bob@example.com", "accepted")))); }},
    {"the receiver rejects", "alice", true,
     [](CloudStore& s) { return await(s.updateData(requests.document("r_pending"), {{"status", "rejected"}})); }},
    {"REFUSED: a request status changed by its sender", "carol", false,
     [](CloudStore& s) { return await(s.updateData(requests.document("r_pending"), {{"status", "accepted"}})); }},
    {"REFUSED: a request is never deleted", "alice", false,
     [](CloudStore& s) { return await(s.deleteDocument(requests.document("r_pending"))); }},
    {"the holder of the address binds an invitation request", "alice", true,
     [](CloudStore& s) { return await(s.updateData(requests.document("r_invite"), {{"to_user_id", "alice"}})); }},
    {"REFUSED: binding a request to another address", "alice", false,
     [](CloudStore& s) { return await(s.updateData(requests.document("r_other_invite"), {{"to_user_id", "alice"}})); }},
    {"REFUSED: binding an invitation request to someone else", "alice", false,
     [](CloudStore& s) { return await(s.updateData(requests.document("r_invite"), {{"to_user_id", "bob"}})); }},
    {"the invited person creates the request an invitation stands for", "alice", true,
     [](CloudStore& s) {
         CloudMap r = request("carol", "alice", "alice@example.com");
         r.insert("from_user_name", "Carol"); // as the invitation has it
         return status(await(s.addDocument(requests, r)));
     }},
    {"REFUSED: such a request without an invitation from that inviter", "alice", false,
     [](CloudStore& s) { return status(await(s.addDocument(requests, request("bob", "alice", "alice@example.com")))); }},
    {"parties query and listen to requests", "alice", true,
     [](CloudStore& s) {
         // The three request query shapes a party uses, each ending in a pending filter; the first
         // refusal stops the chain.
         auto r = status(await(s.getDocuments(requests.whereEqualTo("to_user_id", "alice").whereEqualTo("status", "pending"))));
         if (!r)
             return r;
         r = status(await(s.getDocuments(requests.whereEqualTo("from_user_id", "alice").whereEqualTo("to_user_id", "bob").whereEqualTo("status", "pending"))));
         if (!r)
             return r;
         return status(await(s.getDocuments(requests.whereEqualTo("from_user_id", "carol").whereEqualTo("to_email", "alice@example.com").whereEqualTo("status", "pending"))));
     }},
    {"REFUSED: a request read by someone it does not concern", "bob", false,
     [](CloudStore& s) { return status(await(s.getDocument(requests.document("r_pending")))); }},
    {"REFUSED: a query that would show others' requests", "bob", false,
     [](CloudStore& s) { return status(await(s.getDocuments(requests.whereEqualTo("from_user_id", "carol")))); }},
    {"REFUSED before looking: a request query that matches nothing does not tell so", "bob", false,
     [](CloudStore& s) { return status(await(s.getDocuments(requests.whereEqualTo("from_user_id", "nobody")))); }},

    // --- invitations to a contact address: bound by its owner once proven theirs
    {"the owner of a proven contact address binds the invitations to it", "bob", true,
     [](CloudStore& s) {
         // Binding runs in this order: list dave's pending requests to the proven address, read
         // dave's users document, bind the request, then delete the invitation.
         auto r = status(await(s.getDocuments(requests.whereEqualTo("from_user_id", "dave")
                                                  .whereEqualTo("to_email", "bob@home.example")
                                                  .whereEqualTo("status", "pending"))));
         if (r)
             r = status(await(s.getDocument(doc("users/dave")))); // the inviter, for the request's e-mail
         if (r)
             r = await(s.updateData(requests.document("r_to_bob@home.example"), {{"to_user_id", "bob"}}));
         return r ? await(s.deleteDocument(doc("pending_invites/bob@home.example"))) : r;
     }},
    {"REFUSED: binding invitations to a contact address only declared", "alice", false,
     [](CloudStore& s) { return await(s.updateData(requests.document("r_to_alice@declared.example"), {{"to_user_id", "alice"}})); }},
    {"REFUSED: deleting the invitation to a contact address only declared", "alice", false,
     [](CloudStore& s) { return await(s.deleteDocument(doc("pending_invites/alice@declared.example"))); }},
    {"REFUSED: listing the requests to a contact address only declared", "alice", false,
     [](CloudStore& s) {
         return status(await(s.getDocuments(requests.whereEqualTo("from_user_id", "dave")
                                                .whereEqualTo("to_email", "alice@declared.example")
                                                .whereEqualTo("status", "pending"))));
     }},
    {"REFUSED: another user's proven contact address", "alice", false,
     [](CloudStore& s) { return await(s.updateData(requests.document("r_to_bob@home.example"), {{"to_user_id", "alice"}})); }},

    // --- pending invitations
    {"an inviter reads and appends to an invitation", "bob", true,
     [](CloudStore& s) {
         auto r = status(await(s.getDocument(doc("pending_invites/dave@example.com"))));
         if (!r)
             return r;
         CloudMap next = inviteArray({});
         // Appending to the array read back keeps carol's entry. The next refused case shows that
         // dropping it is not allowed.
         CloudArray a = await(s.getDocument(doc("pending_invites/dave@example.com")))->data().value("invites").toArray();
         a << CloudMap{{"from_user_id", "bob"}, {"from_user_name", "bob"}, {"created_at", CloudTimestamp::now()}};
         return await(s.setData(doc("pending_invites/dave@example.com"), {{"invites", a}}, true));
     }},
    {"the first invitation to an address", "bob", true,
     [](CloudStore& s) { return await(s.setData(doc("pending_invites/erin@example.com"), inviteArray({"bob"}), true)); }},
    {"REFUSED: an invitation dropping another inviter's entry", "bob", false,
     [](CloudStore& s) { return await(s.setData(doc("pending_invites/dave@example.com"), inviteArray({"bob"}), true)); }},
    {"REFUSED: an invitation in another inviter's name", "bob", false,
     [](CloudStore& s) { return await(s.setData(doc("pending_invites/erin@example.com"), inviteArray({"carol"}), true)); }},
    {"the invited person deletes the invitation", "alice", true,
     [](CloudStore& s) { return await(s.deleteDocument(doc("pending_invites/alice@example.com"))); }},
    {"REFUSED: anyone else deletes it", "bob", false,
     [](CloudStore& s) { return await(s.deleteDocument(doc("pending_invites/alice@example.com"))); }},

    // --- everything else
    {"REFUSED: a collection the system does not have", "alice", false,
     [](CloudStore& s) { return await(s.setData(doc("admin/config"), {{"open", true}}, true)); }},
    {"REFUSED: another subcollection under users", "alice", false,
     [](CloudStore& s) { return await(s.setData(doc("users/alice/secrets/x"), {{"a", 1}}, true)); }},
};

// gtest uses this to print a Case parameter, showing its name and acting user instead of raw
// bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name << " (as " << c.uid << ")";
}

class Rules : public ::testing::TestWithParam<std::tuple<Case, Backend>> {};
class RulesEffect : public ::testing::TestWithParam<Backend> {};

} // namespace

TEST_P(Rules, AllowOrRefuse)
{
    const Case& c = std::get<0>(GetParam());
    CloudFixture fx(std::get<1>(GetParam()));
    // Skips the case when its backend has no server to reach.
    if (!fx.available())
        GTEST_SKIP() << "no cloud server here";
    seedWorld(fx);
    auto store = fx.store(c.uid);
    const CloudResult<void> r = c.run(*store);
    if (c.allowed) {
        EXPECT_TRUE(r.ok()) << r.error().toString().toStdString();
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), CloudError::Code::PermissionDenied) << r.error().toString().toStdString();
        // The exact message is checked as well as the code.
        EXPECT_EQ(r.error().message(), "Missing or insufficient permissions.");
    }
}

// Every case runs on both backends. The name joins the index, the case name with each run of
// non-alphanumerics turned into "_", and the backend name; for example, "REFUSED: a request is
// never deleted" becomes "REFUSED_a_request_is_never_deleted". The index prefix keeps the names
// unique.
INSTANTIATE_TEST_SUITE_P(Table, Rules, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(Backend::Embedded, Backend::Remote)),
                         [](const auto& info) {
                             QString n = QString::fromUtf8(std::get<0>(info.param).name);
                             n.replace(QRegularExpression("[^A-Za-z0-9]+"), "_");
                             return QString("%1_%2_%3").arg(info.index).arg(n).arg(backendName(std::get<1>(info.param))).toStdString();
                         });

// A batch with one refused write must apply none of its writes.
TEST_P(RulesEffect, ARefusedBatchLeavesEverythingAsItWas)
{
    CloudFixture fx(GetParam());
    if (!fx.available())
        GTEST_SKIP() << "no cloud server here";
    seedWorld(fx);
    auto store = fx.store("alice");
    CloudWriteBatch b = acceptBatch("r_pending", "alice", "carol");
    b.setData(doc("users/bob"), {{"name", "Mallory"}}, true); // not alice's to write
    ASSERT_FALSE(await(store->commit(b)).ok());
    // These checks read through the seeder, showing that the accepting part of the batch left
    // nothing behind.
    EXPECT_EQ(fx.seeder().getDocument(requests.document("r_pending"))->field<QString>("status", ""), "pending");
    EXPECT_FALSE(fx.seeder().getDocument(doc("users/alice/friends/carol"))->exists());
    EXPECT_EQ(fx.seeder().getDocument(doc("users/bob"))->field<QString>("name", ""), "bob");
}

INSTANTIATE_TEST_SUITE_P(Backends, RulesEffect, ::testing::Values(Backend::Embedded, Backend::Remote), backendParamName);

// The embedded store takes the user from its caller (the remote one refuses another user).
TEST(EmbeddedRulesEffect, ListenerIsCheckedAgainstTheUserSetLater)
{
    CloudFixture fx;
    seedWorld(fx);
    auto store = fx.store("alice");
    Deliveries got;
    auto reg = store->addSnapshotListener(pingsOf("alice").whereEqualTo("read", false), got.callback());
    ASSERT_TRUE(testutil::waitUntil([&] { return got.all.size() == 1; }));
    ASSERT_TRUE(got.all[0].ok());
    // The count is 2: the two unread pings, p1 and p2, that seedWorld wrote.
    EXPECT_EQ(got.last().count(), 2);
    // After the switch, the listener is checked as bob, who may not read alice's pings, so the
    // next delivery is an error.
    store->setSignedInUser(user("bob")); // another account signs in on this store
    ASSERT_TRUE(testutil::waitUntil([&] { return got.all.size() == 2; }));
    ASSERT_FALSE(got.all[1].ok());
    EXPECT_EQ(got.all[1].error().code(), CloudError::Code::PermissionDenied);
    // The permission error also ends the registration.
    EXPECT_FALSE(reg.isActive());
}
