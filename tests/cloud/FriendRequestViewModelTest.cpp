/*
 * Tests FriendRequestViewModel against the embedded cloud through SocialFixture. Covered are input
 * checks, the order of recipient lookups, duplicate and reverse requests, and invitations to
 * addresses without an account together with the mail draft they open. Further tests cover
 * listening, accepting in one batch, rejecting, makeFriendRequest's parsing defaults, the store's
 * refusal of forged writes, and processPendingInvites binding invitations after sign-in. Ann's
 * view model runs over a probe store that counts, logs and, per operation and path, fails calls,
 * so a test can prove what was or was not touched. Each annVm or bobVm call builds a fresh view
 * model, so its messages start empty.
 */
#include "cloud/FriendRequestViewModel.h"
#include "cloud/SocialFixture.h"

namespace {

class FriendRequestViewModelTest : public SocialFixture {
protected:
    // Every view model shares the fixture's mail fake and settings file; only the store and the
    // auth service differ.
    std::unique_ptr<FriendRequestViewModel> makeVm(CloudStore* db, AuthService* a)
    {
        return std::make_unique<FriendRequestViewModel>(FriendRequestViewModel::Environment{db, a, &mail, settingsFile});
    }
    // annVm goes through the probe so its calls can be counted and failed; bobVm uses Bob's own
    // store directly.
    std::unique_ptr<FriendRequestViewModel> annVm() { return makeVm(probe.get(), auth.get()); }
    std::unique_ptr<FriendRequestViewModel> bobVm() { return makeVm(bobStore.get(), bobAuth.get()); }

