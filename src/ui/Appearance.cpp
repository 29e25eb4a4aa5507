/*
 * Switches the application between a light and a dark palette. isDark() judges only by the Window
 * colour's lightness; setDark() replaces the application palette with one of two fixed colour
 * sets. followDesktop() keeps the palette from before its first call and applies the desktop's
 * scheme now and on each change, restoring that palette when there is no preference.
 */
#include "ui/Appearance.h"

#include "platform/desktop/DesktopColorScheme.h"

#include <QApplication>
#include <QPalette>
#include <QStyleHints>

namespace appearance {

bool isDark()
{
    // Lightness runs from 0 to 255: the dark Window (0, 0, 0) gives 0 and counts as dark, while
    // the light one at 0.98 gives about 250.
    return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

void setDark(bool dark)
{
    // Only the roles set below are chosen here; the palette then replaces the application's whole
    // palette.
    QPalette p;
    if (dark) {
        p.setColor(QPalette::Window, QColor(0, 0, 0));
        p.setColor(QPalette::WindowText, QColor(255, 255, 255));
        p.setColor(QPalette::Base, QColor(28, 28, 30));
        p.setColor(QPalette::AlternateBase, QColor(44, 44, 46));
        p.setColor(QPalette::Text, QColor(255, 255, 255));
        p.setColor(QPalette::Button, QColor(44, 44, 46));
        p.setColor(QPalette::ButtonText, QColor(255, 255, 255));
        p.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 110));
        p.setColor(QPalette::Highlight, QColor(10, 132, 255));
        p.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    } else {
        p.setColor(QPalette::Window, QColor::fromRgbF(0.98f, 0.98f, 0.98f));
        p.setColor(QPalette::WindowText, QColor(0, 0, 0));
        p.setColor(QPalette::Base, QColor(255, 255, 255));
        p.setColor(QPalette::AlternateBase, QColor(242, 242, 247));
        p.setColor(QPalette::Text, QColor(0, 0, 0));
        p.setColor(QPalette::Button, QColor(242, 242, 247));
        p.setColor(QPalette::ButtonText, QColor(0, 0, 0));
        p.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 90));
        p.setColor(QPalette::Highlight, QColor(0, 122, 255));
        p.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    }
    QApplication::setPalette(p);
}

void followDesktop(DesktopColorScheme* source)
{
    // A static is initialised on the first call only, so later calls keep the palette from before
    // the first one, even after setDark() has run.
    static const QPalette original = QApplication::palette();
    auto apply = [](DesktopColorScheme::Scheme scheme) {
        switch (scheme) {
        case DesktopColorScheme::Scheme::dark:
            setDark(true);
            break;
        case DesktopColorScheme::Scheme::light:
            setDark(false);
            break;
        case DesktopColorScheme::Scheme::noPreference:
            QApplication::setPalette(original);
            break;
        }
    };
    // The source is the context, so the connection ends when the source is deleted.
    QObject::connect(source, &DesktopColorScheme::changed, source, apply);
    // With no preference at the start the palette is left as it is.
    if (source->scheme() != DesktopColorScheme::Scheme::noPreference)
        apply(source->scheme());
}

} // namespace appearance
