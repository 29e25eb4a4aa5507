#pragma once
// Light or dark appearance, decided from the application palette. The running program follows
// the desktop's colour scheme (followDesktop); the gallery sets each appearance in turn.
class DesktopColorScheme;
class QWidget;

namespace appearance {
bool isDark();
// Switches the application palette to the light or dark appearance.
void setDark(bool dark);
// From now on the appearance is the desktop's: dark or light as it prefers, the application's
// palette from before the first call when it states no preference. source is not owned.
void followDesktop(DesktopColorScheme* source);
} // namespace appearance
