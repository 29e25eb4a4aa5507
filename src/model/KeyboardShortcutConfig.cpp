/*
 * Stores a shortcut as a compact two-member JSON object and reads it back, keeping each member
 * within what both the struct field and a JSON integer can hold.
 */
#include "model/KeyboardShortcutConfig.h"

#include "model/JsonFields.h"

#include <QJsonDocument>
#include <QJsonObject>

std::optional<QByteArray> KeyboardShortcutConfig::toJson() const
{
    // The bits are written as qint64, so a value above INT64_MAX gives no JSON rather than a
    // wrapped negative number.
    if (modifierRawValue > quint64(INT64_MAX))
        return std::nullopt;
    QJsonObject o;
    o.insert(QStringLiteral("keyCode"), qint64(keyCode));
    o.insert(QStringLiteral("modifierRawValue"), qint64(modifierRawValue));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

Decoded<KeyboardShortcutConfig> KeyboardShortcutConfig::fromJson(const QByteArray& json)
{
    using R = Decoded<KeyboardShortcutConfig>;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError)
        return R::failure(QStringLiteral("not JSON: ") + err.errorString());
    if (!doc.isObject())
        return R::failure(QStringLiteral("not a JSON object"));
    JsonReader in(doc.object());
    KeyboardShortcutConfig c;
    // The 0xFFFF bound makes the quint16 cast exact: 70000 fails instead of wrapping.
    c.keyCode = quint16(in.requiredUnsigned("keyCode", 0xFFFF));
    c.modifierRawValue = in.requiredUnsigned("modifierRawValue", quint64(INT64_MAX));
    if (!in.ok())
        return R::failure(in.error());
    return R::success(c);
}
