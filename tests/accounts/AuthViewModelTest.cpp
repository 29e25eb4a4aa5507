/*
 * These tests drive AuthViewModel against the fixture's embedded store and auth service. They
 * cover how finishSignIn writes the user document, how profile setup and updates merge fields and
 * rename the session, how each stored value decides profile completion, and the order in which
 * sign-in and sign-out call the other subsystems. RecordingHooks stands in for those subsystems,
 * appending each call's name to a list that tests compare with an expected sequence. Read errors
 * are produced by overwriting a user document with raw bytes that do not parse. Write errors come
 * from making the store act for another account.
 */
#include "AccountsFixture.h"
#include "support/TestUtil.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>

namespace {

// Records the order of the other subsystems' steps (and, through the log, the success line).
class RecordingHooks : public SignInHooks {
public:
    // The list is not owned; it must outlive the hooks and any view model holding them.
    explicit RecordingHooks(QStringList* out) : steps(out) {}

    QCoro::Task<> startPresenceTracking() override
    {
        *steps << "startPresence";
        // Runs inside startPresenceTracking so a test can inspect state at the moment presence
        // starts.
        if (onPresence)
            onPresence();
        co_return;
    }
    void stopPresenceTracking() override { *steps << "stopPresence"; }
    QCoro::Task<> startIncomingListener() override
    {
        *steps << "startListener";
        co_return;
    }
    void stopIncomingListener() override { *steps << "stopListener"; }
    QCoro::Task<> processPendingInvites() override
    {
        *steps << "processInvites";
        co_return;
    }
    // These two flags decide whether finishSignIn calls startLANServices; the order test expects
    // it only when LAN is on and not already advertising.
    bool lanEnabled() override { return lanOn; }
    bool lanIsAdvertising() override { return advertising; }
    void startLANServices() override { *steps << "startLAN"; }
    void stopLANServices() override { *steps << "stopLAN"; }
    void signOutGoogleClient() override { *steps << "googleSignOut"; }

    QStringList* steps;
    bool lanOn = true;
    bool advertising = false;
    std::function<void()> onPresence;
};

class AuthViewModelTest : public AccountsFixture {
protected:
    std::unique_ptr<AuthViewModel> makeViewModel(std::shared_ptr<SignInHooks> hooks = nullptr)
    {
        auto vm = std::make_unique<AuthViewModel>(auth.get(), store.get(), hooks);
        // The returned view model has already processed its first state report, so its session and
        // profile flags reflect the service.
        testutil::spin(50); // let the listener's first report and the start-up check run
        return vm;
    }
    void damageUserDoc(const QString& uid)
    {
        // Later reads of this user's document fail instead of reporting it missing, which
        // exercises the error paths.
        ASSERT_TRUE(seeder->putRawDocument(CloudStore::collection("users").document(uid), "\x01 not a document").ok());
    }
};

} // namespace

