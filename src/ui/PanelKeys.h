#pragma once
// The panel's windows by keyboard and for a screen reader: Return and Enter press a focused
// button as Space does, a ring follows the widget that got the focus from the keyboard, and
// widgets that are not Qt controls tell a screen reader their role and name.
#include <QAccessible>

#include <functional>

class QWidget;

namespace panel {

// Once for a window (the tray window's content): the ring and the key handling inside it.
void enableKeyboard(QWidget* window);

// w takes the focus by Tab; Return, Enter and Space (and a screen reader's press) run act.
void setActivation(QWidget* w, std::function<void()> act);
// Runs w's activation; false when it has none.
bool activate(QWidget* w);

// The role and name a screen reader reports for w (any widget; buttons keep Qt's own
// actions, other widgets offer a press when they have an activation).
void setAccessible(QWidget* w, QAccessible::Role role, const QString& name);

// The focus ring round w: its corner radius (a circle for radius < 0), or none at all for a
// widget that draws its own.
void setFocusRingRadius(QWidget* w, qreal radius);
void drawsOwnFocusRing(QWidget* w);

} // namespace panel
