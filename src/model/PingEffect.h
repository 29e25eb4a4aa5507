#pragma once
// The visual effect a ping carries. The raw text travels in cloud documents and
// local-network messages; log lines use the case name.
#include "model/Decoded.h"

#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QString>
#include <optional>

enum class PingEffect {
    none,
    confetti,
    handwave,
    love,
    doorKnock,
    fireflies,
    fireworks,
    rain,
    snow,
};

namespace PingEffects {
// Every case, none first.
const QList<PingEffect>& allCases();
// The eight effects offered by effect menus (all but none), in order.
const QList<PingEffect>& menuEffects();

QString rawValue(PingEffect e);
// Exact, case-sensitive match of a raw value; anything else gives no value.
std::optional<PingEffect> fromRawValue(const QString& raw);
// The case name, as log lines write it (for example "doorKnock").
QString caseName(PingEffect e);
QString displayName(PingEffect e);
QString symbolName(PingEffect e);

// JSON form: the raw value as a single text; any other value fails to decode.
QJsonValue toJson(PingEffect e);
Decoded<PingEffect> fromJson(const QJsonValue& value);
} // namespace PingEffects

inline size_t qHash(PingEffect e, size_t seed = 0) { return qHash(PingEffects::rawValue(e), seed); }

Q_DECLARE_METATYPE(PingEffect)