    // Awaits the send, so messages and loading state are final when the test reads them.
    static void send(FriendRequestViewModel& vm, const QString& typed) { await(vm.sendFriendRequest(typed)); }
    static QString text(const std::optional<QString>& t) { return t.value_or("<none>"); }
};

// Refusals before any store call: the typed text, the own login address, no user.
TEST_F(FriendRequestViewModelTest, TypedAddressTable)
{
    struct Case {
        const char* typed;
        const char* error;
    };
    const QString invalid = "Please enter a valid email address";
    const QString self = "You cannot add yourself as a friend";
    // Every case is refused before any store call: malformed forms, inner whitespace, slashes, a
    // newline and a non-ASCII letter. The own address is refused even padded and upper-cased, so
    // trimming and lowercasing happen before the self check.
    const QList<Case> cases = {
        {"", "Please enter a valid email address"},
        {"bob", "Please enter a valid email address"},
        {"bob@example", "Please enter a valid email address"},         // no dot in the domain
        {"bob@example.c", "Please enter a valid email address"},       // one-letter top level
        {"bob@example.c0m", "Please enter a valid email address"},
        {"bob smith@example.com", "Please enter a valid email address"},
        {"bob@exa/mple.com", "Please enter a valid email address"},
        {"bob@example.com/x", "Please enter a valid email address"},
        {"bob@example.com\nx", "Please enter a valid email address"},
        {"bøb@example.com", "Please enter a valid email address"},
        {"ann.lee@example.com", "You cannot add yourself as a friend"},
        {"  ANN.LEE@EXAMPLE.COM\n", "You cannot add yourself as a friend"},
    };
    for (const Case& c : cases) {
        // A fresh view model per case, so an earlier error cannot hide a missing one.
        auto vm = annVm();
        send(*vm, QString::fromUtf8(c.typed));
        EXPECT_EQ(text(vm->errorMessage()), c.error) << c.typed;
        EXPECT_FALSE(vm->successMessage()) << c.typed;
        EXPECT_FALSE(vm->isLoading()) << c.typed;
    }
    // Longer than any deliverable address, though the pattern alone would take it.
    auto vm = annVm();
    // 250 letters plus the 12-character domain make 262 characters; the refusal shows a length
    // limit below that.
    send(*vm, QString(250, 'a') + "@example.com");
    EXPECT_EQ(text(vm->errorMessage()), invalid);

    // Signed out, the send stops at "Not logged in"; calls is still zero after every case above,
    // so none of them reached the store either.
    auto nobody = makeVm(probe.get(), signedOut.get());
    send(*nobody, "bob@example.com");
    EXPECT_EQ(text(nobody->errorMessage()), "Not logged in");
    EXPECT_EQ(probe->calls, 0) << probe->log.join(", ").toStdString();
    EXPECT_TRUE(requestsFrom(annUser.uid).isEmpty());

    // Surrounding spaces, tab and CRLF are trimmed and everything is lowercased, while the plus
    // tag stays in the address.
    EXPECT_EQ(FriendRequestViewModel::normalizedAddress(" \tBob.Stone+x@Mail.Example.ORG \r\n"),
              std::optional<QString>("bob.stone+x@mail.example.org"));
}

// The login address is looked up first, a confirmed contact address only when that finds
// nothing; the request carries the sender's details as the auth service gives them.
TEST_F(FriendRequestViewModelTest, SendsToTheLoginAddressFirstThenTheConfirmedContactAddress)
{
    // carol's login address equals dave's confirmed contact address, so the first send shows that
    // the login lookup wins.
    seedUser("carol", {{"email", "shared@example.com"}, {"name", "Carol"}});
    seedUser("dave", {{"email", "dave@example.com"}, {"contact_email", "shared@example.com"},
                      {"verified_contact_email", "shared@example.com"}});
    // erin can be found only through her confirmed contact address, which exercises the second
    // lookup.
    seedUser("erin", {{"email", "erin@example.com"}, {"contact_email", "erin.work@example.com"},
                      {"verified_contact_email", "erin.work@example.com"}});
    // A contact address nobody confirmed finds nobody: it becomes an invitation.
    seedUser("mallory", {{"email", "mallory@example.com"}, {"contact_email", "victim@example.com"}});

    auto vm = annVm();
    send(*vm, "  Shared@Example.COM \n");
    EXPECT_EQ(text(vm->successMessage()), "Friend request sent!");
    EXPECT_FALSE(vm->errorMessage());
    EXPECT_FALSE(vm->isLoading());
    // Only the first log entry is pinned, which shows that the users query came first and found
    // carol.
    EXPECT_EQ(probe->log.mid(0, 1), QStringList{"query users"}); // found by the first lookup

    send(*vm, "erin.work@example.com");
    EXPECT_EQ(text(vm->successMessage()), "Friend request sent!");

    send(*vm, "victim@example.com");
    // The unconfirmed contact address gives the invitation outcome, not the request banner.
    EXPECT_NE(text(vm->successMessage()), "Friend request sent!");
    auto sent = requestsFrom(annUser.uid);
    ASSERT_EQ(sent.size(), 3);
    // The invitation's request is picked out by to_email and removed, leaving the two requests
    // that were bound to users.
    for (qsizetype i = 0; i < sent.size(); ++i) {
        if (sent[i].field<QString>("to_email", "") == "victim@example.com") {
            EXPECT_TRUE(sent[i].data().value("to_user_id").isNull()) << "an invitation, to nobody yet";
            sent.removeAt(i);
            break;
        }
    }
    ASSERT_EQ(sent.size(), 2);
    QStringList targets;
    for (const auto& r : sent)
        targets << r.field<QString>("to_user_id", "?");
    targets.sort();
    EXPECT_EQ(targets, (QStringList{"carol", "erin"}));
    for (const auto& r : sent) {
        const CloudMap& d = r.data();
        // Seven fields: sender id, name and email, recipient id and email, status and created_at.
        EXPECT_EQ(d.size(), 7);
        EXPECT_EQ(d.value("from_user_name"), CloudValue("Ann Lee"));
        EXPECT_EQ(d.value("from_user_email"), CloudValue("Ann.Lee@Example.COM")); // case kept
        EXPECT_EQ(d.value("status"), CloudValue("pending"));
        EXPECT_TRUE(d.value("created_at").isTimestamp());
        const QString to = d.value("to_user_id").toText();
        EXPECT_EQ(d.value("to_email"), CloudValue(to == "carol" ? "shared@example.com" : "erin.work@example.com"));
    }
}

TEST_F(FriendRequestViewModelTest, AlreadyFriendsAlreadySentAndTheOppositeDirection)
{
    seedUser("carol", {{"email", "carol@example.com"}});
    // Already being friends is refused before anything is written.
    befriend(annUser.uid, "carol");
    auto vm = annVm();
    send(*vm, "carol@example.com");
    EXPECT_EQ(text(vm->errorMessage()), "You are already friends with this person");
    EXPECT_FALSE(vm->isLoading());
    EXPECT_FALSE(vm->successMessage());

    // Bob asked Ann first; Ann's request to Bob is a second one, the other way round.
    auto bobs = bobVm();
    send(*bobs, "ann.lee@example.com");
    EXPECT_EQ(text(bobs->successMessage()), "Friend request sent!");
    send(*vm, "bob@example.com");
    EXPECT_EQ(text(vm->successMessage()), "Friend request sent!");
    EXPECT_FALSE(vm->errorMessage()); // cleared when the checks passed

    // A second pending request in the same direction is refused, and only one is stored.
    send(*vm, "bob@example.com");
    EXPECT_EQ(text(vm->errorMessage()), "Friend request already sent");
    EXPECT_FALSE(vm->successMessage());
    ASSERT_EQ(requestsFrom(annUser.uid).size(), 1);

    // Once rejected, a new request may go.
    ASSERT_TRUE(seeder->updateData(requestsFrom(annUser.uid).first().reference(), {{"status", "rejected"}}).ok());
    send(*vm, "bob@example.com");
    EXPECT_EQ(text(vm->successMessage()), "Friend request sent!");
    EXPECT_EQ(requestsFrom(annUser.uid).size(), 2);
}

// The contact-address lookup can find the user's own account: refused, nothing written.
TEST_F(FriendRequestViewModelTest, RefusesTheOwnAccountFoundByItsContactAddress)
{
    // annUser's own document gets a confirmed contact address; the mixed-case text below matches
    // it only after normalization.
    seedUser(annUser.uid, {{"contact_email", "ann.work@example.com"}, {"verified_contact_email", "ann.work@example.com"}});
    auto vm = annVm();
    send(*vm, "Ann.Work@example.com");
    EXPECT_EQ(text(vm->errorMessage()), "You cannot add yourself as a friend");
    EXPECT_FALSE(vm->isLoading());
    EXPECT_TRUE(requestsFrom(annUser.uid).isEmpty());
    // Refused after the lookup, yet neither a request nor a friend entry was written.
    EXPECT_TRUE(all(friendsOf(annUser.uid)).isEmpty());
}

TEST_F(FriendRequestViewModelTest, LookupFailureIsReported)
{
    // Only queries fail, so the lookup's error text reaches the message after the "Failed to send
    // request: " prefix.
    probe->fail = [](const QString& op, const QString&) {
        return op == "query" ? std::optional(ProbeStore::injected()) : std::nullopt;
    };
    auto vm = annVm();
    send(*vm, "bob@example.com");
    EXPECT_EQ(text(vm->errorMessage()), "Failed to send request: Injected failure");
    EXPECT_FALSE(vm->isLoading());
}

// No account owns the address: the invitation, a request to nobody yet, and the mail draft.
TEST_F(FriendRequestViewModelTest, InvitesAnAddressWithoutAnAccount)
{
    {
        // The inner scope destroys QSettings, which writes the download page to the file before
        // the view model is built and reads it.
        QSettings s(settingsFile, QSettings::IniFormat);
        s.setValue(FriendRequestViewModel::kDownloadPageKey, "https://get.example.net/download");
    }
    auto vm = annVm();
    send(*vm, " New.Person@Example.com ");
    EXPECT_EQ(text(vm->successMessage()), "Mail app opened to send invite!");
    EXPECT_FALSE(vm->errorMessage());
    EXPECT_FALSE(vm->isLoading());

    // The invitation document is keyed by the trimmed, lowercased address.
    const auto invite = doc(invites().document("new.person@example.com"));
    ASSERT_TRUE(invite);
    const auto maps = cloudMapList(*invite, "invites");
    ASSERT_TRUE(maps);
    ASSERT_EQ(maps->size(), 1);
    EXPECT_EQ(maps->at(0).value("from_user_id"), CloudValue(annUser.uid));
    EXPECT_EQ(maps->at(0).value("from_user_name"), CloudValue("Ann Lee"));
    EXPECT_TRUE(maps->at(0).value("created_at").isTimestamp());

    const auto sent = requestsFrom(annUser.uid);
    ASSERT_EQ(sent.size(), 1);
    // to_user_id is present with a null value, not missing.
    EXPECT_TRUE(sent[0].data().contains("to_user_id"));
    EXPECT_TRUE(sent[0].data().value("to_user_id").isNull());
    EXPECT_EQ(sent[0].data().value("to_email"), CloudValue("new.person@example.com"));
    EXPECT_EQ(sent[0].data().value("from_user_email"), CloudValue("Ann.Lee@Example.COM"));

    // The mail fake records every URL it was asked to open; exactly one draft was opened.
    ASSERT_EQ(mail.opened.size(), 1);
    const QUrl url = mail.opened[0];
    EXPECT_EQ(url.scheme(), "mailto");
    EXPECT_EQ(url.path(), "new.person@example.com");
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded), "Ann Lee wants to connect with you on Brelvo!");
    EXPECT_EQ(query.queryItemValue("body", QUrl::FullyDecoded),
              "Hey!\n\nAnn Lee wants to add you as a friend on Brelvo.\n\n"
              "Download the app to connect: https://get.example.net/download\n\nSee you there!");
    // An ordinary name gives the bytes a query-safe encoding always gave.
    EXPECT_TRUE(url.toEncoded().startsWith(
        "mailto:new.person@example.com?subject=Ann%20Lee%20wants%20to%20connect%20with%20you%20on%20Brelvo!&body=Hey!%0A%0A"));

    // A second invitation appends its map and adds its own request.
    auto bobs = bobVm();
    // A second inviter appends a second map to the same invitation and leaves the first map
    // unchanged.
    send(*bobs, "new.person@example.com");
    EXPECT_EQ(text(bobs->successMessage()), "Mail app opened to send invite!");
    const auto again = cloudMapList(*doc(invites().document("new.person@example.com")), "invites");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 2);
    EXPECT_EQ(again->at(0), maps->at(0));
    EXPECT_EQ(again->at(1).value("from_user_name"), CloudValue("Bob Stone"));
    EXPECT_EQ(requestsFrom(bobUser.uid).size(), 1);
}

