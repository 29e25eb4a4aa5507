/*
 * Builds references and new documents for the friend-requests collection, and reads stored
 * requests back field by field into optionals that the listed accessors turn into the request
 * list's defaults.
 */
#include "platform/cloud/FriendRequestsCollection.h"

namespace friendrequestscollection {

const QStringList& fieldNames()
{
    static const QStringList names{fields::fromUserId, fields::fromUserName, fields::fromUserEmail, fields::toUserId,
                                   fields::toEmail, fields::status, fields::createdAt};
    return names;
}

CloudCollectionRef collection()
{
    return CloudCollectionRef(kCollection);
}

CloudDocumentRef document(const QString& requestId)
{
    return collection().document(requestId);
}

CloudMap newRequest(const QString& fromUserId, const QString& fromUserName, const QString& fromUserEmail,
                    const CloudValue& toUserId, const QString& toEmail)
{
    // created_at holds the server-time placeholder, so the store puts in its own clock when the
    // add lands.
    return {
        {fields::fromUserId, fromUserId},
        {fields::fromUserName, fromUserName},
        {fields::fromUserEmail, fromUserEmail},
        {fields::toUserId, toUserId},
        {fields::toEmail, toEmail},
        {fields::status, kPending},
        {fields::createdAt, CloudValue::serverTimestamp()},
    };
}

FriendRequestDocument FriendRequestDocument::read(const CloudMap& data)
{
    FriendRequestDocument r;
    // cloudOptional turns a missing field, the null value or a non-text value into none, so an
    // invitation's null to_user_id reads as none.
    r.fromUserId = cloudOptional<QString>(data, fields::fromUserId);
    r.fromUserName = cloudOptional<QString>(data, fields::fromUserName);
    r.fromUserEmail = cloudOptional<QString>(data, fields::fromUserEmail);
    r.toUserId = cloudOptional<QString>(data, fields::toUserId);
    r.toEmail = cloudOptional<QString>(data, fields::toEmail);
    r.status = cloudOptional<QString>(data, fields::status);
    r.createdAt = cloudOptional<QDateTime>(data, fields::createdAt);
    return r;
}

QString FriendRequestDocument::listedStatus() const
{
    // An absent status fails both comparisons and lists as pending, as does any other text, such
    // as "done".
    if (status == kAccepted || status == kRejected)
        return *status;
    return kPending;
}

} // namespace friendrequestscollection
