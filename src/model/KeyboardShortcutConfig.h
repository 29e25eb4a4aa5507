#pragma once
// A key with the modifier bits that must be held, as stored for the panel shortcut.
// Modifier bits follow the classic desktop layout: Shift 0x20000, Control 0x40000,
// Option 0x80000, Command 0x100000 (only bits 16 to 31 take part in matching).
#include "model/Decoded.h"

#include <QByteArray>
#include <QHash>
#include <QtGlobal>
#include <optional>

struct KeyboardShortcutConfig {
    quint16 keyCode = 0;
    quint64 modifierRawValue = 0;

    static constexpr quint16 kKeyCodeP = 35;
    static constexpr quint64 kCommand = 0x100000;
    static constexpr quint64 kShift = 0x20000;
    static constexpr quint64 kControl = 0x40000;
    static constexpr quint64 kOption = 0x80000;

    // Command+Shift+P.
    static KeyboardShortcutConfig defaultPanelShortcut() { return {kKeyCodeP, kCommand | kShift}; }

    // {"keyCode":35,"modifierRawValue":1179648}; no value when the modifier bits do not
    // fit a JSON integer.
    std::optional<QByteArray> toJson() const;
    // Both members required, both non-negative integers in range; extra members are ignored.
    static Decoded<KeyboardShortcutConfig> fromJson(const QByteArray& json);

    friend bool operator==(const KeyboardShortcutConfig&, const KeyboardShortcutConfig&) = default;
};

inline size_t qHash(const KeyboardShortcutConfig& c, size_t seed = 0)
{
    return qHashMulti(seed, c.keyCode, c.modifierRawValue);
}
