/*
 * Manages friend requests against the cloud store. A live listener keeps the incoming pending
 * requests for the signed-in user's id. sendFriendRequest normalises the typed address and looks
 * it up first as a login address, then as a verified contact address. A match leads to duplicate
 * checks and a stored request; no match falls through to sendInvite, which appends to the
 * address's invitation document, stores a request with no target id, and tries to open a mail
 * draft. After sign-in, processPendingInvites binds those id-less requests to the new account.
 * Every awaited step checks a QPointer, since the object can be deleted while a call is pending.
 */
#include "cloud/FriendRequestViewModel.h"

#include "model/SettingsPath.h"
#include "platform/auth/AuthService.h"
#include "platform/cloud/FriendRequestsCollection.h"
#include "platform/cloud/FriendsCollection.h"
#include "platform/cloud/PendingInvitesCollection.h"
#include "platform/cloud/UsersCollection.h"
#include "platform/desktop/MailOpener.h"
#include "platform/log/Log.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSettings>

namespace {

namespace users = userscollection;
namespace friends = friendscollection;
namespace requests = friendrequestscollection;
namespace invites = pendinginvitescollection;

// Query-safe percent-encoding: everything but letters, digits and "-._~!$'()*,/:;?@" is
// encoded, so "&", "=" and "+" in a name cannot end the subject or body early.
QByteArray encodeQueryText(const QString& text)
{
    // Example: a name "A&B" becomes "A%26B" and a newline becomes "%0A", so the mailto query keeps
    // its subject and body apart.
    return QUrl::toPercentEncoding(text, QByteArrayLiteral("!$'()*,/:;?@"));
}

// The binding of one invited address: each inviter's pending requests to it get the user's
// id (a new request when none is left), then the invitation goes. Stops at the first error.
QCoro::Task<std::optional<CloudError>> bindAddress(CloudStore* db, QString address, QString uid)
{
    const CloudDocumentRef inviteRef = invites::document(address);
    auto reading = db->getDocument(inviteRef);
    const CloudResult<CloudDocumentSnapshot> invite = co_await std::move(reading);
    if (!invite)
        co_return invite.error();
    const std::optional<QList<CloudMap>> entries =
        invite->exists() ? invites::invitesOf(invite->data()) : std::nullopt;
    // With no invitation document, or no readable invites list in it, there is nothing to bind,
    // and no document is deleted.
    if (!entries)
        co_return std::nullopt;

    for (const CloudMap& entry : *entries) {
        const invites::Invitation invitation = invites::Invitation::read(entry);
        // Entries without an inviter id or name bind nothing, but they are still removed with the
        // document at the end.
        if (!invitation.fromUserId || !invitation.fromUserName)
            continue;
        const QString& inviterId = *invitation.fromUserId;

        auto readingInviter = db->getDocument(users::document(inviterId));
        const CloudResult<CloudDocumentSnapshot> inviter = co_await std::move(readingInviter);
        if (!inviter)
            co_return inviter.error();
        // The inviter's email is read again from their user document, so the request carries the
        // inviter's current address.
        const QString inviterEmail = users::UserDocument::read(inviter->data()).inviterEmail();

        const CloudQuery open = requests::collection()
                                    .whereEqualTo(requests::fields::fromUserId, inviterId)
                                    .whereEqualTo(requests::fields::toEmail, address)
                                    .whereEqualTo(requests::fields::status, requests::kPending);
        auto querying = db->getDocuments(open);
        const CloudResult<CloudQuerySnapshot> found = co_await std::move(querying);
        if (!found)
            co_return found.error();

        // No pending request from this inviter to the address is left, so a new one is created
        // already bound to the user's id.
        if (found->isEmpty()) {
            const CloudMap data = requests::newRequest(inviterId, *invitation.fromUserName, inviterEmail, uid, address);
            auto adding = db->addDocument(requests::collection(), data);
            const CloudResult<CloudDocumentRef> added = co_await std::move(adding);
            if (!added)
                co_return added.error();
            continue;
        }
        // Only toUserId is set on each matching request; the status stays pending, so the new
        // account's listener picks the request up.
        for (const CloudDocumentSnapshot& request : found->documents()) {
            const CloudMap bound{{requests::fields::toUserId, uid}};
            auto updating = db->updateData(request.reference(), bound);
            const CloudResult<void> updated = co_await std::move(updating);
            if (!updated)
                co_return updated.error();
        }
    }

    // The document is deleted only after every entry is handled. An earlier error leaves it for
    // the next sign-in, when requests added before the error are found by the query and updated
    // instead of being added twice.
    auto deleting = db->deleteDocument(inviteRef);
    const CloudResult<void> deleted = co_await std::move(deleting);
    if (!deleted)
        co_return deleted.error();
    co_return std::nullopt;
}

} // namespace