TEST_F(FriendRequestViewModelTest, MailDraftKeepsNamesWithQuerySignsWhole)
{
    // The name and the download link contain &, = and +: exactly two query items prove nothing
    // split off, and the + in the address is encoded as %2B so it is not read as a space.
    const QUrl url = FriendRequestViewModel::inviteMailUrl("a+b@example.com", "Tom & Jerry = 1+1", "https://x.example/download?a=b&c=d");
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItems().size(), 2);
    EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded), "Tom & Jerry = 1+1 wants to connect with you on Brelvo!");
    EXPECT_TRUE(query.queryItemValue("body", QUrl::FullyDecoded).contains("connect: https://x.example/download?a=b&c=d\n"));
    EXPECT_EQ(url.path(QUrl::FullyDecoded), "a+b@example.com");
    EXPECT_TRUE(url.toEncoded().startsWith("mailto:a%2Bb@example.com?subject=Tom%20%26%20Jerry%20%3D%201%2B1%20wants"));
}

TEST_F(FriendRequestViewModelTest, InvitationWithoutNameOrMailApp)
{
    // A third account with its own store and an empty display name, so the fallback name "Someone"
    // is used.
    auto nameless = makeAuth("three");
    auto nStore = std::make_unique<SqliteCloudStore>(cloudPath());
    auto wired = connectCloudStoreToAuth(nStore.get(), nameless.get());
    const User u = signInGoogle({"quiet@example.com", "", "", {}}, nameless.get());
    // The mail fake now refuses to open the draft.
    mail.accepts = false;
    LogCapture log;
    auto vm = makeVm(nStore.get(), nameless.get());
    send(*vm, "someone@example.org");
    // No false success: the user is told, and offered the invitation's text to pass on.
    EXPECT_FALSE(vm->successMessage());
    EXPECT_EQ(text(vm->errorMessage()),
              "No mail app could be opened. The invite is saved: copy it and send it to someone@example.org another way.");
    // The copyable text is the subject, a blank line, and then the body.
    EXPECT_EQ(text(vm->invitationText()),
              "Someone wants to connect with you on Brelvo!\n\nHey!\n\nSomeone wants to add you as a friend on Brelvo.\n\n"
              "Download the app to connect: " + FriendRequestViewModel::defaultDownloadPage() + "\n\nSee you there!");
    EXPECT_FALSE(vm->isLoading());
    EXPECT_TRUE(log.contains("FriendRequestViewModel: No mail application could be opened for the invitation"));
    // The draft was still tried once before the refusal was reported.
    ASSERT_EQ(mail.opened.size(), 1);
    EXPECT_EQ(QUrlQuery(mail.opened[0]).queryItemValue("subject", QUrl::FullyDecoded),
              "Someone wants to connect with you on Brelvo!");
    EXPECT_TRUE(QUrlQuery(mail.opened[0]).queryItemValue("body", QUrl::FullyDecoded)
                    .contains("connect: " + FriendRequestViewModel::defaultDownloadPage() + "\n"));
    // The request and the invitation stay written even though mail failed.
    const auto sent = requestsFrom(u.uid);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].data().value("from_user_name"), CloudValue("Someone"));
    EXPECT_TRUE(doc(invites().document("someone@example.org")));

    // The next attempt that gets through the checks drops the text; a mail app that takes
    // the invitation gives the success banner.
    mail.accepts = true;
    // A send that passes the checks clears the saved invitation text.
    send(*vm, "another@example.org");
    EXPECT_EQ(text(vm->successMessage()), "Mail app opened to send invite!");
    EXPECT_FALSE(vm->errorMessage());
    EXPECT_FALSE(vm->invitationText());
}

