/*
 * Paints a fixed 280 by 400 page: the background, a 48-point symbol, a title and a wrapped line,
 * stacked as one block centred vertically. A palette change triggers a repaint, so the colours
 * follow the appearance.
 */
#include "ui/PlaceholderView.h"

#include "ui/OfflineView.h"
#include "ui/Style.h"
#include "ui/Symbols.h"

#include <QEvent>
#include <QPainter>

PlaceholderView::PlaceholderView(const QString& symbol, const QString& title,
                                 const QString& line, QWidget* parent)
    : QWidget(parent), m_symbol(symbol), m_title(title), m_line(line)
{
    setFixedSize(280, 400);
}

void PlaceholderView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), OfflineView::backgroundColor());
    const int symbol = 48;
    const QFont titleFont = style::systemFont(18, QFont::DemiBold);
    const QFont lineFont = style::systemFont(13);
    const int titleH = QFontMetrics(titleFont).height();
    // The line is measured in a 1000-pixel-tall box inset 20 on each side to learn its wrapped
    // height.
    const QRect lineBounds = QFontMetrics(lineFont).boundingRect(
        QRect(20, 0, width() - 40, 1000), Qt::AlignHCenter | Qt::TextWordWrap, m_line);
    // With a 22-pixel title and a 34-pixel line, total is 48 + 16 + 22 + 16 + 34 = 136, so the
    // block starts at y = (400 − 136) / 2 = 132.
    const int total = symbol + 16 + titleH + 16 + lineBounds.height();
    int y = (height() - total) / 2;
    Symbols::paint(&p, QRectF((width() - symbol) / 2.0, y, symbol, symbol), m_symbol,
                   style::withOpacity(style::secondaryText(), 0.6));
    y += symbol + 16;
    p.setFont(titleFont);
    p.setPen(style::primaryText());
    p.drawText(QRect(0, y, width(), titleH), Qt::AlignHCenter | Qt::AlignVCenter, m_title);
    y += titleH + 16;
    p.setFont(lineFont);
    p.setPen(style::secondaryText());
    p.drawText(QRect(20, y, width() - 40, lineBounds.height()),
               Qt::AlignHCenter | Qt::TextWordWrap, m_line);
}

void PlaceholderView::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange)
        update();
    QWidget::changeEvent(e);
}