// A default Environment means the shared store and auth service, the shared mail opener, and the
// profile's settings file.
FriendRequestViewModel::FriendRequestViewModel(QObject* parent) : FriendRequestViewModel(Environment{}, parent) {}

// The listener's three callbacks drive the busy flag, the error text and showRequests; m_env is
// declared before m_listener, so it is already set when the listener is built.
FriendRequestViewModel::FriendRequestViewModel(Environment env, QObject* parent)
    : QObject(parent),
      m_env(std::move(env)),
      m_listener({[this](bool loading) { setIsLoading(loading); },
                  [this](const QString& text) { setErrorMessage(text); },
                  [this](const QList<CloudDocumentSnapshot>& documents) { showRequests(documents); }})
{
    // Only db and auth are resolved here; the mail opener is resolved in openInviteMail, and the
    // settings file on each downloadPage call.
    if (!m_env.db)
        m_env.db = CloudStore::shared();
    if (!m_env.auth)
        m_env.auth = AuthService::shared();
}

// Stops the listener, whose callbacks capture this object.
FriendRequestViewModel::~FriendRequestViewModel()
{
    stopListening();
}

void FriendRequestViewModel::setIsLoading(bool loading)
{
    // Busy and invitation text signal only on a change, while the two message setters below signal
    // every time, so the same error reported twice is signalled twice.
    if (m_isLoading == loading)
        return;
    m_isLoading = loading;
    emit isLoadingChanged();
}

void FriendRequestViewModel::setErrorMessage(const std::optional<QString>& text)
{
    m_errorMessage = text;
    emit errorMessageChanged();
}

void FriendRequestViewModel::setSuccessMessage(const std::optional<QString>& text)
{
    m_successMessage = text;
    emit successMessageChanged();
}

void FriendRequestViewModel::setInvitationText(const std::optional<QString>& text)
{
    if (m_invitationText == text)
        return;
    m_invitationText = text;
    emit invitationTextChanged();
}

void FriendRequestViewModel::finishWithError(const QString& text)
{
    setIsLoading(false);
    setErrorMessage(text);
}

// Self is checked first: once the object is gone the caller stops whatever the result was, and
// finishWithError is never called on a destroyed object.
template <typename T>
bool FriendRequestViewModel::stopped(const QPointer<FriendRequestViewModel>& self, const CloudResult<T>& result,
                                     const QString& prefix)
{
    if (!self)
        return true;
    if (result)
        return false;
    self->finishWithError(prefix + result.error().localizedDescription());
    return true;
}

std::optional<QString> FriendRequestViewModel::normalizedAddress(const QString& typed)
{
    // Built once and anchored, so the whole address must match: local part, "@", domain, a dot and
    // 2 to 64 letters.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,64}")));
    const QString address = typed.trimmed().toLower();
    // The length limit applies after trimming, so surrounding spaces do not count against the 254
    // characters.
    if (address.size() > kMaxAddressLength || !pattern.match(address).hasMatch())
        return std::nullopt;
    return address;
}

FriendRequest FriendRequestViewModel::makeFriendRequest(const CloudDocumentSnapshot& document)
{
    const requests::FriendRequestDocument d = requests::FriendRequestDocument::read(document.data());
    FriendRequest r;
    r.id = document.documentId();
    r.fromUserId = d.listedFromUserId();
    r.fromUserName = d.listedFromUserName();
    r.fromUserEmail = d.listedFromUserEmail();
    r.toUserId = d.toUserId;
    r.toEmail = d.listedToEmail();
    // A status text that statusFromRawValue does not recognise is listed as pending.
    r.status = FriendRequest::statusFromRawValue(d.listedStatus()).value_or(FriendRequest::RequestStatus::pending);
    r.createdAt = d.listedCreatedAt(QDateTime::currentDateTimeUtc());
    return r;
}

namespace {

// The subject and body helpers are shared by inviteText and inviteMailUrl, so the copyable text
// always matches the mail draft.
QString inviteSubject(const QString& name)
{
    return name + QStringLiteral(" wants to connect with you on Brelvo!");
}

QString inviteBody(const QString& name, const QString& downloadPage)
{
    return QStringLiteral("Hey!\n\n") + name + QStringLiteral(" wants to add you as a friend on Brelvo.\n\n")
        + QStringLiteral("Download the app to connect: ") + downloadPage + QStringLiteral("\n\nSee you there!");
}

} // namespace