// The invitation stays when adding its request fails.
TEST_F(FriendRequestViewModelTest, InvitationStaysWhenItsRequestFails)
{
    // Only adds fail: the invitation written before the request stays, and the mail draft is never
    // opened, so mail comes last.
    probe->fail = [](const QString& op, const QString&) {
        return op == "add" ? std::optional(ProbeStore::injected()) : std::nullopt;
    };
    auto vm = annVm();
    send(*vm, "late@example.com");
    EXPECT_EQ(text(vm->errorMessage()), "Failed to send invite: Injected failure");
    EXPECT_FALSE(vm->successMessage());
    EXPECT_FALSE(vm->isLoading());
    EXPECT_TRUE(doc(invites().document("late@example.com")));
    EXPECT_TRUE(mail.opened.isEmpty());
}

// The listener shows Bob's request; accepting makes both friends in one batch.
TEST_F(FriendRequestViewModelTest, ListensAndAccepts)
{
    auto vm = annVm();
    // startListening sets loading until the first snapshot arrives.
    vm->startListening();
    EXPECT_TRUE(vm->isLoading());
    ASSERT_TRUE(testutil::waitUntil([&] { return !vm->isLoading(); }));
    EXPECT_TRUE(vm->incomingRequests().isEmpty());

    auto bobs = bobVm();
    send(*bobs, "ann.lee@example.com");
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->incomingRequests().size() == 1; }));
    const FriendRequest r = vm->incomingRequests().first();
    EXPECT_EQ(r.fromUserId, bobUser.uid);
    EXPECT_EQ(r.fromUserName, "Bob Stone");
    EXPECT_EQ(r.fromUserEmail, "bob@example.com");
    EXPECT_EQ(r.toUserId, std::optional<QString>(annUser.uid));
    EXPECT_EQ(r.toEmail, "ann.lee@example.com");
    EXPECT_EQ(r.status, FriendRequest::RequestStatus::pending);

    // Commits are cleared so the count below covers only the accept.
    probe->commits.clear();
    await(vm->acceptRequest(r));
    EXPECT_EQ(text(vm->successMessage()), "Friend request accepted!");
    EXPECT_FALSE(vm->isLoading());
    ASSERT_EQ(probe->commits.size(), 1);
    // Three writes: the status update and one friend entry per side.
    EXPECT_EQ(probe->commits[0].writes().size(), 3);
    EXPECT_EQ(doc(requests().document(*r.id))->value("status"), CloudValue("accepted"));
    const auto mine = doc(friendsOf(annUser.uid).document(bobUser.uid));
    const auto theirs = doc(friendsOf(bobUser.uid).document(annUser.uid));
    ASSERT_TRUE(mine && theirs);
    EXPECT_EQ(mine->value("friend_user_id"), CloudValue(bobUser.uid));
    EXPECT_EQ(theirs->value("friend_user_id"), CloudValue(annUser.uid));
    EXPECT_TRUE(mine->value("added_at").isTimestamp());
    // A friend entry has exactly two fields, friend_user_id and added_at.
    EXPECT_EQ(mine->size(), 2);
    // The accepted request leaves the list, since the listener shows only pending ones.
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->incomingRequests().isEmpty(); }));
}

