/*
 * A view model for the signed-in account. It follows the auth service's user, reads and writes the
 * user's profile document in the cloud store, and tracks whether the profile's contact address is
 * confirmed. Each sign-in queues checkProfileCompletion, which reads the profile and sets
 * needsProfileSetup and the contact state. Every coroutine keeps a QPointer to itself and, where
 * it matters, the uid, and after each await it stops if the view model is gone or another account
 * signed in. Saves go through saveProfile; sign-in and sign-out drive the shared SignInHooks in a
 * fixed order.
 */
#include "accounts/AuthViewModel.h"

#include "platform/auth/GoogleSignInClient.h"
#include "platform/cloud/UsersCollection.h"
#include "platform/log/Log.h"

namespace {

namespace users = userscollection;

// One hooks object, made on the first call, is shared by every view model created without hooks of
// its own.
std::shared_ptr<SignInHooks> defaultHooks()
{
    static auto hooks = std::make_shared<SignInHooks>();
    return hooks;
}

QString describe(const CloudError& error)
{
    return error.toString();
}

} // namespace

// A null auth service or store falls back to the shared one, and null hooks fall back to
// defaultHooks().
AuthViewModel::AuthViewModel(AuthService* auth, CloudStore* db, std::shared_ptr<SignInHooks> hooks, QObject* parent)
    : QObject(parent)
    , m_auth(auth ? auth : AuthService::shared())
    , m_db(db ? db : CloudStore::shared())
    , m_hooks(hooks ? std::move(hooks) : defaultHooks())
{
    m_userSession = m_auth->currentUser();

    // The handle is not kept; `this` as context makes a report after destruction a no-op.
    QPointer<AuthViewModel> self(this);
    m_auth->addStateDidChangeListener(this, [self](const std::optional<User>& user) {
        if (!self)
            return;
        self->setUserSession(user);
        // The check is queued, so it starts from the event loop after the listener has returned.
        if (user) {
            QMetaObject::invokeMethod(self.data(), [self] {
                if (self)
                    self->checkProfileCompletion();
            }, Qt::QueuedConnection);
        }
    });

    // A session already present at creation gets the same queued check.
    if (m_userSession) {
        QMetaObject::invokeMethod(this, [self] {
            if (self)
                self->checkProfileCompletion();
        }, Qt::QueuedConnection);
    }
}

AuthViewModel::~AuthViewModel() = default;

// The cloud error's code is carried as an int under the domain "CloudStore".
AuthError AuthViewModel::fromCloudError(const CloudError& error)
{
    return AuthError{QStringLiteral("CloudStore"), int(error.code()), error.localizedDescription()};
}

// The address is lower-cased before the suffix test, so the domain matches in any case; a missing
// email is never a relay address.
bool AuthViewModel::isPrivateRelayAddress(const std::optional<QString>& email)
{
    return email && email->toLower().endsWith(QLatin1Char('@') + kPrivateRelayDomain);
}

CloudDocumentRef AuthViewModel::userDocument(const QString& uid) const
{
    return users::document(uid);
}

QCoro::Task<> AuthViewModel::checkProfileCompletion()
{
    // Signed out: the flag is cleared and nothing is read.
    if (!m_userSession) {
        setNeedsProfileSetup(false);
        co_return;
    }
    // A copy, so its uid can be compared with the session after the read.
    const User user = *m_userSession;
    setIsUsingPrivateRelay(isPrivateRelayAddress(user.email));

    QPointer<AuthViewModel> self(this);
    CloudDocumentRef ref = userDocument(user.uid);
    auto reading = m_db->getDocument(ref);
    CloudResult<CloudDocumentSnapshot> snapshot = co_await std::move(reading);
    // Nothing to apply when the view model is gone or another account signed in meanwhile.
    if (!self || !m_userSession || m_userSession->uid != user.uid)
        co_return;
    // A failed read logs and clears the flag instead of asking for set-up.
    if (!snapshot.ok()) {
        logLine(QStringLiteral("Error checking profile completion: ") + describe(snapshot.error()));
        setNeedsProfileSetup(false);
        co_return;
    }
    const users::UserDocument profile = users::UserDocument::read(snapshot->data());
    // The stored contact is compared lower-cased, while keepContactEmail keeps the typed form of
    // the same address.
    showStoredContactAddress(profile.profileContactEmail().toLower(), profile.verifiedContactEmail);
    keepContactEmail(profile.profileContactEmail());
    setNeedsProfileSetup(profile.needsProfileSetup());
}