TEST_F(AuthViewModelTest, SignInWritesTheAccountsFieldsAndKeepsOthers)
{
    const User user = signInGoogle(ann);
    const auto ref = CloudStore::collection("users").document(user.uid);
    auto vm = makeViewModel();

    // A first sign-in: the account's own values.
    await(vm->finishSignIn(user, "Google"));
    CloudMap doc = userDoc(user.uid);
    EXPECT_EQ(doc.value("email"), CloudValue("ann.lee@example.com"));
    EXPECT_EQ(doc.value("name"), CloudValue("Ann Lee"));
    EXPECT_EQ(doc.value("avatar_url"), CloudValue("https://example.com/ann.png"));

    // What the profile holds of its own stays; fields others wrote stay.
    struct Case {
        CloudMap stored;
        CloudValue name, avatar;
    };
    // Each case lists the stored name/avatar and the values expected afterwards. An empty stored
    // avatar is kept as the user's choice, but an empty name falls back to the provider's "Ann
    // Lee". Values that are not text (7, true) are replaced by the provider's values, and absent
    // fields take them too.
    const Case cases[] = {
        {{{"name", "Edited"}, {"avatar_url", "https://example.com/mine.png"}}, CloudValue("Edited"),
         CloudValue("https://example.com/mine.png")},
        {{{"name", "Edited"}, {"avatar_url", ""}}, CloudValue("Edited"), CloudValue("")}, // avatar cleared by the user
        {{{"name", "Edited"}}, CloudValue("Edited"), CloudValue("https://example.com/ann.png")},
        {{{"name", ""}, {"avatar_url", "https://example.com/mine.png"}}, CloudValue("Ann Lee"),
         CloudValue("https://example.com/mine.png")},
        {{{"name", 7}, {"avatar_url", true}}, CloudValue("Ann Lee"), CloudValue("https://example.com/ann.png")},
        {{}, CloudValue("Ann Lee"), CloudValue("https://example.com/ann.png")},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(seeder->deleteDocument(ref).ok());
        CloudMap stored = c.stored;
        // Fields the sign-in does not own are added to every case to check they survive; the stale
        // email checks that email is always rewritten.
        stored.insert("status", "online");
        stored.insert("profile_completed", true);
        stored.insert("contact_email", "c@example.com");
        stored.insert("email", "old@example.com");
        ASSERT_TRUE(seeder->setData(ref, stored).ok());
        await(vm->finishSignIn(user, "Google"));
        doc = userDoc(user.uid);
        EXPECT_EQ(doc.value("email"), CloudValue("ann.lee@example.com"));
        EXPECT_EQ(doc.value("name"), c.name);
        EXPECT_EQ(doc.value("avatar_url"), c.avatar);
        EXPECT_EQ(doc.value("status"), CloudValue("online"));
        EXPECT_EQ(doc.value("profile_completed"), CloudValue(true));
        EXPECT_EQ(doc.value("contact_email"), CloudValue("c@example.com"));
    }

    // A document that cannot be read is not written over: the error is logged, the sign-in goes on.
    damageUserDoc(user.uid);
    // Captures only the damaged-document run, so the error line cannot come from the earlier
    // cases.
    LogCapture log;
    await(vm->finishSignIn(user, "Google"));
    EXPECT_TRUE(log.contains("Error creating user document: "));
    EXPECT_TRUE(log.contains("Successfully signed in with Google"));
}

TEST_F(AuthViewModelTest, AChosenNameRenamesTheSessionAndSurvivesSignOutAndIn)
{
    const User user = signInGoogle(ann);
    auto vm = makeViewModel();
    await(vm->finishSignIn(user, "Google"));
    int changes = 0;
    // Counts the service's user-changed signals, showing which profile calls reach the session.
    QObject::connect(auth.get(), &AuthService::currentUserChanged, [&] { ++changes; });

    ASSERT_FALSE(await(vm->completeProfileSetup("Ann L.", "", std::nullopt)));
    EXPECT_EQ(auth->currentUser()->displayName, QString("Ann L."));
    EXPECT_EQ(changes, 1);
    // The name goes to the session, but the given avatar only goes to the document; photoURL stays
    // the provider's.
    ASSERT_FALSE(await(vm->updateProfile("Ann Mendes", "https://example.com/new.png")));
    EXPECT_EQ(auth->currentUser()->displayName, QString("Ann Mendes"));
    EXPECT_EQ(auth->currentUser()->photoURL, QUrl("https://example.com/ann.png")) << "the provider's photo stays";
    EXPECT_EQ(changes, 2);
    // The same name again asks nothing of the service.
    ASSERT_FALSE(await(vm->updateProfile("Ann Mendes", "")));
    EXPECT_EQ(changes, 2);

    // Signed out and in again: the document and the session keep the chosen name.
    ASSERT_FALSE(vm->signOut());
    const User again = signInGoogle(ann);
    EXPECT_EQ(again.uid, user.uid);
    EXPECT_EQ(again.displayName, QString("Ann Mendes"));
    await(vm->finishSignIn(again, "Google"));
    EXPECT_EQ(userDoc(user.uid).value("name"), CloudValue("Ann Mendes"));
    // The last update stored an empty avatar, and finishSignIn keeps an empty stored avatar rather
    // than restoring the provider's.
    EXPECT_EQ(userDoc(user.uid).value("avatar_url"), CloudValue(""));
    // Another profile of the OS user signing in to the account sees it too.
    auto other = makeAuth("two");
    EXPECT_EQ(signInGoogle(ann, other.get()).displayName, QString("Ann Mendes"));

    // Refused names: the profile is saved, the session keeps its name, the failure is logged.
    LogCapture log;
    // One character over the limit: the document write still succeeds, but the service refuses the
    // name and updateProfile reports no error.
    const QString tooLong(AuthService::kMaxDisplayNameLength + 1, QChar('n'));
    ASSERT_FALSE(await(vm->updateProfile(tooLong, "")));
    EXPECT_EQ(userDoc(user.uid).value("name"), CloudValue(tooLong));
    EXPECT_EQ(auth->currentUser()->displayName, QString("Ann Mendes"));
    EXPECT_TRUE(log.contains("Error updating display name: "));
    const AuthStatus empty = await(auth->updateDisplayName(" \t"));
    // An AuthStatus that converts to true holds an error; whitespace-only names are refused as
    // invalidDisplayName.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->code, int(AuthServiceErrorCode::invalidDisplayName));
    ASSERT_FALSE(vm->signOut());
    const AuthStatus signedOut = await(auth->updateDisplayName("Nobody"));
    ASSERT_TRUE(signedOut);
    EXPECT_EQ(signedOut->code, int(AuthServiceErrorCode::notSignedIn));
}

