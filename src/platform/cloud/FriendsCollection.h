#pragma once
// The "friends" subcollection of a users document: users/<uid>/friends/<friendUid>, one side
// of a friendship, written in pairs when a request is accepted and deleted in pairs when the
// friendship ends. Its name and field names are spelled here only.
#include "platform/cloud/CloudTypes.h"

#include <QStringList>

#include <optional>

namespace friendscollection {

inline const QString kCollection = QStringLiteral("friends");

namespace fields {
inline const QString friendUserId = QStringLiteral("friend_user_id"); // equal to the document id
inline const QString addedAt = QStringLiteral("added_at");            // server time; read by nobody
} // namespace fields

// Every field name above.
const QStringList& fieldNames();

// users/<uid>/friends
CloudCollectionRef collection(const QString& uid);
CloudDocumentRef document(const QString& uid, const QString& friendUid);
// "users/<uid>/friends/<friendUid>", for reads by path.
QString path(const QString& uid, const QString& friendUid);

// The entry naming friendUid, as acceptance writes it (a plain set, replacing the document).
CloudMap entry(const QString& friendUid);

// A friends entry as read. Every reader skips an entry whose "friend_user_id" is absent or
// not a text.
struct FriendEntry {
    std::optional<QString> friendUserId;

    static FriendEntry read(const CloudMap& data);
};

} // namespace friendscollection