// The cases are checked in order: empty gives none; equal to the proven address or the login email
// gives confirmed; the same address already linkMailed or cannotConfirm keeps that state; anything
// else is unconfirmed. For example, with contact "a@x", nothing proven, login "b@y" and linkMailed
// recorded for "a@x", nothing changes.
void AuthViewModel::showStoredContactAddress(const QString& contact, const std::optional<QString>& proven)
{
    const QString login = m_userSession && m_userSession->email ? m_userSession->email->toLower() : QString();
    if (contact.isEmpty())
        return setContactAddressState(ContactAddressState::none, QString(), contact);
    if (proven == contact || contact == login)
        return setContactAddressState(ContactAddressState::confirmed, kContactConfirmed, contact);
    // What this run learnt about the same address stands until the document says confirmed.
    if (contact == m_contactStateAddress
        && (m_contactState == ContactAddressState::linkMailed || m_contactState == ContactAddressState::cannotConfirm))
        return;
    setContactAddressState(ContactAddressState::unconfirmed, kContactUnconfirmed, contact);
}

void AuthViewModel::setContactAddressState(ContactAddressState state, const QString& note, const QString& address)
{
    // The address is recorded even when state and note stay the same, but only a change of state
    // or note emits.
    m_contactStateAddress = address;
    if (m_contactState == state && m_contactNote == note)
        return;
    m_contactState = state;
    m_contactNote = note;
    emit contactAddressChanged();
}

QCoro::Task<> AuthViewModel::askToConfirm(QString contact)
{
    QPointer<AuthViewModel> self(this);
    auto confirming = m_auth->confirmContactAddress();
    const AuthResult<bool> confirmed = co_await std::move(confirming);
    // The result is dropped if the contact field changed meanwhile; callers pass the address
    // lower-cased, so both sides are compared lower-cased.
    if (!self || m_userContactEmail.toLower() != contact)
        co_return;
    // An error gives cannotConfirm with its message appended to the note, true gives confirmed and
    // false gives linkMailed.
    if (!confirmed.ok()) {
        logLine(QStringLiteral("AuthViewModel: The contact address cannot be confirmed: ") + confirmed.error().message);
        setContactAddressState(ContactAddressState::cannotConfirm, kContactNotConfirmable + confirmed.error().message,
                               contact);
    } else if (confirmed.value()) {
        setContactAddressState(ContactAddressState::confirmed, kContactConfirmed, contact);
    } else {
        logLine(QStringLiteral("AuthViewModel: A link to confirm the contact address was mailed to it"));
        setContactAddressState(ContactAddressState::linkMailed, kContactLinkMailed, contact);
    }
}

QCoro::Task<> AuthViewModel::confirmContactAddress()
{
    // Nothing is asked without a session or a contact address.
    if (!m_userSession || m_userContactEmail.isEmpty())
        co_return;
    auto asking = askToConfirm(m_userContactEmail.toLower());
    co_await std::move(asking);
}

// Returns nullopt on success or when the view model went away during the work, and an error
// otherwise.
QCoro::Task<AuthStatus> AuthViewModel::completeProfileSetup(QString name, QString avatarURL,
                                                            std::optional<QString> contactEmail)
{
    if (!m_userSession)
        co_return AuthError::own(kNoUserSession);
    CloudMap fields{{users::fields::name, name},
                    {users::fields::avatarUrl, avatarURL},
                    {users::fields::profileCompleted, true}};
    // The contact is lower-cased; an empty or missing one writes no contact fields at all.
    const QString contact = contactEmail ? contactEmail->toLower() : QString();
    QPointer<AuthViewModel> self(this);
    CloudDocumentRef ref = userDocument(m_userSession->uid);
    bool proven = false;
    if (!contact.isEmpty()) {
        fields.insert(users::fields::contactEmail, contact);
        // A contact address other than the one proven before starts unproven.
        auto reading = m_db->getDocument(ref);
        const CloudResult<CloudDocumentSnapshot> own = co_await std::move(reading);
        if (!self)
            co_return std::nullopt;
        // The contact address the auth service found to be the user's; only it finds the user.
        proven = own.ok() && users::UserDocument::read(own->data()).verifiedContactEmail == contact;
        // A failed read also counts as unproven, so the stored proven address is blanked.
        if (!proven)
            fields.insert(users::fields::verifiedContactEmail, QString());
    }

    auto saving = saveProfile(ref, fields, name, avatarURL);
    const AuthStatus saved = co_await std::move(saving);
    // A failed save returns its error and leaves every property as it was.
    if (saved)
        co_return saved;
    if (!self)
        co_return std::nullopt;
    setUserContactEmail(contactEmail.value_or(QString()));
    const QString login = m_userSession && m_userSession->email ? m_userSession->email->toLower() : QString();
    // No contact, a proven one or the login email can be shown directly; any other address is
    // marked unconfirmed and confirmation is asked and awaited before set-up ends.
    if (contact.isEmpty() || proven || contact == login) {
        showStoredContactAddress(contact, proven ? std::optional<QString>(contact) : std::nullopt);
    } else {
        // Asked before the panel replaces the screen, so that its outcome is known there.
        setContactAddressState(ContactAddressState::unconfirmed, kContactUnconfirmed, contact);
        auto asking = askToConfirm(contact);
        co_await std::move(asking);
        if (!self)
            co_return std::nullopt;
    }
    // Set-up is cleared only after the confirmation request has finished.
    setNeedsProfileSetup(false);
    co_return std::nullopt;
}

