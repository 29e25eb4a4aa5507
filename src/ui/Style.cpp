/*
 * Style helpers read the current appearance on every call, so anything that asks for a colour at
 * paint time follows a light/dark switch without caching. Fonts start from the application font
 * and change only pixel size and weight.
 */
#include "ui/Style.h"

#include "ui/Appearance.h"

#include <QApplication>
#include <QPalette>

namespace style {

QFont systemFont(qreal pixelSize, QFont::Weight weight)
{
    QFont f = QApplication::font();
    // Rounded to whole pixels and at least 1, since setPixelSize takes an int and ignores sizes of
    // 0 or less.
    f.setPixelSize(qMax(1, qRound(pixelSize)));
    f.setWeight(weight);
    return f;
}

QColor primaryText()
{
    return QApplication::palette().color(QPalette::WindowText);
}

QColor secondaryText()
{
    // Fixed grey at alpha 153 (60 %), not read from the palette as primaryText() is.
    return appearance::isDark() ? QColor(235, 235, 245, 153) : QColor(60, 60, 67, 153);
}

static QColor pick(QColor light, QColor dark)
{
    return appearance::isDark() ? dark : light;
}

QColor green() { return pick(QColor(52, 199, 89), QColor(48, 209, 88)); }
QColor blue() { return pick(QColor(0, 122, 255), QColor(10, 132, 255)); }
QColor red() { return pick(QColor(255, 59, 48), QColor(255, 69, 58)); }
QColor gray() { return pick(QColor(142, 142, 147), QColor(152, 152, 157)); }
QColor orange() { return pick(QColor(255, 149, 0), QColor(255, 159, 10)); }
QColor purple() { return pick(QColor(175, 82, 222), QColor(191, 90, 242)); }
QColor yellow() { return pick(QColor(255, 204, 0), QColor(255, 214, 10)); }

QColor withOpacity(QColor c, qreal opacity)
{
    // Multiplies rather than replaces: a colour at alpha 0.6 with opacity 0.5 ends at 0.3.
    c.setAlphaF(float(c.alphaF() * opacity));
    return c;
}

} // namespace style