QString FriendRequestViewModel::inviteText(const QString& name, const QString& downloadPage)
{
    return inviteSubject(name) + QStringLiteral("\n\n") + inviteBody(name, downloadPage);
}

QString FriendRequestViewModel::noMailAppMessage(const QString& address)
{
    return QStringLiteral("No mail app could be opened. The invite is saved: copy it and send it to ") + address
        + QStringLiteral(" another way.");
}

QUrl FriendRequestViewModel::inviteMailUrl(const QString& address, const QString& name, const QString& downloadPage)
{
    const QString subject = inviteSubject(name);
    const QString body = inviteBody(name, downloadPage);
    // The address is encoded with "@" kept as is. The subject and body use the query encoding
    // above, so "&" and "=" inside a name cannot start a new query field.
    const QByteArray text = QByteArrayLiteral("mailto:") + QUrl::toPercentEncoding(address, QByteArrayLiteral("@"))
        + QByteArrayLiteral("?subject=") + encodeQueryText(subject) + QByteArrayLiteral("&body=")
        + encodeQueryText(body);
    // Strict parsing yields an invalid URL on malformed input; openInviteMail checks for that and
    // reports no hand-over.
    return QUrl::fromEncoded(text, QUrl::StrictMode);
}

QString FriendRequestViewModel::downloadPage() const
{
    // Settings are read on every call, so a changed page takes effect without a restart; a blank
    // value falls back to the default page.
    QSettings settings(m_env.settingsFile.isEmpty() ? settingsFilePath() : m_env.settingsFile, QSettings::IniFormat);
    const QString page = settings.value(QLatin1String(kDownloadPageKey)).toString().trimmed();
    return page.isEmpty() ? defaultDownloadPage() : page;
}

void FriendRequestViewModel::startListening()
{
    // The query is rebuilt for each signed-in uid. Invitations to an address carry no toUserId, so
    // they appear here only after processPendingInvites binds them.
    m_listener.start(
        m_env.db, m_env.auth,
        [](const QString& uid) {
            return requests::collection()
                .whereEqualTo(requests::fields::toUserId, uid)
                .whereEqualTo(requests::fields::status, requests::kPending);
        },
        this);
}

void FriendRequestViewModel::showRequests(const QList<CloudDocumentSnapshot>& documents)
{
    // Each snapshot replaces the whole list and signals once, even when nothing changed.
    QList<FriendRequest> list;
    for (const CloudDocumentSnapshot& doc : documents)
        list.append(makeFriendRequest(doc));
    m_incomingRequests = list;
    emit incomingRequestsChanged();
}

void FriendRequestViewModel::stopListening()
{
    m_listener.stop();
}