TEST_F(AuthViewModelTest, AccountWithoutNameMailOrPhotoWritesUnknownAndEmptyTexts)
{
    // A custom token carrying only an id gives a user with no name, email or photo, which the
    // document stores as "Unknown" and empty texts.
    auto token = auth->localIssuer()->issueCustomToken(EmulatedAccount{{}, {}, {}, "zoho-12345"});
    auto user = await(auth->signInWithCustomToken(QString::fromLatin1(*token)));
    ASSERT_TRUE(user.ok()) << user.error().message.toStdString();
    auto vm = makeViewModel();
    await(vm->finishSignIn(user.value(), "Zoho"));
    const CloudMap doc = userDoc(user->uid);
    EXPECT_EQ(doc.value("name"), CloudValue("Unknown"));
    EXPECT_EQ(doc.value("email"), CloudValue(""));
    EXPECT_EQ(doc.value("avatar_url"), CloudValue(""));
}

TEST_F(AuthViewModelTest, ProfileCompletionForEveryStoredValue)
{
    const User user = signInGoogle(ann);
    const auto ref = CloudStore::collection("users").document(user.uid);
    // Only a stored boolean true counts as completed. The text "true", numbers, null, false, an
    // absent field and a missing document all ask for set-up. A read error leaves the flag at
    // false and the contact email empty.
    const struct {
        const char* name;
        std::optional<CloudValue> value; // nullopt: field absent
        bool noDocument;
        bool readError;
        bool expected;
    } cases[] = {
        {"absent", std::nullopt, false, false, true},
        {"false", CloudValue(false), false, false, true},
        {"the text true", CloudValue("true"), false, false, true},
        {"a number", CloudValue(1), false, false, true},
        {"null", CloudValue::null(), false, false, true},
        {"true", CloudValue(true), false, false, false},
        {"no document", std::nullopt, true, false, true},
        {"read error", std::nullopt, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(seeder->deleteDocument(ref).ok());
        if (c.readError) {
            damageUserDoc(user.uid);
        } else if (!c.noDocument) {
            CloudMap data{{"name", "Ann"}, {"contact_email", "contact@example.com"}};
            if (c.value)
                data.insert("profile_completed", *c.value);
            ASSERT_TRUE(seeder->setData(ref, data).ok());
        }
        // A fresh view model per case keeps one case's flags from carrying into the next.
        auto vm = makeViewModel();
        LogCapture log;
        await(vm->checkProfileCompletion());
        EXPECT_EQ(vm->needsProfileSetup(), c.expected);
        if (c.readError) {
            EXPECT_TRUE(log.contains("Error checking profile completion: "));
            EXPECT_EQ(vm->userContactEmail(), "");
        } else {
            EXPECT_FALSE(log.contains("Error checking profile completion: "));
            EXPECT_EQ(vm->userContactEmail(), c.noDocument ? "" : "contact@example.com");
        }
    }
}

TEST_F(AuthViewModelTest, CreationChecksAReturningUsersProfileAtOnce)
{
    const User user = signInGoogle(ann);
    // Built without makeViewModel, so no event-loop turn: the session is taken at once from the
    // service, while needsProfileSetup only turns true after the asynchronous check.
    auto vm = std::make_unique<AuthViewModel>(auth.get(), store.get());
    ASSERT_TRUE(vm->userSession().has_value());
    EXPECT_EQ(vm->userSession()->uid, user.uid);
    EXPECT_FALSE(vm->needsProfileSetup());
    // No document yet: the check at creation sends the user to set-up.
    EXPECT_TRUE(testutil::waitUntil([&] { return vm->needsProfileSetup(); }));
}

TEST_F(AuthViewModelTest, SecondRunOnTheSameProfileIsSignedInAtOnce)
{
    const User user = signInGoogle(ann);
    // The new service reads the session record left in profile "one", so the view model has the
    // user before any event-loop turn.
    auth.reset();
    auth = makeAuth("one");
    AuthViewModel vm(auth.get(), store.get());
    ASSERT_TRUE(vm.userSession().has_value()); // before any event loop turn
    EXPECT_EQ(vm.userSession()->uid, user.uid);
}

TEST_F(AuthViewModelTest, CompleteProfileSetupStoresLowercasedContactAndMerges)
{
    const User user = signInGoogle(ann);
    auto vm = makeViewModel();
    await(vm->finishSignIn(user, "Google"));
    // A merge write (third argument true) adds status without removing the fields finishSignIn
    // wrote.
    ASSERT_TRUE(seeder->setData(CloudStore::collection("users").document(user.uid), {{"status", "away"}}, true).ok());
    testutil::waitUntil([&] { return vm->needsProfileSetup(); });

    // The name is stored untrimmed; the contact address is lowercased in the document but the
    // property keeps the case given.
    auto error = await(vm->completeProfileSetup("  Ann  ", "https://x.example/a.png", QString("Mixed@Case.ORG")));
    EXPECT_FALSE(error.has_value());
    CloudMap doc = userDoc(user.uid);
    EXPECT_EQ(doc.value("name"), CloudValue("  Ann  ")); // stored as given
    EXPECT_EQ(doc.value("avatar_url"), CloudValue("https://x.example/a.png"));
    EXPECT_EQ(doc.value("profile_completed"), CloudValue(true));
    EXPECT_EQ(doc.value("contact_email"), CloudValue("mixed@case.org"));
    EXPECT_EQ(doc.value("status"), CloudValue("away"));
    EXPECT_EQ(doc.value("email"), CloudValue("ann.lee@example.com"));
    EXPECT_EQ(vm->userName(), "  Ann  ");
    EXPECT_EQ(vm->userAvatarURL(), "https://x.example/a.png");
    EXPECT_EQ(vm->userContactEmail(), "Mixed@Case.ORG");
    EXPECT_FALSE(vm->needsProfileSetup());
    // The embedded cloud proves the address given: every profile is the one OS user's.
    EXPECT_EQ(doc.value("verified_contact_email"), CloudValue("mixed@case.org"));
    EXPECT_EQ(vm->contactAddressState(), AuthViewModel::ContactAddressState::confirmed);
    EXPECT_EQ(vm->contactAddressNote(), AuthViewModel::kContactConfirmed);

    // A proven contact address stays proven when saved again; a new one replaces it.
    EXPECT_FALSE(await(vm->completeProfileSetup("Ann", "", QString("mixed@case.org"))).has_value());
    EXPECT_EQ(userDoc(user.uid).value("verified_contact_email"), CloudValue("mixed@case.org"));
    EXPECT_FALSE(await(vm->completeProfileSetup("Ann", "", QString("other@case.org"))).has_value());
    EXPECT_EQ(userDoc(user.uid).value("verified_contact_email"), CloudValue("other@case.org"));
    EXPECT_EQ(userDoc(user.uid).value("contact_email"), CloudValue("other@case.org"));

    // Without the embedded cloud's proof: unproven, and the screens say why.
    AuthService* other = vm->auth();
    ASSERT_NE(qobject_cast<EmbeddedAuthService*>(other), nullptr);
    // With no contact prover, the saved address is written with an empty verified field and the
    // state becomes cannotConfirm.
    qobject_cast<EmbeddedAuthService*>(other)->setContactProver({});
    EXPECT_FALSE(await(vm->completeProfileSetup("Ann", "", QString("third@case.org"))).has_value());
    EXPECT_EQ(userDoc(user.uid).value("verified_contact_email"), CloudValue("")); // saying so proves nothing
    EXPECT_EQ(vm->contactAddressState(), AuthViewModel::ContactAddressState::cannotConfirm);
    EXPECT_EQ(vm->contactAddressNote(),
              AuthViewModel::kContactNotConfirmable
                  + "Contact addresses are confirmed by mail, which only a cloud server sends.");

    // Without a contact address: no field written, property empty, old field kept.
    ASSERT_TRUE(seeder->deleteDocument(CloudStore::collection("users").document(user.uid)).ok());
    // An absent address and an empty string are treated alike: no contact_email field is written.
    for (const std::optional<QString>& contact : {std::optional<QString>(), std::optional<QString>(QString())}) {
        EXPECT_FALSE(await(vm->completeProfileSetup("Ann", "", contact)).has_value());
        EXPECT_FALSE(userDoc(user.uid).contains("contact_email"));
        EXPECT_EQ(vm->userContactEmail(), "");
    }
}

TEST_F(AuthViewModelTest, FetchAndUpdateProfile)
{
    const User user = signInGoogle(ann);
    const auto ref = CloudStore::collection("users").document(user.uid);
    auto vm = makeViewModel();

    // Missing document: nothing changes.
    ASSERT_FALSE(await(vm->updateProfile("First", "https://a.example/1.png")).has_value());
    ASSERT_TRUE(seeder->deleteDocument(ref).ok());
    await(vm->fetchUserProfile());
    EXPECT_EQ(vm->userName(), "First");
    EXPECT_EQ(vm->userAvatarURL(), "https://a.example/1.png");

    // A document without "name" and with an avatar of another type: both empty.
    ASSERT_TRUE(seeder->setData(ref, {{"avatar_url", true}, {"status", "online"}}).ok());
    await(vm->fetchUserProfile());
    EXPECT_EQ(vm->userName(), "");
    EXPECT_EQ(vm->userAvatarURL(), "");

    // An update merges and sets both properties.
    EXPECT_FALSE(await(vm->updateProfile("Second", "https://a.example/2.png")).has_value());
    const CloudMap doc = userDoc(user.uid);
    EXPECT_EQ(doc.value("name"), CloudValue("Second"));
    EXPECT_EQ(doc.value("status"), CloudValue("online"));
    EXPECT_EQ(vm->userName(), "Second");

    // A read error is logged and changes nothing.
    damageUserDoc(user.uid);
    LogCapture log;
    await(vm->fetchUserProfile());
    EXPECT_TRUE(log.contains("Error fetching profile: "));
    EXPECT_EQ(vm->userName(), "Second");
}

TEST_F(AuthViewModelTest, WriteFailuresComeBackUnchanged)
{
    const User user = signInGoogle(ann);
    auto vm = makeViewModel();
    // The store acts for another account: the access rules refuse the write.
    store->setSignedInUser(CloudUser{"someone-else-entirely-000000", "x@example.com"});
    auto error = await(vm->updateProfile("Name", "url"));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, "CloudStore");
    EXPECT_EQ(error->code, int(CloudError::Code::PermissionDenied));
    EXPECT_EQ(vm->userName(), "");
    auto setup = await(vm->completeProfileSetup("Name", "url", QString("a@b.c")));
    ASSERT_TRUE(setup.has_value());
    EXPECT_EQ(vm->userContactEmail(), "");

    // createUserDocument only logs.
    LogCapture log;
    await(vm->finishSignIn(user, "Google"));
    EXPECT_TRUE(log.contains("Error creating user document: "));
    EXPECT_TRUE(log.contains("Successfully signed in with Google"));
}

