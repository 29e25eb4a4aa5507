/*
 * Names the top-level pending_invites collection, whose document id is the invited address itself,
 * and builds its path text with no user document above it. It pulls the invites array out of a
 * stored document, builds the invitation map an inviter appends, and reads such maps back as
 * optional texts.
 */
#include "platform/cloud/PendingInvitesCollection.h"

namespace pendinginvitescollection {

const QStringList& fieldNames()
{
    static const QStringList names{fields::invites, inviteFields::fromUserId, inviteFields::fromUserName,
                                   inviteFields::createdAt};
    return names;
}

CloudCollectionRef collection()
{
    return CloudCollectionRef(kCollection);
}

CloudDocumentRef document(const QString& address)
{
    return collection().document(address);
}

QString path(const QString& address)
{
    return kCollection + QLatin1Char('/') + address;
}

std::optional<QList<CloudMap>> invitesOf(const CloudMap& data)
{
    return cloudMapList(data, fields::invites);
}

CloudMap invitation(const QString& fromUserId, const QString& fromUserName, const CloudTimestamp& createdAt)
{
    return {
        {inviteFields::fromUserId, fromUserId},
        {inviteFields::fromUserName, fromUserName},
        {inviteFields::createdAt, createdAt},
    };
}

Invitation Invitation::read(const CloudMap& map)
{
    // Each field is none when absent or not a text; the two values fill the struct in field order,
    // id then name.
    return {cloudOptional<QString>(map, inviteFields::fromUserId), cloudOptional<QString>(map, inviteFields::fromUserName)};
}

} // namespace pendinginvitescollection