QCoro::Task<> FriendRequestViewModel::sendFriendRequest(QString email)
{
    // These early checks fail before the busy flag is raised, so it stays false, and earlier
    // success or invitation text is not cleared.
    const std::optional<User> user = m_env.auth->currentUser();
    if (!user) {
        setErrorMessage(QStringLiteral("Not logged in"));
        co_return;
    }
    const std::optional<QString> address = normalizedAddress(email);
    if (!address) {
        setErrorMessage(QStringLiteral("Please enter a valid email address"));
        co_return;
    }
    // The login email is lowercased to match the normalised address; an account found through its
    // contact address is checked again after the lookup.
    if (user->email && user->email->toLower() == *address) {
        setErrorMessage(QStringLiteral("You cannot add yourself as a friend"));
        co_return;
    }
    // Messages and any held invitation text are cleared before the store calls, so only this
    // attempt's outcome shows.
    setIsLoading(true);
    setErrorMessage(std::nullopt);
    setSuccessMessage(std::nullopt);
    setInvitationText(std::nullopt);

    QPointer<FriendRequestViewModel> self(this);
    CloudStore* db = m_env.db;
    const QString failed = QStringLiteral("Failed to send request: ");

    // The account whose login address it is, else the one whose contact address it is: a
    // contact address counts once proven its owner's (through the mailed link; on the
    // embedded cloud, as soon as it is given).
    std::optional<QString> target;
    // Login addresses are searched first, and the first matching document wins; e.g. an address
    // that is one account's login and another's contact goes to the login owner.
    for (const QString& field : {users::fields::email, users::fields::verifiedContactEmail}) {
        auto querying = db->getDocuments(users::collection().whereEqualTo(field, *address));
        const CloudResult<CloudQuerySnapshot> found = co_await std::move(querying);
        if (stopped(self, found, failed))
            co_return;
        if (!found->isEmpty()) {
            target = found->documents().first().documentId();
            break;
        }
    }

    const QString name = user->displayName.value_or(QStringLiteral("Someone"));
    const QString senderEmail = user->email.value_or(QString());
    // The invite path lowers the busy flag itself and sets its own messages.
    if (!target) {
        auto inviting = sendInvite(*address, user->uid, name, senderEmail);
        co_await std::move(inviting);
        co_return;
    }
    // The contact-address lookup can find the user's own account.
    if (*target == user->uid) {
        finishWithError(QStringLiteral("You cannot add yourself as a friend"));
        co_return;
    }

    // The user's own friends collection is searched for an entry naming the target.
    const CloudQuery isFriend = friends::collection(user->uid).whereEqualTo(friends::fields::friendUserId, *target);
    auto checkingFriends = db->getDocuments(isFriend);
    const CloudResult<CloudQuerySnapshot> friendship = co_await std::move(checkingFriends);
    if (stopped(self, friendship, failed))
        co_return;
    if (!friendship->isEmpty()) {
        finishWithError(QStringLiteral("You are already friends with this person"));
        co_return;
    }

    // Only the user's own pending request to the target blocks; a pending request from the target
    // to the user does not.
    const CloudQuery sent = requests::collection()
                                .whereEqualTo(requests::fields::fromUserId, user->uid)
                                .whereEqualTo(requests::fields::toUserId, *target)
                                .whereEqualTo(requests::fields::status, requests::kPending);
    auto checkingSent = db->getDocuments(sent);
    const CloudResult<CloudQuerySnapshot> pending = co_await std::move(checkingSent);
    if (stopped(self, pending, failed))
        co_return;
    if (!pending->isEmpty()) {
        finishWithError(QStringLiteral("Friend request already sent"));
        co_return;
    }

    // The request records both the target id and the typed address.
    auto adding =
        db->addDocument(requests::collection(), requests::newRequest(user->uid, name, senderEmail, *target, *address));
    const CloudResult<CloudDocumentRef> added = co_await std::move(adding);
    if (stopped(self, added, failed))
        co_return;
    setIsLoading(false);
    setSuccessMessage(QStringLiteral("Friend request sent!"));
}

QCoro::Task<> FriendRequestViewModel::sendInvite(QString email, QString fromUserId, QString fromUserName,
                                                 QString fromUserEmail)
{
    QPointer<FriendRequestViewModel> self(this);
    CloudStore* db = m_env.db;
    const QString failed = QStringLiteral("Failed to send invite: ");
    const CloudDocumentRef inviteRef = invites::document(email);

    auto reading = db->getDocument(inviteRef);
    const CloudResult<CloudDocumentSnapshot> invite = co_await std::move(reading);
    if (stopped(self, invite, failed))
        co_return;
    // The existing invitations are kept and the new one appended, so several inviters (or the same
    // inviter twice) can wait on one address; an unreadable list counts as empty.
    const QList<CloudMap> earlier =
        invite->exists() ? invites::invitesOf(invite->data()).value_or(QList<CloudMap>{}) : QList<CloudMap>{};
    CloudArray all;
    for (const CloudMap& entry : earlier)
        all.append(entry);
    all.append(invites::invitation(fromUserId, fromUserName, CloudTimestamp::now()));

    auto writing = db->setData(inviteRef, CloudMap{{invites::fields::invites, all}}, true);
    const CloudResult<void> written = co_await std::move(writing);
    if (stopped(self, written, failed))
        co_return;

    // The request has a null toUserId and the address as toEmail, which is what bindAddress
    // searches for later.
    const CloudMap request = requests::newRequest(fromUserId, fromUserName, fromUserEmail, CloudValue::null(), email);
    auto adding = db->addDocument(requests::collection(), request);
    const CloudResult<CloudDocumentRef> added = co_await std::move(adding);
    if (stopped(self, added, failed))
        co_return;

    // The invitation is recorded either way; when no mail application took it, the user is
    // told so and may copy the text instead.
    auto opening = openInviteMail(email, fromUserName);
    const bool handedOver = co_await std::move(opening);
    if (!self)
        co_return;
    setIsLoading(false);
    if (handedOver) {
        setSuccessMessage(QStringLiteral("Mail app opened to send invite!"));
        co_return;
    }
    // Without a mail hand-over the request is still stored; the copyable text and the error are
    // set together, after the busy flag is lowered.
    setInvitationText(inviteText(fromUserName, downloadPage()));
    setErrorMessage(noMailAppMessage(email));
}