// A failing batch writes nothing: no friends, the request stays pending and listed.
TEST_F(FriendRequestViewModelTest, AcceptIsOneBatch)
{
    auto vm = annVm();
    vm->startListening();
    auto bobs = bobVm();
    send(*bobs, "ann.lee@example.com");
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->incomingRequests().size() == 1; }));
    FriendRequest r = vm->incomingRequests().first();
    r.fromUserId = "mallory"; // the batch's friend writes no longer match the request

    await(vm->acceptRequest(r));
    EXPECT_TRUE(text(vm->errorMessage()).startsWith("Failed to accept request: ")) << text(vm->errorMessage()).toStdString();
    EXPECT_FALSE(vm->successMessage());
    EXPECT_FALSE(vm->isLoading());
    // Still pending, and no friend entry on either side, so no part of the refused batch was
    // applied.
    EXPECT_EQ(doc(requests().document(*r.id))->value("status"), CloudValue("pending"));
    EXPECT_TRUE(all(friendsOf(annUser.uid)).isEmpty());
    EXPECT_TRUE(all(friendsOf("mallory")).isEmpty());
    testutil::spin(100);
    EXPECT_EQ(vm->incomingRequests().size(), 1);

    // A request without an id, and a view model with no signed-in user, both give "Invalid
    // request".
    FriendRequest noId;
    await(vm->acceptRequest(noId));
    EXPECT_EQ(text(vm->errorMessage()), "Invalid request");
    auto nobody = makeVm(probe.get(), signedOut.get());
    await(nobody->acceptRequest(vm->incomingRequests().first()));
    EXPECT_EQ(text(nobody->errorMessage()), "Invalid request");
}

TEST_F(FriendRequestViewModelTest, RejectsWithoutSuccessText)
{
    auto vm = annVm();
    vm->startListening();
    auto bobs = bobVm();
    send(*bobs, "ann.lee@example.com");
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->incomingRequests().size() == 1; }));
    const FriendRequest r = vm->incomingRequests().first();
    await(vm->rejectRequest(r));
    EXPECT_FALSE(vm->errorMessage());
    EXPECT_FALSE(vm->successMessage());
    EXPECT_FALSE(vm->isLoading());
    EXPECT_EQ(doc(requests().document(*r.id))->value("status"), CloudValue("rejected"));
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->incomingRequests().isEmpty(); }));
    EXPECT_TRUE(all(friendsOf(annUser.uid)).isEmpty());

    // Only updates fail now, so the second reject reports the store's error.
    probe->fail = [](const QString& op, const QString&) {
        return op == "update" ? std::optional(ProbeStore::injected()) : std::nullopt;
    };
    await(vm->rejectRequest(r));
    EXPECT_EQ(text(vm->errorMessage()), "Failed to reject request: Injected failure");
    EXPECT_FALSE(vm->isLoading());

    auto nobody = makeVm(probe.get(), signedOut.get());
    await(nobody->rejectRequest(FriendRequest{}));
    EXPECT_EQ(text(nobody->errorMessage()), "Invalid request");
}

