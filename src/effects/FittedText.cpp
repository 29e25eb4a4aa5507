#include "effects/FittedText.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace flashtext {

namespace {

const QChar kEllipsis(0x2026);

// No glyph of a text face is narrower than this share of its size (spaces included), so a
// line never holds more characters than width / (share x size).
constexpr double kNarrowestAdvance = 0.15;

int charactersThatCouldFit(const QFont& font, double width, int lines)
{
    const double size = font.pixelSize() > 0 ? font.pixelSize() : std::max(1.0, font.pointSizeF());
    const double perLine = std::ceil(std::max(1.0, width) / (kNarrowestAdvance * size));
    return int(std::min(65536.0, perLine * lines)) + 16;
}

// The last line, ending in an ellipsis and no wider than width.
QString elidedLine(const QString& rest, const QFontMetricsF& fm, double width)
{
    QString line = fm.elidedText(rest, Qt::ElideRight, width);
    if (!line.endsWith(kEllipsis)) {
        // It fitted, but text was left out after it.
        while (!line.isEmpty() && fm.horizontalAdvance(line + kEllipsis) > width)
            line.chop(line.size() > 1 && line.at(line.size() - 1).isLowSurrogate() ? 2 : 1);
        line += kEllipsis;
    }
    // A first cluster wider than the line (emoji joined without end) leaves nothing before the
    // ellipsis: its first character shows, so that the line is never the ellipsis alone.
    if (line.size() == 1 && !rest.isEmpty() && rest.at(0) != kEllipsis) {
        const qsizetype first = rest.at(0).isHighSurrogate() && rest.size() > 1 ? 2 : 1;
        line = rest.left(first) + kEllipsis;
    }
    return line;
}

// Combining marks in a row kept on one character (Unicode's stream-safe limit): more make one
// cluster that no line can hold and that shows as a pile of marks anyway.
constexpr int kMaxMarksInARow = 30;
// Marks left out before the rest counts as cut: a megabyte of them is not walked.
constexpr qsizetype kMaxMarksLeftOut = 65536;

bool isMark(char32_t c)
{
    const QChar::Category cat = QChar::category(c);
    return cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining || cat == QChar::Mark_Enclosing;
}

// At most cap code units from the start of text, without the marks past the limit of a run
// (no surrogate pair is split); cut tells whether anything was left out.
QString headOf(const QString& text, qsizetype cap, bool& cut)
{
    QString out;
    out.reserve(std::min(cap, text.size()));
    int marks = 0;
    qsizetype leftOut = 0;
    qsizetype i = 0;
    while (i < text.size() && leftOut < kMaxMarksLeftOut) {
        char32_t c = text.at(i).unicode();
        qsizetype len = 1;
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            len = 2;
        }
        marks = isMark(c) ? marks + 1 : 0;
        if (marks > kMaxMarksInARow) {
            leftOut += len;
        } else {
            if (out.size() + len > cap)
                break;
            out.append(text.constData() + i, len);
        }
        i += len;
    }
    cut = leftOut > 0 || i < text.size();
    return out;
}

} // namespace

QString fitted(const QString& text, const QFont& font, double width, int maxLines)
{
    if (text.isEmpty() || maxLines < 1 || !(width > 0))
        return maxLines < 1 ? QString() : text;
    bool cut = false;
    QString head = headOf(text, charactersThatCouldFit(font, width, maxLines), cut);
    // Every kind of line break is the layouts' own forced break, so that each counts as a line.
    head.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
    for (QChar& c : head)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator)
            c = QChar::LineSeparator;

    QTextLayout layout(head, font);
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<std::pair<int, int>> lines; // start, length
    for (int i = 0; i < maxLines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        lines.append({line.textStart(), line.textLength()});
    }
    const bool more = layout.createLine().isValid();
    layout.endLayout();
    if (!more && !cut)
        return head;
    if (lines.isEmpty())
        return QString();

    QString out;
    for (int i = 0; i + 1 < lines.size(); ++i) {
        QString line = head.mid(lines[i].first, lines[i].second);
        if (line.endsWith(QChar::LineSeparator))
            line.chop(1);
        out += line;
        out += QChar::LineSeparator;
    }
    const QFontMetricsF fm(font);
    // The last line runs to the next forced break at most; what follows is left out.
    QString rest = head.mid(lines.last().first);
    const qsizetype lineEnd = rest.indexOf(QChar::LineSeparator);
    if (lineEnd >= 0)
        rest.truncate(lineEnd);
    out += elidedLine(rest, fm, width);
    return out;
}

QFont flashFont(double pixelSize, QFont::Weight weight)
{
    QFont f = QGuiApplication::font();
    f.setPixelSize(int(std::lround(pixelSize)));
    f.setWeight(weight);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

QSizeF layOutCentred(QTextLayout& layout, double width)
{
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    double y = 0, widest = 0;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return QSizeF(widest, y);
}

} // namespace flashtext
