/*
 * Names a user's incoming pings collection, builds the map a sender writes for a new ping, and
 * turns a stored map into an IncomingPingDocument in one of two ways. Each way has its own
 * defaults for absent or mistyped fields. The listener reads the silent flag, the effect and the
 * ping id but not the read flag. The pings list reads the read flag and leaves the silent flag,
 * effect and ping id at the struct's own defaults, false and empty text, so its effect is empty
 * where the listener's is "none".
 */
#include "platform/cloud/IncomingPingsCollection.h"

#include "platform/cloud/UsersCollection.h"

namespace {
using C = IncomingPingsCollection;
}

CloudCollectionRef IncomingPingsCollection::of(const QString& uid)
{
    return userscollection::document(uid).collection(kName);
}

CloudMap IncomingPingDocument::newPingData() const
{
    CloudMap data{
        {C::kMessage, message},
        {C::kSenderId, senderId},
        {C::kSenderName, senderName},
        {C::kTimestamp, CloudValue::serverTimestamp()},
        {C::kRead, false},
        {C::kIsUrgent, isUrgent},
        {C::kIsSilent, isSilent},
        {C::kEffect, effect},
    };
    // An empty id leaves the key out entirely, and readByListener turns the absent key back into
    // the empty text.
    if (!pingId.isEmpty())
        data.insert(C::kPingId, pingId);
    return data;
}

IncomingPingDocument IncomingPingDocument::readByListener(const CloudMap& data)
{
    IncomingPingDocument d;
    d.message = cloudField<QString>(data, C::kMessage, QStringLiteral("Ping!"));
    d.senderId = cloudField<QString>(data, C::kSenderId, QString());
    d.senderName = cloudField<QString>(data, C::kSenderName, QStringLiteral("Someone"));
    d.timestamp = cloudOptional<CloudTimestamp>(data, C::kTimestamp);
    d.isUrgent = cloudField<bool>(data, C::kIsUrgent, false);
    d.isSilent = cloudField<bool>(data, C::kIsSilent, false);
    d.effect = cloudField<QString>(data, C::kEffect, QStringLiteral("none"));
    d.pingId = cloudField<QString>(data, C::kPingId, QString());
    return d;
}

IncomingPingDocument IncomingPingDocument::readByPingsList(const CloudMap& data)
{
    IncomingPingDocument d;
    d.message = cloudField<QString>(data, C::kMessage, QString());
    d.senderId = cloudField<QString>(data, C::kSenderId, QString());
    d.senderName = cloudField<QString>(data, C::kSenderName, QStringLiteral("Unknown"));
    d.timestamp = cloudOptional<CloudTimestamp>(data, C::kTimestamp);
    d.read = cloudField<bool>(data, C::kRead, false);
    d.isUrgent = cloudField<bool>(data, C::kIsUrgent, false);
    return d;
}
