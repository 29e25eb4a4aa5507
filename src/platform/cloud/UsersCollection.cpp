/*
 * Names the fields of the users collection, builds references and path strings for a user's
 * document, makes the presence update map, and reads a stored map into a UserDocument one field at
 * a time.
 */
#include "platform/cloud/UsersCollection.h"

namespace userscollection {

const QStringList& fieldNames()
{
    // Built once, on the first call, and returned by reference afterwards.
    static const QStringList names{
        fields::email, fields::name, fields::avatarUrl, fields::contactEmail, fields::verifiedContactEmail,
        fields::profileCompleted, fields::status, fields::lastPing, fields::isDnd, fields::lastSeen,
        fields::isOnline, fields::lanKeys,
    };
    return names;
}

CloudCollectionRef collection()
{
    return CloudCollectionRef(kCollection);
}

CloudDocumentRef document(const QString& uid)
{
    return collection().document(uid);
}

QString path(const QString& uid)
{
    // The collection name, a slash, then the uid.
    return kCollection + QLatin1Char('/') + uid;
}

CloudMap presence(const QString& status, bool dnd)
{
    // Holds only the three presence fields; lastPing takes CloudValue::serverTimestamp() rather
    // than a local clock value.
    return {
        {fields::status, status},
        {fields::lastPing, CloudValue::serverTimestamp()},
        {fields::isDnd, dnd},
    };
}

UserDocument UserDocument::read(const CloudMap& data)
{
    UserDocument u;
    // Each member comes from its own field through cloudOptional, independent of the others.
    u.email = cloudOptional<QString>(data, fields::email);
    u.name = cloudOptional<QString>(data, fields::name);
    u.avatarUrl = cloudOptional<QString>(data, fields::avatarUrl);
    u.contactEmail = cloudOptional<QString>(data, fields::contactEmail);
    u.verifiedContactEmail = cloudOptional<QString>(data, fields::verifiedContactEmail);
    u.profileCompleted = cloudOptional<bool>(data, fields::profileCompleted);
    u.status = cloudOptional<QString>(data, fields::status);
    u.lastPing = cloudOptional<QDateTime>(data, fields::lastPing);
    u.isDnd = cloudOptional<bool>(data, fields::isDnd);
    u.lastSeen = cloudOptional<QDateTime>(data, fields::lastSeen);
    u.isOnline = cloudOptional<bool>(data, fields::isOnline);
    u.lanKeys = cloudOptional<CloudMap>(data, fields::lanKeys);
    return u;
}

} // namespace userscollection
