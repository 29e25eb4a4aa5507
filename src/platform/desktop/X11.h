#pragma once
// Access to the X11 connection when the application runs on the xcb platform, and the one
// event dispatch every X11 source of the application uses: Qt reads the connection, and
// each handler sees every event before Qt does (without taking it away).
#include <xcb/xcb.h>

#include <cstdint>
#include <functional>

typedef struct _XDisplay Display;

namespace x11 {
// True when the Qt platform is xcb (also under XWayland).
bool isX11();
// The application's xcb connection, or nullptr when not on X11.
xcb_connection_t* connection();
// The Xlib display, or nullptr when not on X11.
Display* display();
// The first screen's root window, or 0 when not on X11.
uint32_t rootWindow();
// The first event code of an extension, or -1 when not on X11 or the server lacks it.
int extensionFirstEvent(xcb_extension_t* extension);
// An atom by name (made when missing), or XCB_ATOM_NONE when not on X11.
xcb_atom_t internAtom(const char* name);
// Whether a compositing manager runs on the first screen (translucent windows blend).
bool hasCompositor();

// Called on the main thread for every event read from the connection.
using EventHandler = std::function<void(const xcb_generic_event_t* event)>;
// Returns a handle for removeEventHandler(); 0 when not on X11. A handler may remove
// itself or others while it runs.
int addEventHandler(EventHandler handler);
void removeEventHandler(int handle);
} // namespace x11
