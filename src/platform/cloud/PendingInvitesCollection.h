#pragma once
// The "pending_invites" collection: one document per e-mail address invited while it had no
// account, under the address itself (trimmed and lowercased). Its one field is an array of
// invitation maps, oldest first; the document goes once the invited person has signed in and
// every map was handled. Its name and field names are spelled here only.
#include "platform/cloud/CloudTypes.h"

#include <QStringList>

#include <optional>

namespace pendinginvitescollection {

inline const QString kCollection = QStringLiteral("pending_invites");

namespace fields {
inline const QString invites = QStringLiteral("invites");
} // namespace fields

// The fields of each map in "invites".
namespace inviteFields {
inline const QString fromUserId = QStringLiteral("from_user_id");
inline const QString fromUserName = QStringLiteral("from_user_name");
inline const QString createdAt = QStringLiteral("created_at"); // client time; read by nobody
} // namespace inviteFields

// Every field name above, the maps' too.
const QStringList& fieldNames();

CloudCollectionRef collection();
CloudDocumentRef document(const QString& address);
// "pending_invites/<address>", for reads by path.
QString path(const QString& address);

// The "invites" array as stored; none when the field is absent or not an array of maps.
// Appending treats none as an empty array; binding at sign-in leaves such a document alone.
std::optional<QList<CloudMap>> invitesOf(const CloudMap& data);
// The invitation an inviter appends.
CloudMap invitation(const QString& fromUserId, const QString& fromUserName, const CloudTimestamp& createdAt);

// One invitation map as read; a map without a text inviter id and name is skipped.
struct Invitation {
    std::optional<QString> fromUserId;
    std::optional<QString> fromUserName;

    static Invitation read(const CloudMap& map);
};

} // namespace pendinginvitescollection