QCoro::Task<bool> FriendRequestViewModel::openInviteMail(QString address, QString name)
{
    // A URL that cannot be built is logged and counts the same as a mail application refusing it.
    const QUrl url = inviteMailUrl(address, name, downloadPage());
    if (!url.isValid()) {
        logLine(QStringLiteral("FriendRequestViewModel: The invitation mail could not be prepared"));
        co_return false;
    }
    MailOpener* mail = m_env.mail ? m_env.mail : MailOpener::shared();
    auto opening = mail->open(url);
    if (!co_await std::move(opening)) {
        logLine(QStringLiteral("FriendRequestViewModel: No mail application could be opened for the invitation"));
        co_return false;
    }
    co_return true;
}

QCoro::Task<> FriendRequestViewModel::acceptRequest(FriendRequest request)
{
    const std::optional<User> user = m_env.auth->currentUser();
    if (!user || !request.id) {
        setErrorMessage(QStringLiteral("Invalid request"));
        co_return;
    }
    setIsLoading(true);
    // Friend entries are written in both users' collections, keyed by the other user's id.
    const CloudDocumentRef mine = friends::document(user->uid, request.fromUserId);
    const CloudDocumentRef theirs = friends::document(request.fromUserId, user->uid);
    // The status change and both friend entries are committed as one batch, so either all three
    // are written or none is.
    CloudWriteBatch batch;
    batch.updateData(requests::document(*request.id), {{requests::fields::status, requests::kAccepted}})
        .setData(mine, friends::entry(request.fromUserId))
        .setData(theirs, friends::entry(user->uid));

    QPointer<FriendRequestViewModel> self(this);
    auto committing = m_env.db->commit(batch);
    const CloudResult<void> committed = co_await std::move(committing);
    if (stopped(self, committed, QStringLiteral("Failed to accept request: ")))
        co_return;
    setIsLoading(false);
    setSuccessMessage(QStringLiteral("Friend request accepted!"));
}

// Unlike accept, no signed-in user is needed, and failure is reported without stopped(); success
// sets no message.
QCoro::Task<> FriendRequestViewModel::rejectRequest(FriendRequest request)
{
    if (!request.id) {
        setErrorMessage(QStringLiteral("Invalid request"));
        co_return;
    }
    setIsLoading(true);
    QPointer<FriendRequestViewModel> self(this);
    const CloudMap rejected{{requests::fields::status, requests::kRejected}};
    auto updating = m_env.db->updateData(requests::document(*request.id), rejected);
    const CloudResult<void> updated = co_await std::move(updating);
    if (!self)
        co_return;
    setIsLoading(false);
    if (!updated)
        setErrorMessage(QStringLiteral("Failed to reject request: ") + updated.error().localizedDescription());
}

// Touches no published state: no busy flag and no messages, only log lines.
QCoro::Task<> FriendRequestViewModel::processPendingInvites()
{
    const std::optional<User> user = m_env.auth->currentUser();
    if (!user || !user->email || user->email->isEmpty())
        co_return;
    // Kept in locals: the owner may drop this object while the binding runs.
    CloudStore* db = m_env.db;
    const QString uid = user->uid;
    const QString login = user->email->toLower();

    // The contact address counts once proven the user's (a server's mailed link; on the
    // embedded cloud, given at profile set-up): invitations to a merely typed one stay for
    // whoever proves it.
    std::optional<QString> contact;
    auto reading = db->getDocument(users::document(uid));
    const CloudResult<CloudDocumentSnapshot> own = co_await std::move(reading);
    // When the user document cannot be read, only the login address is bound.
    if (own)
        contact = users::UserDocument::read(own->data()).verifiedContactEmail;
    else
        logLine(QStringLiteral("Error fetching user document: ") + own.error().toString());

    QStringList addresses{login};
    // The contact address is added only when it differs from the login address, so the same
    // invitations are not bound twice.
    if (contact && !contact->isEmpty() && *contact != login)
        addresses.append(*contact);
    // Each address is bound on its own; an error on one is logged and the next is still tried.
    for (const QString& address : addresses) {
        auto binding = bindAddress(db, address, uid);
        const std::optional<CloudError> error = co_await std::move(binding);
        if (error)
            logLine(QStringLiteral("Error checking pending invites for ") + address + QStringLiteral(": ")
                    + error->toString());
    }
}
