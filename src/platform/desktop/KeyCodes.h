#pragma once
// Our one table from X11 keysyms to the key codes and modifier bits stored for shortcuts
// (the classic desktop layout: P is 35, keypad keys have codes of their own, so a keypad
// key never matches its main-row twin), and the X11 modifiers in that layout:
//
//   X11 key            bit stored
//   Shift              Shift      0x20000
//   Caps Lock (on)     Caps Lock  0x10000
//   Ctrl               Command    0x100000
//   Alt, Meta          Option     0x80000
//   Super, Hyper       Control    0x40000
//   Num Lock           (ignored)
//   keypad, arrows     numeric pad 0x200000 (set by the key itself)
//   F-keys, arrows, navigation keys   function 0x800000 (set by the key itself)
#include <QtGlobal>

#include <cstdint>
#include <optional>

namespace keycodes {

constexpr quint64 kCapsLock = 0x10000;
constexpr quint64 kShift = 0x20000;
constexpr quint64 kControl = 0x40000;
constexpr quint64 kOption = 0x80000;
constexpr quint64 kCommand = 0x100000;
constexpr quint64 kNumericPad = 0x200000;
constexpr quint64 kFunction = 0x800000;

// A key press as shortcuts see it.
struct KeyDown {
    quint16 keyCode = 0;
    quint64 modifierFlags = 0;
    friend bool operator==(const KeyDown&, const KeyDown&) = default;
};

struct Key {
    quint16 code = 0;
    quint64 flags = 0; // numeric pad and function bits that come with the key
};

// The key of an unshifted keysym (lower-case letters, the keypad's own keysyms); none for
// keys the table does not know, modifier keys among them.
std::optional<Key> fromKeysym(uint32_t keysym);

enum class Modifier { none, shift, capsLock, command, option, control, numLock };
// What a modifier key's keysym stands for.
Modifier modifierOf(uint32_t keysym);
// The stored bit of a modifier (0 for none and Num Lock).
quint64 flagOf(Modifier m);

// A key press from its keysym and the modifiers held (bits as above, without the key's own).
std::optional<KeyDown> keyDown(uint32_t keysym, quint64 heldModifiers);

} // namespace keycodes
