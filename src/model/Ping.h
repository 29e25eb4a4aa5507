#pragma once
// A received ping as listed on the pings tab. It carries neither the silent flag nor the
// effect of the incoming-ping document.
#include "model/Decoded.h"
#include "model/HashSupport.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QString>
#include <optional>

struct Ping {
    std::optional<QString> id;
    QString message;
    QString senderId;
    QString senderName;
    QDateTime timestamp;
    bool read = false;
    bool isUrgent = false;

    QJsonObject toJson() const;
    // Every key is required; "id" may be null.
    static Decoded<Ping> fromJson(const QJsonValue& json);

    friend bool operator==(const Ping&, const Ping&) = default;
};

size_t qHash(const Ping& p, size_t seed = 0);

Q_DECLARE_METATYPE(Ping)