TEST_F(FriendRequestViewModelTest, ListenerDefaultsErrorsAndRestart)
{
    // This request has only to_user_id and status, so every other field falls back to its default.
    ASSERT_TRUE(seeder->addDocument(requests(), {{"to_user_id", annUser.uid}, {"status", "pending"}}).ok());
    auto vm = annVm();
    vm->startListening();
    vm->startListening(); // the first listener goes; one delivery stream is left
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->incomingRequests().size() == 1; }));
    // Both calls logged a listen, yet only one copy of the request shows, so the first listener
    // was removed.
    EXPECT_EQ(probe->log.filter("listen").size(), 2);
    const FriendRequest r = vm->incomingRequests().first();
    EXPECT_EQ(r.fromUserId, "");
    EXPECT_EQ(r.fromUserName, "Unknown");
    EXPECT_EQ(r.fromUserEmail, "");
    EXPECT_EQ(r.toEmail, "");
    EXPECT_TRUE(r.createdAt.isValid());

    int changes = 0;
    // One added document must raise exactly one change signal; the 200 ms spin catches any extra
    // ones.
    QObject::connect(vm.get(), &FriendRequestViewModel::incomingRequestsChanged, [&] { ++changes; });
    ASSERT_TRUE(seeder->addDocument(requests(), {{"to_user_id", annUser.uid}, {"status", "pending"}, {"from_user_name", "Zed"}}).ok());
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->incomingRequests().size() == 2; }));
    testutil::spin(200);
    EXPECT_EQ(changes, 1);

    // An error leaves the list as it was.
    store->clearSignedInUser();
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->errorMessage().has_value(); }));
    EXPECT_EQ(vm->incomingRequests().size(), 2);
    EXPECT_FALSE(vm->isLoading());
    EXPECT_FALSE(vm->isListening()); // an error ends the listener; it is not restarted

    auto nobody = makeVm(probe.get(), signedOut.get());
    // Signed out, starting refuses at once without setting loading or listening.
    nobody->startListening();
    EXPECT_EQ(text(nobody->errorMessage()), "Not logged in");
    EXPECT_FALSE(nobody->isLoading());
    EXPECT_FALSE(nobody->isListening());
}

TEST_F(FriendRequestViewModelTest, MakeFriendRequestDefaults)
{
    const CloudDocumentRef ref = requests().document("r1");
    struct Case {
        CloudMap data;
        FriendRequest::RequestStatus status;
        std::optional<QString> toUserId;
    };
    // A missing status means pending; other spellings or types also become pending, and to_user_id
    // is kept only when it is a string.
    const QList<Case> cases = {
        {{}, FriendRequest::RequestStatus::pending, std::nullopt},
        {{{"status", "accepted"}, {"to_user_id", CloudValue::null()}}, FriendRequest::RequestStatus::accepted, std::nullopt},
        {{{"status", "rejected"}, {"to_user_id", "u2"}}, FriendRequest::RequestStatus::rejected, "u2"},
        {{{"status", "Accepted"}, {"to_user_id", true}}, FriendRequest::RequestStatus::pending, std::nullopt},
        {{{"status", true}}, FriendRequest::RequestStatus::pending, std::nullopt},
    };
    for (const Case& c : cases) {
        const FriendRequest r = FriendRequestViewModel::makeFriendRequest(CloudDocumentSnapshot(ref, c.data));
        EXPECT_EQ(r.id, std::optional<QString>("r1"));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.toUserId, c.toUserId);
    }
    // A stored timestamp comes back as the same UTC moment; a non-string name falls back to
    // "Unknown".
    const QDateTime at(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);
    const FriendRequest r = FriendRequestViewModel::makeFriendRequest(CloudDocumentSnapshot(
        ref, CloudMap{{"created_at", CloudTimestamp::fromDateTime(at)}, {"from_user_name", 7}}));
    EXPECT_EQ(r.createdAt, at);
    EXPECT_EQ(r.fromUserName, "Unknown");
}

// Forged friendships and requests are refused by the store's rules.
TEST_F(FriendRequestViewModelTest, ForgedFriendshipsAndRequestsAreRefused)
{
    // Only a PermissionDenied failure counts; other errors would not prove that a rule refused the
    // write.
    auto denied = [](const CloudResult<void>& r) { return !r.ok() && r.error().code() == CloudError::Code::PermissionDenied; };
    const CloudMap entry{{"friend_user_id", annUser.uid}, {"added_at", CloudValue::serverTimestamp()}};
    // Writing a single friend entry on one's own side is refused.
    EXPECT_TRUE(denied(await(bobStore->setData(friendsOf(bobUser.uid).document(annUser.uid), entry, false))));
    CloudWriteBatch pair;
    pair.setData(friendsOf(bobUser.uid).document(annUser.uid), entry)
        .setData(friendsOf(annUser.uid).document(bobUser.uid), {{"friend_user_id", bobUser.uid}, {"added_at", CloudValue::serverTimestamp()}});
    EXPECT_TRUE(denied(await(bobStore->commit(pair))));

    // A request in Ann's name, written by Bob.
    const CloudMap forged{{"from_user_id", annUser.uid}, {"from_user_name", "Ann Lee"}, {"from_user_email", "Ann.Lee@Example.COM"},
                          {"to_user_id", bobUser.uid}, {"to_email", "bob@example.com"}, {"status", "pending"},
                          {"created_at", CloudValue::serverTimestamp()}};
    // This check requires only a failure, not a particular code.
    const auto added = await(bobStore->addDocument(requests(), forged));
    EXPECT_FALSE(added.ok());

    // Bob accepting, for Ann, the request he sent her.
    auto bobs = bobVm();
    send(*bobs, "ann.lee@example.com");
    const auto sent = requestsFrom(bobUser.uid);
    ASSERT_EQ(sent.size(), 1);
    CloudWriteBatch accept;
    accept.updateData(sent[0].reference(), {{"status", "accepted"}})
        .setData(friendsOf(bobUser.uid).document(annUser.uid), entry)
        .setData(friendsOf(annUser.uid).document(bobUser.uid), {{"friend_user_id", bobUser.uid}, {"added_at", CloudValue::serverTimestamp()}});
    // Marking his own request accepted and adding both friend entries is refused for bobUser.
    EXPECT_TRUE(denied(await(bobStore->commit(accept))));
    EXPECT_TRUE(all(friendsOf(annUser.uid)).isEmpty());
    EXPECT_TRUE(all(friendsOf(bobUser.uid)).isEmpty());
    EXPECT_EQ(sent[0].data().value("status"), CloudValue("pending"));
}

