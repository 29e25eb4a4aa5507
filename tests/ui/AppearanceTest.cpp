// The views the gallery shows follow the desktop's colour scheme while they are open: a fake
// portal on a private session bus switches it.
#include "platform/desktop/DesktopColorScheme.h"
#include "support/FakeDesktopPortal.h"
#include "support/TestUtil.h"
#include "ui/Appearance.h"
#include "ui/GlassBackButton.h"
#include "ui/OfflineView.h"
#include "ui/PlaceholderView.h"

#include <QApplication>
#include <QLabel>
#include <gtest/gtest.h>

TEST(Appearance, OpenViewsFollowTheDesktopColorSchemeLive)
{
    // The values as this test uses them: 2 reads back as light, 1 turns the views dark, and 0
    // means no preference.
    FakeDesktopPortal portal(2);
    ASSERT_TRUE(portal.publish());
    DesktopColorScheme source;
    // Hooked up before `start()`, so the first scheme read already reaches the appearance.
    appearance::followDesktop(&source);
    source.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return source.scheme() == DesktopColorScheme::Scheme::light; }));

    OfflineView offline;
    PlaceholderView friends(QStringLiteral("person.2"), QStringLiteral("Friends"),
                            QStringLiteral("Your friends will appear here."));
    GlassBackButton back(std::function<void()>{});
    for (QWidget* w : std::initializer_list<QWidget*>{&offline, &friends, &back})
        w->show();
    // Samples the colour at (3,3) of each view's own grab. `titleColor` finds the offline title by
    // its text. The fallback `QRgb(0)` has zero alpha, so it never equals the opaque colours
    // compared below.
    auto background = [](QWidget& w) { return w.grab().toImage().pixelColor(3, 3).rgb(); };
    auto titleColor = [&] {
        for (QLabel* l : offline.findChildren<QLabel*>())
            if (l->text() == "You're offline")
                return l->palette().color(QPalette::WindowText).rgb();
        return QRgb(0);
    };
    const QRgb lightBackground = QColor(250, 250, 250).rgb();
    EXPECT_EQ(background(offline), lightBackground);
    EXPECT_EQ(background(friends), lightBackground);
    EXPECT_EQ(titleColor(), QColor(0, 0, 0).rgb());
    EXPECT_EQ(GlassBackButton::circleColor(), QColor(0, 0, 0, 15));

    portal.setColorScheme(1);
    ASSERT_TRUE(testutil::waitUntil([] { return appearance::isDark(); }));
    // Lets the views repaint after the scheme change before they are grabbed.
    testutil::spin(50);
    EXPECT_EQ(background(offline), QColor(0, 0, 0).rgb());
    EXPECT_EQ(background(friends), QColor(0, 0, 0).rgb());
    EXPECT_EQ(titleColor(), QColor(255, 255, 255).rgb());
    EXPECT_EQ(GlassBackButton::circleColor(), QColor(255, 255, 255, 26));

    // No preference: the application's own palette again (light here).
    portal.setColorScheme(0);
    // Stepping 0, then 1, then 2 makes each switch observable. It shows that "no preference"
    // really went back to light instead of the view simply staying dark.
    EXPECT_TRUE(testutil::waitUntil([] { return !appearance::isDark(); }));
    portal.setColorScheme(1);
    EXPECT_TRUE(testutil::waitUntil([] { return appearance::isDark(); }));
    portal.setColorScheme(2);
    EXPECT_TRUE(testutil::waitUntil([] { return !appearance::isDark(); }));
    EXPECT_EQ(background(offline), lightBackground);
}
