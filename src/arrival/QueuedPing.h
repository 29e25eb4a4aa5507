#pragma once
// A ping held back while focus protection holds. Its effect and silent flag are not kept.
#include "model/Decoded.h"
#include "model/PingRequest.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUuid>
#include <optional>

struct QueuedPing {
    // How the ping arrived.
    enum class PingSource { firebase, lan };

    QUuid id;
    QString message;
    QString senderName;
    QString senderId;  // empty when a cloud document has none
    bool isUrgent = false;
    QDateTime timestamp;  // when it was queued, not when it was sent
    PingSource source = PingSource::firebase;

    // A new record with a fresh id, queued now.
    static QueuedPing make(const QString& message, const QString& senderName, const QString& senderId,
                           bool isUrgent, PingSource source);
    // The same for a ping that arrived: its text, sender and urgent flag.
    static QueuedPing make(const PingRequest& ping, PingSource source);

    static QString rawValue(PingSource source);
    // Exact match of "firebase" or "lan"; anything else gives no value.
    static std::optional<PingSource> sourceFromRawValue(const QString& raw);

    // "id", "message", "senderName", "senderId", "isUrgent", "timestamp", "source", all required.
    QJsonObject toJson() const;
    static Decoded<QueuedPing> fromJson(const QJsonValue& json);

    friend bool operator==(const QueuedPing&, const QueuedPing&) = default;
};
