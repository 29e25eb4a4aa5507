/*
 * Converts friend requests to and from their JSON objects, carrying the status enum as its raw
 * text. Decoding reads every field through one JsonReader, which keeps only the first error, and
 * hands the status to statusFromJson only after the earlier fields have passed. Hashing goes field
 * by field in the same order as the defaulted equality, so equal requests hash alike.
 */
#include "model/FriendRequest.h"

#include "model/JsonFields.h"

const QList<FriendRequest::RequestStatus>& FriendRequest::allStatuses()
{
    static const QList<RequestStatus> all{RequestStatus::pending, RequestStatus::accepted, RequestStatus::rejected};
    return all;
}

QString FriendRequest::rawValue(RequestStatus s)
{
    switch (s) {
    case RequestStatus::pending:
        return QStringLiteral("pending");
    case RequestStatus::accepted:
        return QStringLiteral("accepted");
    case RequestStatus::rejected:
        return QStringLiteral("rejected");
    }
    return {};
}

std::optional<FriendRequest::RequestStatus> FriendRequest::statusFromRawValue(const QString& raw)
{
    // Compares the text with each listed status's raw text in turn, so a status missing from
    // allStatuses can never decode even if rawValue knows it.
    for (RequestStatus s : allStatuses()) {
        if (raw == rawValue(s))
            return s;
    }
    return std::nullopt;
}

QJsonValue FriendRequest::statusToJson(RequestStatus s) { return rawValue(s); }

Decoded<FriendRequest::RequestStatus> FriendRequest::statusFromJson(const QJsonValue& value)
{
    using R = Decoded<RequestStatus>;
    if (!value.isString())
        return R::failure(QStringLiteral("\"status\" is not a text"));
    const auto s = statusFromRawValue(value.toString());
    if (!s)
        return R::failure(QStringLiteral("unknown status \"%1\"").arg(value.toString()));
    return R::success(*s);
}

QJsonObject FriendRequest::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), jsonfields::optionalString(id));
    o.insert(QStringLiteral("from_user_id"), fromUserId);
    o.insert(QStringLiteral("from_user_name"), fromUserName);
    o.insert(QStringLiteral("from_user_email"), fromUserEmail);
    // An absent receiver id leaves out the key rather than writing null; fromJson reads either one
    // as no value.
    if (toUserId)
        o.insert(QStringLiteral("to_user_id"), *toUserId);
    o.insert(QStringLiteral("to_email"), toEmail);
    o.insert(QStringLiteral("status"), statusToJson(status));
    o.insert(QStringLiteral("created_at"), jsonfields::date(createdAt));
    return o;
}

Decoded<FriendRequest> FriendRequest::fromJson(const QJsonValue& json)
{
    using R = Decoded<FriendRequest>;
    if (!json.isObject())
        return R::failure(QStringLiteral("friend request is not a JSON object"));
    const QJsonObject o = json.toObject();
    JsonReader in(o);
    FriendRequest r;
    // The key must exist, but a null value passes here, and optionalString then gives no id.
    in.requirePresent("id");
    r.id = in.optionalString("id");
    r.fromUserId = in.requiredString("from_user_id");
    r.fromUserName = in.requiredString("from_user_name");
    r.fromUserEmail = in.requiredString("from_user_email");
    r.toUserId = in.optionalString("to_user_id");
    r.toEmail = in.requiredString("to_email");
    // Only checks that the key exists; a null status passes here and then fails in statusFromJson
    // as not a text.
    in.requirePresent("status");
    // Stops here so that an earlier field's error is the one reported, because statusFromJson
    // reads the object directly and does not go through the reader's first-error state.
    if (!in.ok())
        return R::failure(in.error());
    const auto status = statusFromJson(o.value(QStringLiteral("status")));
    if (!status)
        return R::failure(status.error());
    r.status = *status;
    r.createdAt = in.requiredDate("created_at");
    if (!in.ok())
        return R::failure(in.error());
    return R::success(r);
}

size_t qHash(const FriendRequest& r, size_t seed)
{
    // Optionals also hash whether they are present, so an absent id and an empty id hash
    // differently, just as they compare unequal.
    seed = qHashOptional(seed, r.id);
    seed = qHashMulti(seed, r.fromUserId, r.fromUserName, r.fromUserEmail);
    seed = qHashOptional(seed, r.toUserId);
    return qHashMulti(seed, r.toEmail, r.status, r.createdAt);
}
