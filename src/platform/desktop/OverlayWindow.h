#pragma once
// Top-level overlay windows: frameless, above every other window, on every workspace,
// translucent, taking mouse clicks but never the keyboard focus.
class QScreen;
class QWidget;

namespace overlay {

// Turns w (a widget without parent) into an overlay covering the whole of screen. Call
// once, before the first show. On X11 the window is override-redirect (so it also covers
// full-screen windows) and carries the hints of a notification window that takes no input
// focus, kept above and sticky on all desktops.
void prepare(QWidget* w, QScreen* screen);

// Shows a prepared overlay without activating it and raises it above other windows.
void showWithoutFocus(QWidget* w);
// Puts a shown overlay back on top of every window (others may have been raised since).
void raise(QWidget* w);

} // namespace overlay
