/*
 * Keeps one table row per effect holding its raw text, case name, display name and symbol name,
 * and answers every lookup from that row. Lookups by effect index the table directly, and lookups
 * by raw text scan it. The case lists are built once from the table, in its order.
 */
#include "model/PingEffect.h"

namespace PingEffects {

namespace {
struct Row {
    PingEffect effect;
    const char* raw;
    const char* caseName;
    const char* displayName;
    const char* symbol;
};

// Rows must stay in the enum's declaration order, because row() indexes by the enum's integer
// value; a row out of place would return another effect's texts.
constexpr Row kRows[] = {
    {PingEffect::none, "none", "none", "None", "circle"},
    {PingEffect::confetti, "confetti", "confetti", "Confetti", "party.popper.fill"},
    {PingEffect::handwave, "handwave", "handwave", "Hand Wave", "hand.wave.fill"},
    {PingEffect::love, "love", "love", "Love", "heart.fill"},
    {PingEffect::doorKnock, "door_knock", "doorKnock", "Door Knock", "door.left.hand.open"},
    {PingEffect::fireflies, "fireflies", "fireflies", "Fireflies", "sparkle"},
    {PingEffect::fireworks, "fireworks", "fireworks", "Fireworks", "fireworks"},
    {PingEffect::rain, "rain", "rain", "Rain", "cloud.rain.fill"},
    {PingEffect::snow, "snow", "snow", "Snow", "snowflake"},
};

const Row& row(PingEffect e)
{
    // For example, doorKnock has the value 4 and reads the fifth row.
    return kRows[static_cast<int>(e)];
}
} // namespace

const QList<PingEffect>& allCases()
{
    static const QList<PingEffect> all = [] {
        QList<PingEffect> l;
        for (const Row& r : kRows)
            l.append(r.effect);
        return l;
    }();
    return all;
}

const QList<PingEffect>& menuEffects()
{
    // Relies on none being the first row, because mid(1) drops exactly that one.
    static const QList<PingEffect> menu = allCases().mid(1);
    return menu;
}

QString rawValue(PingEffect e) { return QString::fromLatin1(row(e).raw); }
QString caseName(PingEffect e) { return QString::fromLatin1(row(e).caseName); }
QString displayName(PingEffect e) { return QString::fromLatin1(row(e).displayName); }
QString symbolName(PingEffect e) { return QString::fromLatin1(row(e).symbol); }

std::optional<PingEffect> fromRawValue(const QString& raw)
{
    for (const Row& r : kRows) {
        // Only the raw column is matched, so "door_knock" decodes and the case name "doorKnock"
        // does not.
        if (raw == QLatin1String(r.raw))
            return r.effect;
    }
    return std::nullopt;
}

QJsonValue toJson(PingEffect e) { return rawValue(e); }

Decoded<PingEffect> fromJson(const QJsonValue& value)
{
    if (!value.isString())
        return Decoded<PingEffect>::failure(QStringLiteral("effect is not a text"));
    const auto e = fromRawValue(value.toString());
    if (!e)
        return Decoded<PingEffect>::failure(QStringLiteral("unknown effect \"%1\"").arg(value.toString()));
    return Decoded<PingEffect>::success(*e);
}

} // namespace PingEffects
