/*
 * A fixed 32-pixel round button that runs its stored action on each click. It accepts presses only
 * inside the circle inscribed in its rect. It paints a tinted disc, an optional focus ring and a
 * centred left chevron.
 */
#include "ui/GlassBackButton.h"

#include "ui/Appearance.h"
#include "ui/PanelKeys.h"
#include "ui/PanelKit.h"
#include "ui/Style.h"
#include "ui/Symbols.h"

#include <QPainter>

GlassBackButton::GlassBackButton(std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), m_action(std::move(action))
{
    setFixedSize(32, 32);
    setFocusPolicy(Qt::TabFocus);
    panel::watchFocusReasons();
    panel::drawsOwnFocusRing(this);
    setAccessibleName(tr("Back"));
    // The action is read at click time, so a later setAction takes effect; an empty action makes a
    // click do nothing.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_action)
            m_action();
    });
}

QColor GlassBackButton::circleColor()
{
    return appearance::isDark() ? QColor(255, 255, 255, qRound(255 * 0.10))
                                : QColor(0, 0, 0, qRound(255 * 0.06));
}

bool GlassBackButton::hitButton(const QPoint& pos) const
{
    const QPointF c = QRectF(rect()).center();
    const qreal r = qMin(width(), height()) / 2.0;
    // The half pixel measures from each pixel's centre. On a 32-pixel button, pixels 0 and 31 both
    // lie 15.5 from the centre at 16, so the edges count alike.
    const QPointF d = QPointF(pos) + QPointF(0.5, 0.5) - c;
    return d.x() * d.x() + d.y() * d.y() <= r * r;
}

void GlassBackButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (isDown())
        p.setOpacity(0.6); // plain buttons dim while pressed
    const QRectF r = QRectF(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(circleColor());
    p.drawEllipse(r);
    if (panel::showsFocusRing(this)) {
        p.setPen(QPen(style::withOpacity(style::blue(), 0.8), 1.5));
        p.setBrush(Qt::NoBrush);
        // Insetting by half of the 1.5 pen width keeps the whole stroke inside the rect, so the
        // widget edge does not clip it.
        p.drawEllipse(r.adjusted(0.75, 0.75, -0.75, -0.75));
    }
    const qreal s = 16; // a 14-pixel symbol font draws its glyph in about this box
    Symbols::paint(&p, QRectF(r.center() - QPointF(s / 2, s / 2), QSizeF(s, s)),
                   QStringLiteral("chevron.left"), style::primaryText());
}