QCoro::Task<> AuthViewModel::fetchUserProfile()
{
    if (!m_userSession)
        co_return;
    const QString uid = m_userSession->uid;
    QPointer<AuthViewModel> self(this);
    CloudDocumentRef ref = userDocument(uid);
    auto reading = m_db->getDocument(ref);
    CloudResult<CloudDocumentSnapshot> snapshot = co_await std::move(reading);
    if (!self || !m_userSession || m_userSession->uid != uid)
        co_return;
    if (!snapshot.ok()) {
        logLine(QStringLiteral("Error fetching profile: ") + describe(snapshot.error()));
        co_return;
    }
    // A missing document leaves the properties as they are; unlike the completion check, the
    // contact field takes the stored form.
    if (!snapshot->exists())
        co_return;
    const users::UserDocument profile = users::UserDocument::read(snapshot->data());
    setUserName(profile.profileName());
    setUserAvatarURL(profile.profileAvatarUrl());
    showStoredContactAddress(profile.profileContactEmail().toLower(), profile.verifiedContactEmail);
    setUserContactEmail(profile.profileContactEmail());
}

void AuthViewModel::keepContactEmail(const QString& stored)
{
    // The stored address is lower case; a check of the profile keeps the form typed while it is
    // the same address (a fetch of the profile shows what is stored).
    if (m_userContactEmail.compare(stored, Qt::CaseInsensitive) != 0)
        setUserContactEmail(stored);
}

QCoro::Task<AuthStatus> AuthViewModel::updateProfile(QString name, QString avatarURL)
{
    if (!m_userSession)
        co_return AuthError::own(kNoUserSession);
    // Only the name and the avatar are written; the contact fields stay as stored.
    const CloudMap fields{{users::fields::name, name}, {users::fields::avatarUrl, avatarURL}};
    auto saving = saveProfile(userDocument(m_userSession->uid), fields, name, avatarURL);
    co_return co_await std::move(saving);
}

QCoro::Task<AuthStatus> AuthViewModel::saveProfile(CloudDocumentRef ref, CloudMap fields, QString name,
                                                   QString avatarURL)
{
    QPointer<AuthViewModel> self(this);
    auto writing = m_db->setData(ref, fields, true);
    CloudResult<void> written = co_await std::move(writing);
    // The store's error is returned even if the view model is gone meanwhile.
    if (!written.ok())
        co_return fromCloudError(written.error());
    if (!self)
        co_return std::nullopt;
    // The name and avatar properties change only after the session rename has been tried.
    auto renaming = renameSession(name);
    co_await std::move(renaming);
    if (!self)
        co_return std::nullopt;
    setUserName(name);
    setUserAvatarURL(avatarURL);
    co_return std::nullopt;
}

QCoro::Task<> AuthViewModel::renameSession(QString name)
{
    const std::optional<User> user = m_auth->currentUser();
    // Signed out, or the session already has this name: no call.
    if (!user || user->displayName == name)
        co_return;
    auto renaming = m_auth->updateDisplayName(name);
    const AuthStatus error = co_await std::move(renaming);
    // The profile is saved all the same; the session keeps its name until the next save.
    if (error)
        logLine(QStringLiteral("Error updating display name: ") + error->localizedDescription());
}

