#pragma once
// A friend request between two users, or to an e-mail address without an account yet.
#include "model/Decoded.h"
#include "model/HashSupport.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QString>
#include <optional>

struct FriendRequest {
    enum class RequestStatus { pending, accepted, rejected };

    std::optional<QString> id;
    QString fromUserId;
    QString fromUserName;
    QString fromUserEmail;
    std::optional<QString> toUserId; // absent while the receiver is known only by address
    QString toEmail;
    RequestStatus status = RequestStatus::pending;
    QDateTime createdAt;

    static const QList<RequestStatus>& allStatuses();
    static QString rawValue(RequestStatus s);
    // Exact, case-sensitive match of a raw value; anything else gives no value.
    static std::optional<RequestStatus> statusFromRawValue(const QString& raw);
    // The status as a single JSON text, and back; an unknown text fails to decode.
    static QJsonValue statusToJson(RequestStatus s);
    static Decoded<RequestStatus> statusFromJson(const QJsonValue& value);

    // Every key; "to_user_id" only when present.
    QJsonObject toJson() const;
    // Every key is required ("id" may be null) but "to_user_id", which may be absent or null.
    static Decoded<FriendRequest> fromJson(const QJsonValue& json);

    friend bool operator==(const FriendRequest&, const FriendRequest&) = default;
};

inline size_t qHash(FriendRequest::RequestStatus s, size_t seed = 0)
{
    return qHash(FriendRequest::rawValue(s), seed);
}
size_t qHash(const FriendRequest& r, size_t seed = 0);

Q_DECLARE_METATYPE(FriendRequest)
