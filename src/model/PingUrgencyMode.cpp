/*
 * Describes each send mode from a table row holding its raw text, display name, symbol name and
 * color, and derives the send flags and the help text from the mode itself.
 */
#include "model/PingUrgencyMode.h"

namespace PingUrgencyModes {

namespace {
struct Row {
    PingUrgencyMode mode;
    const char* raw;
    const char* displayName;
    const char* symbol;
    QRgb color;
};

// Rows follow the enum's order, because row() indexes by the enum's integer value; the colors are
// QRgb values read through QColor::fromRgba.
constexpr Row kRows[] = {
    {PingUrgencyMode::silent, "silent", "Silent", "bell.slash.fill", 0xFF8E8E93},
    {PingUrgencyMode::casual, "casual", "Casual", "paperplane.fill", 0xFF007AFF},
    {PingUrgencyMode::urgent, "urgent", "Urgent", "exclamationmark.triangle.fill", 0xFFFF3B30},
};

const Row& row(PingUrgencyMode m) { return kRows[static_cast<int>(m)]; }
} // namespace

const QList<PingUrgencyMode>& allCases()
{
    static const QList<PingUrgencyMode> all{PingUrgencyMode::silent, PingUrgencyMode::casual, PingUrgencyMode::urgent};
    return all;
}

QString rawValue(PingUrgencyMode m) { return QString::fromLatin1(row(m).raw); }
QString displayName(PingUrgencyMode m) { return QString::fromLatin1(row(m).displayName); }
QString symbolName(PingUrgencyMode m) { return QString::fromLatin1(row(m).symbol); }
QColor color(PingUrgencyMode m) { return QColor::fromRgba(row(m).color); }
// Each flag belongs to exactly one mode, so no mode sends a ping that is both urgent and silent.
bool isUrgent(PingUrgencyMode m) { return m == PingUrgencyMode::urgent; }
bool isSilent(PingUrgencyMode m) { return m == PingUrgencyMode::silent; }

std::optional<PingUrgencyMode> fromRawValue(const QString& raw)
{
    for (const Row& r : kRows) {
        if (raw == QLatin1String(r.raw))
            return r.mode;
    }
    return std::nullopt;
}

QString helpText(PingUrgencyMode m, bool offersEffects)
{
    // The display name is lowered: casual with effects gives "Send casual (right-click for
    // effects)".
    QString text = QStringLiteral("Send ") + displayName(m).toLower();
    if (offersEffects)
        text += QStringLiteral(" (right-click for effects)");
    return text;
}

} // namespace PingUrgencyModes
