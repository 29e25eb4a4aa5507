#pragma once
// Shared look of the panel: system font at a size and weight, and the adaptive colours.
// Sizes are device-independent pixels.
#include <QColor>
#include <QFont>

namespace style {

QFont systemFont(qreal pixelSize, QFont::Weight weight = QFont::Normal);

// Adaptive text colours of the current appearance.
QColor primaryText();
QColor secondaryText();

// Named system colours, in their light or dark variant.
QColor green();
QColor blue();
QColor red();
QColor gray();
QColor orange();
QColor purple();
QColor yellow();

// c with its alpha multiplied by opacity.
QColor withOpacity(QColor c, qreal opacity);

} // namespace style
