#pragma once
// Symbol images by the system's symbol names ("wifi.slash", "chevron.left", ...), drawn from
// the symbol resource and tinted at run time.
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QPainter;
class QRectF;

namespace Symbols {

// True when the resource holds the symbol.
bool has(const QString& name);

// The symbol fitted (aspect kept, centred) into a square of `size` device-independent pixels,
// filled with `color`, for a screen of device pixel ratio `dpr`. An unknown name gives a null
// pixmap.
QPixmap pixmap(const QString& name, int size, const QColor& color, qreal dpr = 1.0);

// An icon in one colour, rendered at whatever size it is asked for.
QIcon icon(const QString& name, const QColor& color);

// Draws the symbol into rect (aspect kept, centred) in `color`, at the painter's resolution.
void paint(QPainter* painter, const QRectF& rect, const QString& name, const QColor& color);

} // namespace Symbols