// Someone invited before signing up: after sign-in the invitations become requests to them.
class PendingInvitesTest : public FriendRequestViewModelTest {
protected:
    void SetUp() override
    {
        FriendRequestViewModelTest::SetUp();
        seedUser("dave", {{"email", "dave@example.com"}, {"name", "Dave"}});
        auto annVm = this->annVm();
        // Gives the real path: annUser's invitation to carl, together with its request.
        send(*annVm, "carl@example.com"); // Ann's invitation and its request
        ASSERT_EQ(text(annVm->successMessage()), "Mail app opened to send invite!");
        // Dave's invitation whose request is gone, and a damaged map.
        auto maps = *cloudMapList(*doc(invites().document("carl@example.com")), "invites");
        CloudArray all;
        for (const CloudMap& m : maps)
            all.append(m);
        all.append(CloudMap{{"from_user_id", "dave"}, {"from_user_name", "Dave D."}, {"created_at", CloudTimestamp::now()}});
        all.append(CloudMap{{"from_user_id", "erin"}});
        ASSERT_TRUE(seeder->setData(invites().document("carl@example.com"), {{"invites", all}}).ok());

        carlAuth = makeAuth("carl");
        carlStore = std::make_unique<SqliteCloudStore>(cloudPath());
        carlWiring = connectCloudStoreToAuth(carlStore.get(), carlAuth.get());
        // Carl signs in with a mixed-case login address, and his user document stores the
        // lowercase one.
        carlUser = signInGoogle({"Carl@Example.com", "Carl", "", {}}, carlAuth.get());
        seedUser(carlUser.uid, {{"email", "carl@example.com"}, {"name", "Carl"}});
        // Carl's probe logs and fails calls on his own store.
        carlProbe = std::make_unique<ProbeStore>(carlStore.get());
    }

    void process()
    {
        auto vm = makeVm(carlProbe.get(), carlAuth.get());
        // Binding shows nothing to the user: no loading, error or success message is left.
        await(vm->processPendingInvites());
        EXPECT_FALSE(vm->isLoading());
        EXPECT_FALSE(vm->errorMessage());
        EXPECT_FALSE(vm->successMessage());
    }
    QList<CloudDocumentSnapshot> requestsTo(const QString& uid) { return all(requests().whereEqualTo("to_user_id", uid)); }
    void expectBound()
    {
        const auto bound = requestsTo(carlUser.uid);
        // Two requests: annUser's existing one bound to carl and Dave's newly created; the damaged
        // map yields none.
        ASSERT_EQ(bound.size(), 2);
        QMap<QString, CloudMap> byInviter;
        for (const auto& r : bound)
            byInviter.insert(r.field<QString>("from_user_id", ""), r.data());
        ASSERT_TRUE(byInviter.contains(annUser.uid));
        EXPECT_EQ(byInviter[annUser.uid].value("from_user_email"), CloudValue("Ann.Lee@Example.COM"));
        ASSERT_TRUE(byInviter.contains("dave"));
        const CloudMap& made = byInviter["dave"];
        // Seven fields like a sent request, with the name from the invitation map and the email
        // from dave's user document.
        EXPECT_EQ(made.size(), 7);
        EXPECT_EQ(made.value("from_user_name"), CloudValue("Dave D."));
        EXPECT_EQ(made.value("from_user_email"), CloudValue("dave@example.com"));
        EXPECT_EQ(made.value("to_email"), CloudValue("carl@example.com"));
        EXPECT_EQ(made.value("status"), CloudValue("pending"));
        EXPECT_TRUE(made.value("created_at").isTimestamp());
        EXPECT_FALSE(doc(invites().document("carl@example.com")));
        // annUser's request was bound in place, not copied.
        EXPECT_EQ(requestsFrom(annUser.uid).size(), 1); // bound, not duplicated
    }

    std::unique_ptr<AuthService> carlAuth;
    std::unique_ptr<SqliteCloudStore> carlStore;
    QMetaObject::Connection carlWiring;
    User carlUser;
    std::unique_ptr<ProbeStore> carlProbe;
};

TEST_F(PendingInvitesTest, BindsRequestsCreatesMissingOnesAndDeletesTheInvitation)
{
    LogCapture log;
    process();
    expectBound();
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join("\n").toStdString();

    // The bound requests reach Carl's list.
    auto vm = makeVm(carlStore.get(), carlAuth.get());
    vm->startListening();
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->incomingRequests().size() == 2; }));

    // Nothing is left to do at the next sign-in.
    carlProbe->log.clear();
    process();
    // With the invitation gone, a second run only reads Carl's user document and the login
    // invitation, and calls nothing else.
    EXPECT_EQ(carlProbe->log, (QStringList{"get users/" + carlUser.uid, "get pending_invites/carl@example.com"}));
}

