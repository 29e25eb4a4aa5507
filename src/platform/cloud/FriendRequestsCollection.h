#pragma once
// The "friend_requests" collection: one document per friend request or invitation request,
// under a generated id. Requests are never deleted; accepted and rejected ones stay. Its name,
// field names and status values are spelled here only.
#include "platform/cloud/CloudTypes.h"

#include <QDateTime>
#include <QStringList>

#include <optional>

namespace friendrequestscollection {

inline const QString kCollection = QStringLiteral("friend_requests");

namespace fields {
inline const QString fromUserId = QStringLiteral("from_user_id");
inline const QString fromUserName = QStringLiteral("from_user_name");
inline const QString fromUserEmail = QStringLiteral("from_user_email");
inline const QString toUserId = QStringLiteral("to_user_id"); // the null value for an invitation request
inline const QString toEmail = QStringLiteral("to_email");
inline const QString status = QStringLiteral("status");
inline const QString createdAt = QStringLiteral("created_at"); // server time of the add
} // namespace fields

// The values of "status".
inline const QString kPending = QStringLiteral("pending");
inline const QString kAccepted = QStringLiteral("accepted");
inline const QString kRejected = QStringLiteral("rejected");

// Every field name above.
const QStringList& fieldNames();

CloudCollectionRef collection();
CloudDocumentRef document(const QString& requestId);

// A new pending request with its seven fields, as every writer adds it: toUserId the
// receiver's id, or the null value while the receiver is known only by address.
CloudMap newRequest(const QString& fromUserId, const QString& fromUserName, const QString& fromUserEmail,
                    const CloudValue& toUserId, const QString& toEmail);

// A request as read: each field as stored, none when it is absent or holds another kind of
// value (the null value of "to_user_id" too). The accessors give the request list's defaults.
struct FriendRequestDocument {
    std::optional<QString> fromUserId;
    std::optional<QString> fromUserName;
    std::optional<QString> fromUserEmail;
    std::optional<QString> toUserId;
    std::optional<QString> toEmail;
    std::optional<QString> status;
    std::optional<QDateTime> createdAt;

    static FriendRequestDocument read(const CloudMap& data);

    QString listedFromUserId() const { return fromUserId.value_or(QString()); }
    QString listedFromUserName() const { return fromUserName.value_or(QStringLiteral("Unknown")); }
    QString listedFromUserEmail() const { return fromUserEmail.value_or(QString()); }
    QString listedToEmail() const { return toEmail.value_or(QString()); }
    // One of the three values; pending for any other.
    QString listedStatus() const;
    QDateTime listedCreatedAt(const QDateTime& now) const { return createdAt.value_or(now); }
};

} // namespace friendrequestscollection
