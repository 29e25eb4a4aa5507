#pragma once
// Top-level overlay windows: frameless, above every other window, on every workspace,
// translucent, taking mouse clicks but never the keyboard focus.
class QScreen;
class QWidget;

namespace overlay {

// Turns w (a widget without parent) into an overlay covering the whole of screen. Call
// once, before the first show. On X11 the window is a notification window that does not
// take input focus, kept above (_NET_WM_STATE_ABOVE) and sticky on all desktops.
void prepare(QWidget* w, QScreen* screen);

// Shows a prepared overlay without activating it and raises it above other windows.
void showWithoutFocus(QWidget* w);

} // namespace overlay
