/*
 * Converts a quick message to and from its three-key JSON object.
 */
#include "model/PredefinedMessage.h"

#include "model/JsonFields.h"

QJsonObject PredefinedMessage::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("text"), text);
    o.insert(QStringLiteral("sortOrder"), sortOrder);
    return o;
}

Decoded<PredefinedMessage> PredefinedMessage::fromJson(const QJsonValue& json)
{
    if (!json.isObject())
        return Decoded<PredefinedMessage>::failure(QStringLiteral("message is not a JSON object"));
    JsonReader in(json.toObject());
    PredefinedMessage m;
    m.id = in.requiredString("id");
    m.text = in.requiredString("text");
    // Must be a whole number within int range, so 1.5 or the text "2" fails; as with the keys
    // before it, only the first error is kept.
    m.sortOrder = in.requiredInt("sortOrder");
    if (!in.ok())
        return Decoded<PredefinedMessage>::failure(in.error());
    return Decoded<PredefinedMessage>::success(m);
}
