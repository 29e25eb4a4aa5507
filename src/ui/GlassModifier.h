#pragma once
// The whole-screen glass look. This desktop has no system glass material, so a screen wearing
// it looks exactly as without it: the content is returned unchanged.
class QWidget;

namespace GlassModifier {
inline QWidget* apply(QWidget* content)
{
    return content;
}
} // namespace GlassModifier
