#pragma once
// Tells when a window's painted frame has reached the X server: a property of the window is
// changed right behind the frame's image, and the server's PropertyNotify for it, which it
// sends only once it has handled everything the application sent before, answers.
#include <functional>

class QWidget;

namespace x11 {

// Calls reached later, on the main thread, once the X server has handled what was sent for
// window so far. False (and reached is not called) when not on X11.
bool whenServerHas(QWidget* window, std::function<void()> reached);

} // namespace x11
