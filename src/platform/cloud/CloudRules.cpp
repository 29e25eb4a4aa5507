#include "platform/cloud/CloudRules.h"

#include "platform/cloud/FriendRequestsCollection.h"
#include "platform/cloud/FriendsCollection.h"
#include "platform/cloud/PendingInvitesCollection.h"
#include "platform/cloud/UsersCollection.h"
#include "platform/cloud/IncomingPingsCollection.h"

namespace cloudrules {
namespace {

namespace users = userscollection;
namespace friends = friendscollection;
namespace requests = friendrequestscollection;
namespace invites = pendinginvitescollection;

enum class Kind { None, User, Friend, Ping, Request, Invite };

Kind kindOf(const QStringList& s)
{
    if (s.size() == 2 && s[0] == users::kCollection)
        return Kind::User;
    if (s.size() == 4 && s[0] == users::kCollection && s[2] == friends::kCollection)
        return Kind::Friend;
    if (s.size() == 4 && s[0] == users::kCollection && s[2] == IncomingPingsCollection::kName)
        return Kind::Ping;
    if (s.size() == 2 && s[0] == requests::kCollection)
        return Kind::Request;
    if (s.size() == 2 && s[0] == invites::kCollection)
        return Kind::Invite;
    return Kind::None;
}

std::optional<QString> text(const std::optional<CloudMap>& m, const QString& f)
{
    if (!m)
        return std::nullopt;
    return cloudOptional<QString>(*m, f);
}

std::optional<bool> boolean(const std::optional<CloudMap>& m, const QString& f)
{
    if (!m)
        return std::nullopt;
    return cloudOptional<bool>(*m, f);
}

// The addresses a user holds: the verified login address, and the contact address the auth
// side proved theirs (a mailed link opened; on the embedded backend, the one given), read
// from their users document only when the login address is not the one asked about.
bool holds(const CloudUser& user, const std::optional<QString>& address, const Loader& load)
{
    if (!address || address->isEmpty())
        return false;
    const QString own = user.email.toLower();
    if (!own.isEmpty() && *address == own)
        return true;
    return load && text(load(users::path(user.uid)), users::fields::verifiedContactEmail) == *address;
}

// The same addresses, listed.
QStringList addressesOf(const CloudUser& user, const Loader& load)
{
    QStringList out;
    if (!user.email.isEmpty())
        out << user.email.toLower();
    const std::optional<QString> proven = text(load(users::path(user.uid)), users::fields::verifiedContactEmail);
    if (proven && !proven->isEmpty() && !out.contains(*proven))
        out << *proven;
    return out;
}

// The name a writer's own account goes by on requests and invitations.
QString accountName(const CloudUser& u)
{
    return u.displayName.isEmpty() ? QStringLiteral("Someone") : u.displayName;
}

// A field the writers set to server time: when sent, it is the placeholder, never a client value.
bool serverTimeIfSent(const Write& w, const QString& f)
{
    auto it = w.sent.constFind(f);
    return it == w.sent.cend() || it.value().isServerTimestamp();
}

bool serverTimeSent(const Write& w, const QString& f)
{
    return w.sent.contains(f) && serverTimeIfSent(w, f);
}

bool isRequestParty(const CloudUser& u, const std::optional<CloudMap>& d, const Loader& load)
{
    return text(d, requests::fields::fromUserId) == u.uid || text(d, requests::fields::toUserId) == u.uid ||
           holds(u, text(d, requests::fields::toEmail), load);
}

QList<CloudMap> invitesOf(const std::optional<CloudMap>& d)
{
    if (!d)
        return {};
    return invites::invitesOf(*d).value_or(QList<CloudMap>{});
}

bool userWrite(const CloudUser& u, const Write& w)
{
    if (w.segments[1] != u.uid || !w.after)
        return false; // written only by its owner, never deleted
    if (!serverTimeIfSent(w, users::fields::lastPing))
        return false;
    if (w.changed.contains(users::fields::email)) {
        const std::optional<QString> email = text(w.after, users::fields::email);
        if (!email || !(email->isEmpty() || *email == u.email.toLower()))
            return false;
    }
    // The proven contact address is only ever cleared by its owner, and it never stands
    // beside another contact address.
    const QString& verified = users::fields::verifiedContactEmail;
    const QString& contact = users::fields::contactEmail;
    const std::optional<QString> proven = text(w.after, verified);
    if (w.changed.contains(verified) && w.after->contains(verified) && proven != QString())
        return false;
    if (w.changed.contains(contact) && proven && !proven->isEmpty() && proven != text(w.after, contact))
        return false;
    return true;
}

bool friendWrite(const CloudUser& u, const Write& w, const BatchFacts& facts)
{
    const QString& owner = w.segments[1];
    const QString& other = w.segments[3];
    if (u.uid != owner && u.uid != other)
        return false;
    if (!w.after)
        return true; // either friend may end the friendship
    const CloudMap& a = *w.after;
    if (a.size() != 2 || cloudOptional<QString>(a, friends::fields::friendUserId) != other ||
        !serverTimeSent(w, friends::fields::addedAt))
        return false;
    for (const auto& [receiver, sender] : facts.accepted) {
        if ((owner == receiver && other == sender) || (owner == sender && other == receiver))
            return true;
    }
    return false;
}

bool pingWrite(const CloudUser& u, const Write& w, const Loader& load)
{
    const QString& receiver = w.segments[1];
    if (!w.after)
        return u.uid == receiver;
    if (!w.before) {
        // A friend of the receiver, in their own name (as their users document has it), unread,
        // sent now.
        if (text(w.after, IncomingPingsCollection::kSenderId) != u.uid ||
            boolean(w.after, IncomingPingsCollection::kRead) != false ||
            !serverTimeSent(w, IncomingPingsCollection::kTimestamp))
            return false;
        const std::optional<CloudMap> sender = load(users::path(u.uid));
        const QString name = users::UserDocument::read(sender.value_or(CloudMap{})).senderName();
        if (text(w.after, IncomingPingsCollection::kSenderName) != name)
            return false;
        return load(friends::path(receiver, u.uid)).has_value();
    }
    if (u.uid != receiver)
        return false;
    for (const QString& f : w.changed)
        if (f != IncomingPingsCollection::kRead)
            return false;
    return w.changed.isEmpty() || boolean(w.after, IncomingPingsCollection::kRead) == true;
}

bool requestWrite(const CloudUser& u, const Write& w, const Loader& load)
{
    if (!w.after)
        return false; // requests are never deleted
    const QString& createdAt = requests::fields::createdAt;
    if (!serverTimeIfSent(w, createdAt))
        return false;
    const QString& status = requests::fields::status;
    const QString& toUser = requests::fields::toUserId;
    const QString& toEmail = requests::fields::toEmail;
    const QString& from = requests::fields::fromUserId;
    if (!w.before) {
        if (text(w.after, status) != requests::kPending || !serverTimeSent(w, createdAt))
            return false;
        const std::optional<QString> sender = text(w.after, from);
        if (!sender)
            return false;
        const std::optional<QString> name = text(w.after, requests::fields::fromUserName);
        const std::optional<QString> email = text(w.after, requests::fields::fromUserEmail);
        if (*sender == u.uid)
            return name == accountName(u) && email == u.email;
        // The invited person creates the request an inviter's invitation stands for, in the
        // inviter's name as the invitation and the inviter's users document hold it.
        const std::optional<QString> address = text(w.after, toEmail);
        if (text(w.after, toUser) != u.uid || !holds(u, address, load))
            return false;
        if (email != text(load(users::path(*sender)), users::fields::email).value_or(QString()))
            return false;
        for (const CloudMap& invite : invitesOf(load(invites::path(*address)))) {
            const invites::Invitation i = invites::Invitation::read(invite);
            if (i.fromUserId == *sender && i.fromUserName == name)
                return true;
        }
        return false;
    }
    if (w.changed.isEmpty())
        return isRequestParty(u, w.before, load);
    if (w.changed == QSet<QString>{status}) {
        const std::optional<QString> next = text(w.after, status);
        return text(w.before, toUser) == u.uid && text(w.before, status) == requests::kPending &&
               (next == requests::kAccepted || next == requests::kRejected);
    }
    if (w.changed == QSet<QString>{toUser}) {
        return holds(u, text(w.before, toEmail), load) && !text(w.before, toUser) && text(w.after, toUser) == u.uid;
    }
    return false;
}

bool inviteWrite(const CloudUser& u, const Write& w, const Loader& load)
{
    const QString& address = w.segments[1];
    if (!w.after)
        return holds(u, address, load);
    for (const QString& f : w.changed)
        if (f != invites::fields::invites)
            return false;
    const std::optional<QList<CloudMap>> next = invites::invitesOf(*w.after);
    if (!next)
        return false;
    const QList<CloudMap> old = invitesOf(w.before);
    if (next->size() < old.size() || next->mid(0, old.size()) != old)
        return false; // append only
    for (qsizetype i = old.size(); i < next->size(); ++i) {
        const invites::Invitation added = invites::Invitation::read(next->at(i));
        if (added.fromUserId != u.uid || added.fromUserName != accountName(u))
            return false;
    }
    return true;
}

} // namespace

CloudError permissionDenied()
{
    return CloudError(CloudError::Code::PermissionDenied, QStringLiteral("Missing or insufficient permissions."));
}

namespace {

// The fields a lookup by address may find a users document by: the login address and the
// contact address once proven (a self-declared one finds nobody).
bool isAddressField(const QString& f)
{
    return f == users::fields::email || f == users::fields::verifiedContactEmail;
}

bool hasPendingRequest(const Reader& reader, const QString& from, const QString& to, const QStringList& toEmails)
{
    const CloudCollectionRef all = requests::collection();
    const CloudValue pending(requests::kPending);
    if (!reader.find(all.whereEqualTo(requests::fields::fromUserId, from)
                         .whereEqualTo(requests::fields::toUserId, to)
                         .whereEqualTo(requests::fields::status, pending))
             .isEmpty())
        return true;
    for (const QString& toEmail : toEmails) {
        if (!reader.find(all.whereEqualTo(requests::fields::fromUserId, from)
                             .whereEqualTo(requests::fields::toEmail, toEmail)
                             .whereEqualTo(requests::fields::status, pending))
                 .isEmpty())
            return true;
    }
    return false;
}

// A users document is read by its owner, their friends, whoever it has a pending request out
// to and whoever holds an invitation from its owner. The sender of a request sees nothing of
// the receiver's until it is accepted: none of the sender's screens shows any of it.
bool userReadable(const CloudUser& u, const QString& owner, const Reader& reader)
{
    if (u.uid == owner)
        return true;
    if (reader.load(friends::path(owner, u.uid)) || reader.load(friends::path(u.uid, owner)))
        return true;
    const QStringList addresses = addressesOf(u, reader.load);
    if (hasPendingRequest(reader, owner, u.uid, addresses))
        return true;
    for (const QString& address : addresses) {
        for (const CloudMap& invite : invitesOf(reader.load(invites::path(address))))
            if (invites::Invitation::read(invite).fromUserId == owner)
                return true;
    }
    return false;
}

} // namespace

bool canRead(const CloudUser& user, const QStringList& segments, const std::optional<CloudMap>& data,
             const Reader& reader)
{
    if (!user.isSignedIn())
        return false;
    switch (kindOf(segments)) {
    case Kind::User: return userReadable(user, segments[1], reader);
    case Kind::Invite: return true; // by its address only: the collection is never listed
    case Kind::Friend: return user.uid == segments[1] || user.uid == segments[3];
    case Kind::Ping: return user.uid == segments[1];
    case Kind::Request: return !data || isRequestParty(user, data, reader.load);
    case Kind::None: return false;
    }
    return false;
}

bool canQuery(const CloudUser& user, const CloudQuery& query, const Loader& load)
{
    if (!user.isSignedIn())
        return false;
    const QStringList c = query.collection().segments();
    if (c.size() == 1) {
        // Requests are listed only by a filter that makes the reader a party of every match:
        // refused before looking, a query never tells whether others' requests exist.
        if (c[0] == requests::kCollection) {
            for (const CloudQuery::Filter& f : query.filters()) {
                if (f.op != CloudQuery::Filter::Op::Equal || !f.value.isText())
                    continue;
                const QString v = f.value.toText();
                if (((f.field == requests::fields::fromUserId || f.field == requests::fields::toUserId) && v == user.uid) ||
                    (f.field == requests::fields::toEmail && holds(user, v, load)))
                    return true;
            }
            return false;
        }
        if (c[0] != users::kCollection)
            return false; // pending invitations are read by address, never listed
        // Users are found by one exact, non-empty address and nothing else.
        const QList<CloudQuery::Filter>& f = query.filters();
        return f.size() == 1 && f[0].op == CloudQuery::Filter::Op::Equal && isAddressField(f[0].field) &&
               f[0].value.isText() && !f[0].value.toText().isEmpty() && !query.orderField();
    }
    // A user's friends and incoming pings are listed only by that user.
    if (c.size() == 3 && c[0] == users::kCollection)
        return (c[2] == friends::kCollection || c[2] == IncomingPingsCollection::kName) && c[1] == user.uid;
    return false;
}

std::optional<CloudMap> queryView(const CloudUser& user, const CloudQuery& query, const QString& id,
                                  const CloudMap& data, const Reader& reader)
{
    QStringList segments = query.collection().segments();
    segments << id;
    if (kindOf(segments) == Kind::User) {
        // A lookup by address learns whose address it is, nothing more.
        if (!canQuery(user, query, reader.load))
            return std::nullopt;
        const QString field = query.filters().first().field;
        return CloudMap{{field, data.value(field)}};
    }
    if (!canRead(user, segments, data, reader))
        return std::nullopt;
    return data;
}

BatchFacts batchFacts(const CloudUser& user, const QList<Write>& writes)
{
    BatchFacts facts;
    for (const Write& w : writes) {
        if (kindOf(w.segments) != Kind::Request || !w.before || !w.after)
            continue;
        if (text(w.before, requests::fields::toUserId) != user.uid ||
            text(w.before, requests::fields::status) != requests::kPending ||
            text(w.after, requests::fields::status) != requests::kAccepted)
            continue;
        if (std::optional<QString> sender = text(w.before, requests::fields::fromUserId))
            facts.accepted.append({user.uid, *sender});
    }
    return facts;
}

bool canWrite(const CloudUser& user, const Write& w, const BatchFacts& facts, const Loader& load)
{
    if (!user.isSignedIn())
        return false;
    switch (kindOf(w.segments)) {
    case Kind::User: return userWrite(user, w);
    case Kind::Friend: return friendWrite(user, w, facts);
    case Kind::Ping: return pingWrite(user, w, load);
    case Kind::Request: return requestWrite(user, w, load);
    case Kind::Invite: return inviteWrite(user, w, load);
    case Kind::None: return false;
    }
    return false;
}

} // namespace cloudrules
