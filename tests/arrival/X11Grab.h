#pragma once
// What reached an X server's screen: pixels of the root window and the stacking of windows.
#include "platform/desktop/X11.h"

#include <QImage>
#include <QRect>
#include <xcb/xcb.h>

#include <cstdlib>

// The pixels in rect as the server holds them (all mapped windows, no compositor).
inline QImage grabScreen(const QRect& rect)
{
    xcb_connection_t* c = x11::connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, int16_t(rect.x()), int16_t(rect.y()),
                                uint16_t(rect.width()), uint16_t(rect.height()), ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(c, cookie, nullptr);
    if (!reply)
        return {};
    const int length = xcb_get_image_data_length(reply);
    QImage img;
    if (length == rect.width() * rect.height() * 4)
        img = QImage(xcb_get_image_data(reply), rect.width(), rect.height(), rect.width() * 4, QImage::Format_RGB32)
                  .copy();
    free(reply);
    return img;
}

// Whether the window is mapped and viewable.
inline bool isViewable(xcb_window_t w)
{
    xcb_connection_t* c = x11::connection();
    auto* reply = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
    const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    free(reply);
    return viewable;
}

// The topmost viewable child of the root window.
inline xcb_window_t topmostWindow()
{
    xcb_connection_t* c = x11::connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
    if (!tree)
        return XCB_NONE;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    xcb_window_t top = XCB_NONE;
    for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0; --i) { // bottom to top order
        if (isViewable(children[i])) {
            top = children[i];
            break;
        }
    }
    free(tree);
    return top;
}
