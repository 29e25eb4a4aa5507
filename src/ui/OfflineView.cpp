/*
 * Builds a fixed 280 by 400 panel with a symbol, a title and a two-line hint stacked in its
 * middle. The constructor lays the three labels out between two equal stretches and then calls
 * applyAppearance once, so the first paint already has the symbol's pixmap and the text colours.
 * changeEvent repeats that call whenever a palette changes. paintEvent fills the whole rectangle
 * with backgroundColor, and the labels draw on top of it.
 */
#include "ui/OfflineView.h"

#include "ui/Appearance.h"
#include "ui/Style.h"
#include "ui/Symbols.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

OfflineView::OfflineView(QWidget* parent)
    : QWidget(parent)
    , m_symbol(new QLabel(this))
    , m_title(new QLabel(tr("You're offline"), this))
    , m_hint(new QLabel(tr("Check your internet connection\nto use Brelvo"), this))
{
    setFixedSize(280, 400);
    for (QLabel* l : {m_symbol, m_title, m_hint}) {
        // Plain text keeps the translated strings from being read as rich text.
        l->setTextFormat(Qt::PlainText);
        l->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    }
    m_title->setFont(style::systemFont(18, QFont::DemiBold));
    m_hint->setFont(style::systemFont(13));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    // The two equal stretches keep the three labels centred vertically, whatever the fixed height
    // is.
    layout->addStretch(1);
    layout->addWidget(m_symbol, 0, Qt::AlignHCenter);
    layout->addWidget(m_title, 0, Qt::AlignHCenter);
    layout->addWidget(m_hint, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    applyAppearance();
}

QColor OfflineView::backgroundColor()
{
    // Chosen again on each call, so a paint after an appearance switch picks the new colour
    // without any stored state.
    return appearance::isDark() ? QColor(0, 0, 0) : QColor::fromRgbF(0.98f, 0.98f, 0.98f);
}

void OfflineView::applyAppearance()
{
    // The pixmap is rendered in the current secondary colour at the current device pixel ratio, so
    // it is rebuilt here rather than once.
    m_symbol->setPixmap(Symbols::pixmap(QStringLiteral("wifi.slash"), 48,
                                        style::withOpacity(style::secondaryText(), 0.6),
                                        devicePixelRatioF()));
    QPalette title = m_title->palette();
    title.setColor(QPalette::WindowText, style::primaryText());
    m_title->setPalette(title);
    QPalette hint = m_hint->palette();
    hint.setColor(QPalette::WindowText, style::secondaryText());
    m_hint->setPalette(hint);
    update();
}

void OfflineView::changeEvent(QEvent* e)
{
    // Both the widget's own palette and the application's palette count as an appearance change;
    // the base class still gets the event afterwards.
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange)
        applyAppearance();
    QWidget::changeEvent(e);
}

void OfflineView::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), backgroundColor());
}
