/*
 * Maps X11 keysyms to stored key codes through a table that is built into a hash map on the first
 * lookup. modifierOf and flagOf turn modifier keysyms into stored bits. keyDown joins the modifier
 * bits held with the bits that come with the key itself. Keysyms missing from the table, modifiers
 * among them, give no key.
 */
#include "platform/desktop/KeyCodes.h"

#include <X11/keysym.h>

#include <unordered_map>

namespace keycodes {

namespace {

// One row of the table: a keysym, its stored code, and the bits that key always adds.
struct Entry {
    uint32_t keysym;
    quint16 code;
    quint64 flags;
};

// Navigation keys and F-keys carry only the function bit.
constexpr quint64 kNav = kFunction;
// Arrow keys carry both bits: 0x800000 | 0x200000 = 0xA00000.
constexpr quint64 kArrow = kFunction | kNumericPad;

// Codes of the classic desktop layout, by position on an ANSI keyboard.
constexpr Entry kTable[] = {
    {XK_a, 0, 0}, {XK_s, 1, 0}, {XK_d, 2, 0}, {XK_f, 3, 0}, {XK_h, 4, 0}, {XK_g, 5, 0},
    {XK_z, 6, 0}, {XK_x, 7, 0}, {XK_c, 8, 0}, {XK_v, 9, 0}, {XK_b, 11, 0}, {XK_q, 12, 0},
    {XK_w, 13, 0}, {XK_e, 14, 0}, {XK_r, 15, 0}, {XK_y, 16, 0}, {XK_t, 17, 0},
    {XK_1, 18, 0}, {XK_2, 19, 0}, {XK_3, 20, 0}, {XK_4, 21, 0}, {XK_6, 22, 0}, {XK_5, 23, 0},
    {XK_equal, 24, 0}, {XK_9, 25, 0}, {XK_7, 26, 0}, {XK_minus, 27, 0}, {XK_8, 28, 0},
    {XK_0, 29, 0}, {XK_bracketright, 30, 0}, {XK_o, 31, 0}, {XK_u, 32, 0},
    {XK_bracketleft, 33, 0}, {XK_i, 34, 0}, {XK_p, 35, 0}, {XK_Return, 36, 0}, {XK_l, 37, 0},
    {XK_j, 38, 0}, {XK_apostrophe, 39, 0}, {XK_k, 40, 0}, {XK_semicolon, 41, 0},
    {XK_backslash, 42, 0}, {XK_comma, 43, 0}, {XK_slash, 44, 0}, {XK_n, 45, 0}, {XK_m, 46, 0},
    {XK_period, 47, 0}, {XK_Tab, 48, 0}, {XK_space, 49, 0}, {XK_grave, 50, 0},
    {XK_BackSpace, 51, 0}, {XK_Escape, 53, 0},
    // The keypad, with and without Num Lock.
    {XK_KP_Decimal, 65, kNumericPad}, {XK_KP_Delete, 65, kNumericPad},
    {XK_KP_Multiply, 67, kNumericPad}, {XK_KP_Add, 69, kNumericPad},
    {XK_KP_Divide, 75, kNumericPad}, {XK_KP_Enter, 76, kNumericPad},
    {XK_KP_Subtract, 78, kNumericPad}, {XK_KP_Equal, 81, kNumericPad},
    {XK_KP_0, 82, kNumericPad}, {XK_KP_Insert, 82, kNumericPad},
    {XK_KP_1, 83, kNumericPad}, {XK_KP_End, 83, kNumericPad},
    {XK_KP_2, 84, kNumericPad}, {XK_KP_Down, 84, kNumericPad},
    {XK_KP_3, 85, kNumericPad}, {XK_KP_Page_Down, 85, kNumericPad},
    {XK_KP_4, 86, kNumericPad}, {XK_KP_Left, 86, kNumericPad},
    {XK_KP_5, 87, kNumericPad}, {XK_KP_Begin, 87, kNumericPad},
    {XK_KP_6, 88, kNumericPad}, {XK_KP_Right, 88, kNumericPad},
    {XK_KP_7, 89, kNumericPad}, {XK_KP_Home, 89, kNumericPad},
    {XK_KP_8, 91, kNumericPad}, {XK_KP_Up, 91, kNumericPad},
    {XK_KP_9, 92, kNumericPad}, {XK_KP_Page_Up, 92, kNumericPad},
    // Function and navigation keys.
    {XK_F5, 96, kNav}, {XK_F6, 97, kNav}, {XK_F7, 98, kNav}, {XK_F3, 99, kNav},
    {XK_F8, 100, kNav}, {XK_F9, 101, kNav}, {XK_F11, 103, kNav}, {XK_F13, 105, kNav},
    {XK_F16, 106, kNav}, {XK_F14, 107, kNav}, {XK_F10, 109, kNav}, {XK_F12, 111, kNav},
    {XK_F15, 113, kNav}, {XK_Help, 114, kNav}, {XK_Home, 115, kNav}, {XK_Prior, 116, kNav},
    {XK_Delete, 117, kNav}, {XK_F4, 118, kNav}, {XK_End, 119, kNav}, {XK_F2, 120, kNav},
    {XK_Next, 121, kNav}, {XK_F1, 122, kNav},
    {XK_Left, 123, kArrow}, {XK_Right, 124, kArrow}, {XK_Down, 125, kArrow}, {XK_Up, 126, kArrow},
};

const std::unordered_map<uint32_t, Key>& table()
{
    // Built once, on the first call. Several keysyms share one code, as each keypad key does for
    // its Num Lock on and off keysyms; if a keysym were listed twice, emplace would keep its first
    // row.
    static const std::unordered_map<uint32_t, Key> map = [] {
        std::unordered_map<uint32_t, Key> m;
        for (const Entry& e : kTable)
            m.emplace(e.keysym, Key{e.code, e.flags});
        return m;
    }();
    return map;
}

} // namespace

// Keysyms are distinct per case and only lower-case letters are listed, so an upper-case letter's
// keysym finds no key.
std::optional<Key> fromKeysym(uint32_t keysym)
{
    const auto& t = table();
    const auto it = t.find(keysym);
    if (it == t.end())
        return std::nullopt;
    return it->second;
}

// Left and right variants give the same modifier; any other keysym, ordinary keys included, gives
// none.
Modifier modifierOf(uint32_t keysym)
{
    switch (keysym) {
    case XK_Shift_L:
    case XK_Shift_R:
        return Modifier::shift;
    case XK_Caps_Lock:
        return Modifier::capsLock;
    case XK_Control_L:
    case XK_Control_R:
        return Modifier::command;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
        return Modifier::option;
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R:
        return Modifier::control;
    case XK_Num_Lock:
        return Modifier::numLock;
    default:
        return Modifier::none;
    }
}

// Num Lock and none have no stored bit.
quint64 flagOf(Modifier m)
{
    switch (m) {
    case Modifier::shift:
        return kShift;
    case Modifier::capsLock:
        return kCapsLock;
    case Modifier::command:
        return kCommand;
    case Modifier::option:
        return kOption;
    case Modifier::control:
        return kControl;
    case Modifier::none:
    case Modifier::numLock:
        break;
    }
    return 0;
}

std::optional<KeyDown> keyDown(uint32_t keysym, quint64 heldModifiers)
{
    const std::optional<Key> key = fromKeysym(keysym);
    if (!key)
        return std::nullopt;
    // Example: keypad 5 with Shift held gives code 87 and 0x20000 | 0x200000 = 0x220000; the key's
    // bits are added even if the caller already set them.
    return KeyDown{key->code, heldModifiers | key->flags};
}

} // namespace keycodes