TEST_F(AuthViewModelTest, SignedOutOperations)
{
    auto vm = makeViewModel();
    ASSERT_FALSE(vm->userSession().has_value());
    // Both calls need a session and fail with AuthError -1 without writing; the empty users
    // collection checked below confirms that no document was created.
    for (auto error : {await(vm->completeProfileSetup("A", "B", QString("c@d.e"))), await(vm->updateProfile("A", "B"))}) {
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain, "AuthError");
        EXPECT_EQ(error->code, -1);
        EXPECT_EQ(error->localizedDescription(), "No user session");
    }
    await(vm->fetchUserProfile());
    EXPECT_EQ(vm->userName(), "");
    await(vm->checkProfileCompletion());
    EXPECT_FALSE(vm->needsProfileSetup());
    auto docs = seeder->getDocuments(CloudStore::collection("users"));
    ASSERT_TRUE(docs.ok());
    EXPECT_TRUE(docs->isEmpty());
}

TEST_F(AuthViewModelTest, FinishSignInRunsItsStepsInOrder)
{
    const struct {
        bool lanOn;
        bool advertising;
        bool startsLAN;
    } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
    for (const auto& c : cases) {
        QStringList steps;
        auto hooks = std::make_shared<RecordingHooks>(&steps);
        hooks->lanOn = c.lanOn;
        hooks->advertising = c.advertising;
        const User user = signInGoogle(ann);
        // Deleting the document first makes the check in onPresence show that finishSignIn wrote
        // it before presence started.
        ASSERT_TRUE(seeder->deleteDocument(CloudStore::collection("users").document(user.uid)).ok());
        // The profile document is written before presence starts.
        hooks->onPresence = [&] { steps << (userDocExists(user.uid) ? "documentWritten" : "documentMissing"); };
        auto vm = makeViewModel(hooks);
        // Routes log lines into the same list, so the success line's position among the steps is
        // checked too.
        setLogSink([&](const QString& line) { steps << line; });
        await(vm->finishSignIn(user, "Apple"));
        setLogSink({});
        // Expected order: presence (document already written), listener, pending invites, success
        // log, then LAN last when it starts at all.
        QStringList expected{"startPresence", "documentWritten", "startListener", "processInvites",
                             "Successfully signed in with Apple"};
        if (c.startsLAN)
            expected << "startLAN";
        EXPECT_EQ(steps, expected);
    }
}

