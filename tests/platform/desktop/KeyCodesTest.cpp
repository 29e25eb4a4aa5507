// The table from X11 keysyms to stored key codes, and the modifier keys.
#include "platform/desktop/KeyCodes.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace {

using namespace keycodes;

TEST(KeyCodes, KeysymsMapToTheStoredCodesAndKeypadKeysKeepTheirOwn)
{
    const struct {
        const char* name;
        uint32_t keysym;
        std::optional<quint16> code;
        quint64 flags;
    } cases[] = {
        {"p", XK_p, 35, 0},
        {"a", XK_a, 0, 0},
        {"t", XK_t, 17, 0},
        {"1", XK_1, 18, 0},
        {"2", XK_2, 19, 0},
        {"3", XK_3, 20, 0},
        {"0", XK_0, 29, 0},
        {"keypad 1 (Num Lock on)", XK_KP_1, 83, kNumericPad},
        {"keypad 1 (Num Lock off)", XK_KP_End, 83, kNumericPad},
        {"keypad 0", XK_KP_0, 82, kNumericPad},
        {"keypad enter", XK_KP_Enter, 76, kNumericPad},
        {"return", XK_Return, 36, 0},
        {"F1", XK_F1, 122, kFunction},
        {"left arrow", XK_Left, 123, kFunction | kNumericPad},
        {"shift is no key", XK_Shift_L, std::nullopt, 0},
        {"an unknown keysym", 0x1008FF12, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Key> key = fromKeysym(c.keysym);
        ASSERT_EQ(key.has_value(), c.code.has_value());
        if (key) {
            EXPECT_EQ(key->code, *c.code);
            EXPECT_EQ(key->flags, c.flags);
        }
    }
}

TEST(KeyCodes, ModifierKeysFollowTheTable)
{
    const struct {
        uint32_t keysym;
        Modifier modifier;
        quint64 flag;
    } cases[] = {
        {XK_Shift_L, Modifier::shift, kShift},      {XK_Shift_R, Modifier::shift, kShift},
        {XK_Control_L, Modifier::command, kCommand}, {XK_Control_R, Modifier::command, kCommand},
        {XK_Alt_L, Modifier::option, kOption},      {XK_Meta_L, Modifier::option, kOption},
        {XK_Super_L, Modifier::control, kControl},  {XK_Super_R, Modifier::control, kControl},
        {XK_Caps_Lock, Modifier::capsLock, kCapsLock}, {XK_Num_Lock, Modifier::numLock, 0},
        {XK_p, Modifier::none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keysym);
        EXPECT_EQ(modifierOf(c.keysym), c.modifier);
        EXPECT_EQ(flagOf(c.modifier), c.flag);
    }
    EXPECT_EQ(keyDown(XK_p, kCommand | kShift), (KeyDown{35, kCommand | kShift}));
    EXPECT_EQ(keyDown(XK_KP_1, kCommand), (KeyDown{83, kCommand | kNumericPad}));
    EXPECT_FALSE(keyDown(XK_Shift_L, 0));
}

} // namespace
