#pragma once
// What a flash shows of a text from another person: as much as fits a column of the given
// width in at most a few lines, the last line ending in an ellipsis when text was left out.
// Only the first characters that could possibly fit are ever laid out, so the work is the
// same for a word and for a megabyte: no sender can make a frame slow.
#include <QFont>
#include <QSizeF>
#include <QString>

class QTextLayout;

namespace flashtext {

// Lines a flash gives the message; the sender's name gets one.
constexpr int kMessageLines = 4;

// The text as it is when it fits in maxLines lines of at most width (wrapping at word
// boundaries, or anywhere inside a long word); otherwise the lines that fit, joined by line
// separators (U+2028), the last one elided. Line breaks of any kind become line separators
// (each starts a line). Plain text; nothing else is interpreted.
QString fitted(const QString& text, const QFont& font, double width, int maxLines);

// The application's font at this pixel size and weight, antialiased.
QFont flashFont(double pixelSize, QFont::Weight weight);

// Lays out the layout's text in lines of at most width, each centred on the column (wrapping
// as fitted() does). Returns the widest line's natural width and the height of all lines.
QSizeF layOutCentred(QTextLayout& layout, double width);

} // namespace flashtext
