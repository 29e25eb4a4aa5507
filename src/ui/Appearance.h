#pragma once
// Light or dark appearance, decided from the application palette (the gallery sets it).
class QWidget;

namespace appearance {
bool isDark();
// Switches the application palette to the light or dark appearance.
void setDark(bool dark);
} // namespace appearance
