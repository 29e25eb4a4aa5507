#pragma once
// Access to the X11 connection when the application runs on the xcb platform.
struct xcb_connection_t;
typedef struct _XDisplay Display;

namespace x11 {
// True when the Qt platform is xcb (also under XWayland).
bool isX11();
// The application's xcb connection, or nullptr when not on X11.
xcb_connection_t* connection();
// The Xlib display, or nullptr when not on X11.
Display* display();
} // namespace x11
