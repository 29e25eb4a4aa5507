#pragma once
// A small frameless window that floats above other windows on every workspace (EWMH
// "above" and "sticky"), stays out of the task bar and may take the keyboard focus. Round
// content needs a shape mask where no compositor blends translucent windows.
class QWidget;

namespace floatingwindow {

// Turns w (a widget without parent) into such a window. Call once, before the first show.
void prepare(QWidget* w);
// Whether translucent pixels show what lies below (a compositor runs, or not on X11).
bool blendsTranslucency();

} // namespace floatingwindow
