/*
 * Checks TrayWindow::placement(), which returns the top-left point for a window of a given size
 * beside a tray item or pointer on a given screen area, across top and bottom bars, corners, a
 * second screen, a reserved panel and screens too small.
 */
#include "platform/desktop/TrayWindow.h"

#include <gtest/gtest.h>

TEST(TrayWindowPlacement, NextToTheItemAndInsideTheScreenOffItsSideEdges)
{
    const QSize size(280, 400);
    const QRect screen(0, 0, 1280, 800);
    struct Case {
        const char* what;
        QRect anchor, screen;
        QPoint expected;
    };
    // The expected points fit a 4-pixel gap from the item and an 8-pixel side margin. Example: in
    // the middle case, x = 611 (the QRect centre of 600..623) − 140 = 471, and y = 24 + 4 = 28.
    const Case cases[] = {
        {"top bar, middle", QRect(600, 0, 24, 24), screen, QPoint(471, 28)},
        {"top bar, right corner", QRect(1256, 0, 24, 24), screen, QPoint(992, 28)},
        {"top bar, left corner", QRect(0, 0, 24, 24), screen, QPoint(8, 28)},
        {"bottom bar, right", QRect(1250, 776, 24, 24), screen, QPoint(992, 372)},
        {"bottom bar, middle", QRect(600, 776, 24, 24), screen, QPoint(471, 372)},
        {"second screen to the right", QRect(3176, 0, 24, 24), QRect(1280, 0, 1920, 1080), QPoint(2912, 28)},
        {"screen with a top panel reserved", QRect(600, 2, 20, 20), QRect(0, 30, 1280, 770), QPoint(469, 30)},
        {"screen smaller than the window", QRect(10, 0, 20, 20), QRect(0, 0, 200, 300), QPoint(0, 0)},
        {"screen without room for the margins", QRect(280, 0, 20, 20), QRect(0, 0, 290, 800), QPoint(10, 24)},
        {"pointer, no item geometry", QRect(640, 300, 1, 1), screen, QPoint(500, 305)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QPoint p = TrayWindow::placement(c.anchor, size, c.screen);
        EXPECT_EQ(p, c.expected);
        // Containment is checked only where the window fits, since the too-small screen expects
        // its corner.
        if (c.screen.width() >= size.width() && c.screen.height() >= size.height()) {
            EXPECT_TRUE(c.screen.contains(QRect(p, size)));
        }
    }
}