TEST_F(AuthViewModelTest, SignOutRunsItsStepsInOrderAndStopsTheLocalNetwork)
{
    QStringList steps;
    auto hooks = std::make_shared<RecordingHooks>(&steps);
    signInGoogle(ann);
    auto vm = makeViewModel(hooks);
    ASSERT_TRUE(vm->userSession().has_value());
    int sessionChanges = 0;
    QObject::connect(vm.get(), &AuthViewModel::userSessionChanged, [&] {
        ++sessionChanges;
        steps << "userSession cleared";
    });
    EXPECT_FALSE(vm->signOut().has_value());
    // The session is cleared only after listener, presence, the Google client and LAN have been
    // stopped.
    EXPECT_EQ(steps, (QStringList{"stopListener", "stopPresence", "googleSignOut", "stopLAN", "userSession cleared"}));
    EXPECT_FALSE(vm->userSession().has_value());
    EXPECT_FALSE(vm->currentUser().has_value());
    EXPECT_FALSE(auth->currentUser().has_value());
    // The store no longer acts for the old account.
    EXPECT_FALSE(store->signedInUser().isSignedIn());
    // The service's report of the sign-out changes nothing further.
    testutil::spin(50);
    EXPECT_EQ(sessionChanges, 1);
}

// Still signed in after a failed sign-out: presence and the listener start again, so pings
// do not stop silently; the Google client stays signed out.
TEST_F(AuthViewModelTest, FailedServiceSignOutIsReturnedAndRestartsPresenceAndTheListener)
{
    QStringList steps;
    auto hooks = std::make_shared<RecordingHooks>(&steps);
    const User user = signInGoogle(ann);
    auto vm = makeViewModel(hooks);
    // A session record that cannot be removed (a folder in its place) makes sign-out fail.
    const QString record = profileDir("one") + "/session.json";
    ASSERT_TRUE(QFile::remove(record));
    ASSERT_TRUE(QDir().mkpath(record + "/blocker"));

    auto error = vm->signOut();
    ASSERT_TRUE(error.has_value());
    // After the failure, presence and then the listener start again; the Google client is not
    // signed back in and LAN is never stopped.
    EXPECT_EQ(steps, (QStringList{"stopListener", "stopPresence", "googleSignOut", "startPresence", "startListener"}));
    ASSERT_TRUE(vm->userSession().has_value());
    EXPECT_EQ(vm->userSession()->uid, user.uid);
    EXPECT_TRUE(auth->currentUser().has_value());
}

