#pragma once
// The mode of a send control: silent, casual (the only one that offers an effect) or urgent.
#include <QColor>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <optional>

enum class PingUrgencyMode {
    silent,
    casual,
    urgent,
};

namespace PingUrgencyModes {
const QList<PingUrgencyMode>& allCases();
QString rawValue(PingUrgencyMode m);
// Exact, case-sensitive match of a raw value; anything else gives no value.
std::optional<PingUrgencyMode> fromRawValue(const QString& raw);
QString displayName(PingUrgencyMode m);
QString symbolName(PingUrgencyMode m);
// The desktop's usual gray, blue and red.
QColor color(PingUrgencyMode m);
// The flags a ping is sent with in this mode.
bool isUrgent(PingUrgencyMode m);
bool isSilent(PingUrgencyMode m);
// "Send urgent", with " (right-click for effects)" when the button offers effects.
QString helpText(PingUrgencyMode m, bool offersEffects);
} // namespace PingUrgencyModes

inline size_t qHash(PingUrgencyMode m, size_t seed = 0) { return qHash(PingUrgencyModes::rawValue(m), seed); }

Q_DECLARE_METATYPE(PingUrgencyMode)