// A contact address binds its invitations once proven the user's: a declared one leaves
// them for whoever proves it; the embedded cloud proves the one given at profile set-up.
TEST_F(PendingInvitesTest, AContactAddressBindsItsInvitationsOnceProven)
{
    // The contact address is declared but not confirmed, so its invitation must be left alone.
    seedUser(carlUser.uid, {{"contact_email", "carl.other@example.com"}});
    ASSERT_TRUE(seeder->setData(invites().document("carl.other@example.com"),
                                {{"invites", CloudArray{CloudMap{{"from_user_id", "dave"}, {"from_user_name", "Dave"}}}}}).ok());
    LogCapture log;
    process();
    expectBound();
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join("\n").toStdString();
    EXPECT_TRUE(doc(invites().document("carl.other@example.com")));
    // The unconfirmed address was not even read.
    EXPECT_EQ(carlProbe->log.filter("carl.other").size(), 0);

    // Given on the embedded cloud, it counts: the next sign-in binds Dave's invitation to it.
    const AuthResult<bool> proven = await(carlAuth->confirmContactAddress());
    ASSERT_TRUE(proven.ok()) << proven.error().message.toStdString();
    EXPECT_TRUE(proven.value());
    EXPECT_EQ(doc(users().document(carlUser.uid))->value("verified_contact_email"),
              CloudValue("carl.other@example.com"));
    process();
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join("\n").toStdString();
    EXPECT_FALSE(doc(invites().document("carl.other@example.com")));
    const auto toContact = all(requests().whereEqualTo("to_email", "carl.other@example.com"));
    ASSERT_EQ(toContact.size(), 1);
    EXPECT_EQ(toContact[0].data().value("to_user_id"), CloudValue(carlUser.uid));
    EXPECT_EQ(toContact[0].data().value("from_user_id"), CloudValue("dave"));
}

// A failure abandons one address only; a failed read of the own document only loses the
// contact address.
TEST_F(PendingInvitesTest, FailuresStayWithTheirAddress)
{
    seedUser(carlUser.uid,
             {{"contact_email", "carl.home@example.com"}, {"verified_contact_email", "carl.home@example.com"}});
    ASSERT_TRUE(seeder
                    ->setData(invites().document("carl.home@example.com"),
                              {{"invites", CloudArray{CloudMap{{"from_user_id", "dave"}, {"from_user_name", "Dave"}}}}})
                    .ok());
    // Only the read of the login-address invitation fails.
    carlProbe->fail = [&](const QString& op, const QString& path) -> std::optional<CloudError> {
        if (op == "get" && path == "pending_invites/carl@example.com")
            return ProbeStore::injected();
        return std::nullopt;
    };
    LogCapture log;
    process();
    EXPECT_TRUE(log.contains("Error checking pending invites for carl@example.com: "));
    EXPECT_TRUE(log.contains("Injected failure"));
    EXPECT_TRUE(doc(invites().document("carl@example.com")));
    // The contact-address invitation is bound even though the login address failed.
    EXPECT_FALSE(doc(invites().document("carl.home@example.com"))) << "the contact address went on";
    ASSERT_EQ(requestsTo(carlUser.uid).size(), 1);
    EXPECT_EQ(requestsTo(carlUser.uid)[0].data().value("to_email"), CloudValue("carl.home@example.com"));

    // Without the own document the login address still binds; failing part-way keeps the
    // invitation for the next time.
    carlProbe->fail = [](const QString& op, const QString& path) -> std::optional<CloudError> {
        // Every users/ read fails, including the inviters' documents needed to build new requests.
        if (op == "get" && path.startsWith("users/"))
            return ProbeStore::injected();
        return std::nullopt;
    };
    log.lines.clear();
    process();
    EXPECT_TRUE(log.contains("Error fetching user document: "));
    EXPECT_TRUE(log.contains("Error checking pending invites for carl@example.com: ")) << "the inviters' documents too";
    // A partial failure keeps the invitation, so the run after it can finish the binding.
    EXPECT_TRUE(doc(invites().document("carl@example.com")));
    carlProbe->fail = {};
    log.lines.clear();
    process();
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join("\n").toStdString();
    EXPECT_FALSE(doc(invites().document("carl@example.com")));
    // Three: the contact-address request from before, plus annUser's and dave's for the login
    // address.
    EXPECT_EQ(requestsTo(carlUser.uid).size(), 3);
}

TEST_F(PendingInvitesTest, NothingWithoutALoginAddress)
{
    auto vm = makeVm(carlProbe.get(), signedOut.get());
    await(vm->processPendingInvites());
    // With no login address nothing is read or written.
    EXPECT_EQ(carlProbe->calls, 0);
    EXPECT_TRUE(doc(invites().document("carl@example.com")));
}

} // namespace