TEST_F(AuthViewModelTest, StateListenerFollowsTheService)
{
    auto vm = makeViewModel();
    ASSERT_FALSE(vm->userSession().has_value());
    const User user = signInGoogle(ann);
    // The listener's report sets the session and runs the profile check (no document yet).
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->userSession().has_value() && vm->needsProfileSetup(); }));
    EXPECT_EQ(vm->userSession()->uid, user.uid);
    auth->signOut();
    ASSERT_TRUE(testutil::waitUntil([&] { return !vm->userSession().has_value(); }));
    // A signed-out report clears the session but leaves needsProfileSetup as it was.
    EXPECT_TRUE(vm->needsProfileSetup()); // a signed-out report changes nothing else
    // A report after the view model is gone does nothing.
    vm.reset();
    signInGoogle(ann);
    testutil::spin(50);
}

TEST_F(AuthViewModelTest, PrivateRelayDetection)
{
    // Detection ignores case and requires privaterelay.appleid.com as the exact domain after "@";
    // the domain appearing elsewhere in the address does not count.
    const struct {
        const char* email;
        bool relay;
    } cases[] = {
        {"abc123@privaterelay.appleid.com", true},
        {"ABC123@PrivateRelay.AppleID.COM", true},
        {"abc@appleid.com", false},
        {"abc@notprivaterelay.appleid.com", false},
        {"privaterelay.appleid.com@example.com", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        // The token carries the SHA-256 hex of the nonce and the credential the raw nonce, so the
        // service can match them.
        auto token = auth->localIssuer()->issueIdToken("apple.com", EmulatedAccount{c.email, {}, {}, QStringLiteral("apple-") + c.email},
                                                       crypto::sha256Hex("nonce"));
        auto user = await(auth->signIn(AuthCredential::appleCredential(QString::fromLatin1(*token), "nonce", std::nullopt)));
        ASSERT_TRUE(user.ok());
        auto vm = makeViewModel();
        // Set before the read, and kept when the read fails.
        damageUserDoc(user->uid);
        await(vm->checkProfileCompletion());
        EXPECT_EQ(vm->isUsingPrivateRelay(), c.relay);
        // Signing out and deleting the document lets the next case start from no session.
        auth->signOut();
        ASSERT_TRUE(seeder->deleteDocument(CloudStore::collection("users").document(user->uid)).ok());
    }
}

TEST_F(AuthViewModelTest, TwoProfilesOnOneDatabaseHoldTwoAccounts)
{
    auto second = makeAuth("two");
    const User a = signInGoogle(ann);
    const User b = signInGoogle(EmulatedAccount{"bob@example.com", "Bob", {}, {}}, second.get());
    ASSERT_NE(a.uid, b.uid);
    // Both services are destroyed and rebuilt from the same folders; each profile restores its own
    // session record.
    auth.reset();
    second.reset();
    auto one = makeAuth("one");
    auto two = makeAuth("two");
    AuthViewModel vmOne(one.get(), store.get());
    AuthViewModel vmTwo(two.get(), store.get());
    ASSERT_TRUE(vmOne.userSession() && vmTwo.userSession());
    EXPECT_EQ(vmOne.userSession()->uid, a.uid);
    EXPECT_EQ(vmTwo.userSession()->uid, b.uid);
    EXPECT_EQ(vmTwo.userSession()->displayName, QString("Bob"));
}

TEST_F(AuthViewModelTest, SharedServiceKeepsItsAccountsBesideTheCloudDatabase)
{
    // Points the config home at a temporary folder so the shared service's session record lands
    // there.
    testutil::ScopedConfigHome config;
    std::unique_ptr<AuthService> shared(installSharedAuthService(store.get()));
    EXPECT_EQ(AuthService::shared(), shared.get());
    EXPECT_TRUE(QFileInfo::exists(dataDir() + "/accounts.sqlite"));
    const User user = signInGoogle(ann, shared.get());
    // The wiring made by installSharedAuthService hands the signed-in uid to the store.
    EXPECT_EQ(store->signedInUser().uid, user.uid);
    EXPECT_TRUE(QFileInfo::exists(config.path() + "/brelvo/session.json"));
    // Clears the shared service pointer before the unique_ptr deletes the service.
    AuthService::setShared(nullptr);
}
