#pragma once
// A built-in quick message offered by the composer.
#include "model/Decoded.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QString>

struct PredefinedMessage {
    QString id;
    QString text;
    int sortOrder = 0; // position in the built-in list, 0 for the first

    // {"id":..., "text":..., "sortOrder":...}; all three required, sortOrder an integer.
    QJsonObject toJson() const;
    static Decoded<PredefinedMessage> fromJson(const QJsonValue& json);

    friend bool operator==(const PredefinedMessage&, const PredefinedMessage&) = default;
};

inline size_t qHash(const PredefinedMessage& m, size_t seed = 0)
{
    return qHashMulti(seed, m.id, m.text, m.sortOrder);
}

Q_DECLARE_METATYPE(PredefinedMessage)
