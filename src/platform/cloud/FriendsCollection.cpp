/*
 * Builds the references, the path text and the stored map for one side of a friendship, kept under
 * a user's document in the friends subcollection and keyed by the friend's id. It also reads an
 * entry back, giving its friend id as an optional text.
 */
#include "platform/cloud/FriendsCollection.h"

#include "platform/cloud/UsersCollection.h"

namespace friendscollection {

const QStringList& fieldNames()
{
    static const QStringList names{fields::friendUserId, fields::addedAt};
    return names;
}

CloudCollectionRef collection(const QString& uid)
{
    return userscollection::document(uid).collection(kCollection);
}

CloudDocumentRef document(const QString& uid, const QString& friendUid)
{
    return collection(uid).document(friendUid);
}

QString path(const QString& uid, const QString& friendUid)
{
    return userscollection::path(uid) + QLatin1Char('/') + kCollection + QLatin1Char('/') + friendUid;
}

CloudMap entry(const QString& friendUid)
{
    // The added time is left for the server to fill in at write.
    return {{fields::friendUserId, friendUid}, {fields::addedAt, CloudValue::serverTimestamp()}};
}

FriendEntry FriendEntry::read(const CloudMap& data)
{
    return {cloudOptional<QString>(data, fields::friendUserId)};
}

} // namespace friendscollection
