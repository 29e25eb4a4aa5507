#pragma once
// Whether some X client holds the keyboard: a fresh client's grab is refused.
#include <xcb/xcb.h>

#include <cstdlib>

namespace testutil {

inline bool keyboardHeld()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_grab_keyboard_reply_t* grab = xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    const bool held = grab && grab->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
    std::free(grab);
    xcb_disconnect(c);
    return held;
}

} // namespace testutil
