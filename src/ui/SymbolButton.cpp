/*
 * A symbol-only button whose colour blends between its resting and hovered colours by
 * m_hoverPhase. That phase runs from 0 to 1, driven by a hover animation that repaints on every
 * step. Enter and leave events set the hovered flag, animate the phase from its current value, and
 * emit hoveredChanged once per real change. The button is fixed to a square frame 8 pixels wider
 * than the symbol, unless setFrameSize gives another side.
 */
#include "ui/SymbolButton.h"

#include "ui/PanelKeys.h"
#include "ui/PanelStyle.h"
#include "ui/Symbols.h"

#include <QPainter>
#include <QVariantAnimation>

SymbolButton::SymbolButton(const QString& symbol, int symbolSize, ColorFn color, QWidget* parent)
    : QAbstractButton(parent), m_symbol(symbol), m_symbolSize(symbolSize), m_frame(symbolSize + 8),
      m_color(std::move(color)), m_hoverAnim(panelstyle::hoverAnimation(this, 150, [this](double v) {
          m_hoverPhase = v;
          update();
      }))
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    panel::setFocusRingRadius(this, -1);
    // Fixed to the frame square so layouts never stretch or squeeze the button.
    setFixedSize(sizeHint());
}

void SymbolButton::setHoverDuration(int ms)
{
    m_hoverAnim->setDuration(ms);
}

void SymbolButton::setSymbol(const QString& symbol)
{
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    update();
}

void SymbolButton::setFrameSize(int side)
{
    m_frame = side;
    // Re-fixes the size, since sizeHint now reports the new side.
    setFixedSize(sizeHint());
}

void SymbolButton::setPresence(qreal presence)
{
    m_presence = presence;
    update();
}

QSize SymbolButton::sizeHint() const
{
    return QSize(m_frame, m_frame);
}

void SymbolButton::setHovered(bool hovered)
{
    // Repeated enters or leaves with no change neither restart the animation nor emit again.
    if (hovered == m_hovered)
        return;
    m_hovered = hovered;
    panelstyle::animateTo(m_hoverAnim, m_hoverPhase, hovered ? 1.0 : 0.0);
    emit hoveredChanged(hovered);
}

void SymbolButton::enterEvent(QEnterEvent* e)
{
    setHovered(true);
    QAbstractButton::enterEvent(e);
}

void SymbolButton::leaveEvent(QEvent* e)
{
    setHovered(false);
    QAbstractButton::leaveEvent(e);
}

void SymbolButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At full presence the painter is left untransformed. Below it, everything is scaled about the
    // centre; for example, presence 0.5 draws at half opacity and 0.9 scale.
    if (m_presence < 1) {
        const QPointF c = QRectF(rect()).center();
        const qreal scale = 0.8 + 0.2 * m_presence;
        p.setOpacity(m_presence);
        p.translate(c);
        p.scale(scale, scale);
        p.translate(-c);
    }
    // The symbol box is centred, so a frame larger than the symbol adds even padding around it.
    const QRectF box((width() - m_symbolSize) / 2.0, (height() - m_symbolSize) / 2.0, m_symbolSize, m_symbolSize);
    const QColor rest = m_color(false), hover = m_color(true);
    // Linear blend of each RGB channel and alpha; a phase of 0.5 gives the midpoint of the two
    // colours. Both colours are asked of the colour function at every paint.
    const auto mix = [t = m_hoverPhase](float a, float b) { return a + (b - a) * float(t); };
    const QColor shown = QColor::fromRgbF(mix(rest.redF(), hover.redF()), mix(rest.greenF(), hover.greenF()),
                                          mix(rest.blueF(), hover.blueF()), mix(rest.alphaF(), hover.alphaF()));
    Symbols::paint(&p, box, m_symbol, shown);
}