// A read error writes nothing. The email is always written lower-cased; the name only when the
// profile's name is empty, with "Unknown" when the account has none; the avatar only when the
// profile has no avatar field at all, so a stored empty value stays.
QCoro::Task<> AuthViewModel::createUserDocument(User user)
{
    // The shared store, as at every sign-in, not the handle taken at creation.
    CloudStore* store = CloudStore::shared();
    if (!store)
        co_return;
    CloudDocumentRef ref = userDocument(user.uid);
    // A name or avatar the profile holds is the user's own (profile set-up, the account
    // screen): the account's values only fill in what is missing.
    auto reading = store->getDocument(ref);
    CloudResult<CloudDocumentSnapshot> snapshot = co_await std::move(reading);
    if (!snapshot.ok()) {
        logLine(QStringLiteral("Error creating user document: ") + describe(snapshot.error()));
        co_return;
    }
    const users::UserDocument profile = users::UserDocument::read(snapshot->data());
    CloudMap fields{{users::fields::email, user.email.value_or(QString()).toLower()}};
    if (profile.profileName().isEmpty())
        fields.insert(users::fields::name, user.displayName.value_or(QStringLiteral("Unknown")));
    if (!profile.avatarUrl)
        fields.insert(users::fields::avatarUrl, user.photoURL ? user.photoURL->toString(QUrl::FullyEncoded) : QString());
    auto writing = store->setData(ref, fields, true);
    CloudResult<void> written = co_await std::move(writing);
    if (!written.ok())
        logLine(QStringLiteral("Error creating user document: ") + describe(written.error()));
}

// Each step is awaited before the next, and only the shared hooks are used after the first step.
// The local-network services start only when enabled and not already advertising.
QCoro::Task<> AuthViewModel::finishSignIn(User user, QString providerName)
{
    // The hooks are shared, so they outlive this view model if it goes mid-way.
    std::shared_ptr<SignInHooks> hooks = m_hooks;
    // Each task is made before it is awaited: g++ 12 mishandles temporaries inside co_await.
    auto document = createUserDocument(user);
    co_await std::move(document);
    auto presence = hooks->startPresenceTracking();
    co_await std::move(presence);
    auto listener = hooks->startIncomingListener();
    co_await std::move(listener);
    auto invites = hooks->processPendingInvites();
    co_await std::move(invites);
    logLine(QStringLiteral("Successfully signed in with ") + providerName);
    if (hooks->lanEnabled() && !hooks->lanIsAdvertising())
        hooks->startLANServices();
}

// Listeners, presence, the client sign-outs and the key withdrawal all come before the auth
// sign-out; the local-network services stop and the session clears only when that sign-out
// succeeds.
AuthStatus AuthViewModel::signOut()
{
    m_hooks->stopIncomingListener();
    m_hooks->stopPresenceTracking();
    m_hooks->signOutGoogleClient();
    if (m_google)
        m_google->signOut();
    // This profile's key stops speaking for the account once it is signed out here.
    m_hooks->withdrawLANKey();
    if (AuthStatus error = m_auth->signOut()) {
        // Still signed in: pings and presence must not stop silently.
        m_hooks->startPresenceTracking();
        m_hooks->startIncomingListener();
        return error;
    }
    // The local-network services must not go on as the signed-out user; the next sign-in
    // starts them for the new one.
    m_hooks->stopLANServices();
    setUserSession(std::nullopt);
    // currentUserChanged is emitted only when a user was held.
    if (m_currentUser) {
        m_currentUser.reset();
        emit currentUserChanged();
    }
    return std::nullopt;
}

// Like every setter below, this one emits its signal only when the value differs, so setting the
// same value again is silent.
void AuthViewModel::setUserSession(const std::optional<User>& user)
{
    if (m_userSession == user)
        return;
    m_userSession = user;
    emit userSessionChanged();
}

void AuthViewModel::setNeedsProfileSetup(bool v)
{
    if (m_needsProfileSetup == v)
        return;
    m_needsProfileSetup = v;
    emit needsProfileSetupChanged();
}

void AuthViewModel::setUserName(const QString& v)
{
    if (m_userName == v)
        return;
    m_userName = v;
    emit userNameChanged();
}

void AuthViewModel::setUserAvatarURL(const QString& v)
{
    if (m_userAvatarURL == v)
        return;
    m_userAvatarURL = v;
    emit userAvatarURLChanged();
}

// The comparison is exact, so a change of case alone stores the new form and emits.
void AuthViewModel::setUserContactEmail(const QString& v)
{
    if (m_userContactEmail == v)
        return;
    m_userContactEmail = v;
    emit userContactEmailChanged();
}

void AuthViewModel::setIsUsingPrivateRelay(bool v)
{
    if (m_isUsingPrivateRelay == v)
        return;
    m_isUsingPrivateRelay = v;
    emit isUsingPrivateRelayChanged();
}
