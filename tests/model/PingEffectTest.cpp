/*
 * Checks that PingEffect raw values round-trip and match case-sensitively, and that the effects
 * menu leaves out none.
 */
#include "model/PingEffect.h"

#include <gtest/gtest.h>

TEST(PingEffect, RawValuesRoundTripAndAreCaseSensitive)
{
    for (PingEffect e : PingEffects::allCases())
        EXPECT_EQ(PingEffects::fromRawValue(PingEffects::rawValue(e)), e);
    EXPECT_EQ(PingEffects::fromRawValue("door_knock"), PingEffect::doorKnock);
    for (const char* bad : {"doorKnock", "Door_Knock", "", "NONE", " rain"})
        EXPECT_FALSE(PingEffects::fromRawValue(QString::fromLatin1(bad)).has_value()) << bad;
}

TEST(PingEffect, MenuOffersEverythingButNoneInOrder)
{
    const auto& menu = PingEffects::menuEffects();
    // Eight entries, confetti to snow; caseName gives the camel-case name, unlike the snake-case
    // raw value "door_knock".
    ASSERT_EQ(menu.size(), 8);
    EXPECT_EQ(menu.first(), PingEffect::confetti);
    EXPECT_EQ(menu.last(), PingEffect::snow);
    EXPECT_FALSE(menu.contains(PingEffect::none));
    EXPECT_EQ(PingEffects::caseName(PingEffect::doorKnock), "doorKnock");
}
