/*
 * Draws the spinner widget. A 50 ms timer, running only while the widget is shown, moves the
 * spokes 30 degrees per tick and repaints. The static paint() takes the angle as an argument, so
 * other widgets can draw the same indicator at an angle of their own.
 */
#include "ui/ProgressSpinner.h"

#include <QPainter>
#include <QTimer>

ProgressSpinner::ProgressSpinner(QColor color, int diameter, QWidget* parent)
    : QWidget(parent)
    , m_color(color)
    , m_diameter(diameter)
    , m_timer(new QTimer(this))
{
    setFixedSize(diameter, diameter);
    // Clicks pass through to whatever lies beneath the spinner.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer->setInterval(50);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // Twelve 30-degree steps make a full turn, so the angle stays within 0–330.
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void ProgressSpinner::setColor(const QColor& color)
{
    m_color = color;
    update();
}

void ProgressSpinner::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    m_timer->start();
}

void ProgressSpinner::hideEvent(QHideEvent* e)
{
    m_timer->stop();
    QWidget::hideEvent(e);
}

void ProgressSpinner::paint(QPainter* p, const QRectF& rect, const QColor& color, int angle)
{
    // Twelve spokes, fading behind the leading one.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QPointF c = rect.center();
    const qreal r = qMin(rect.width(), rect.height()) / 2.0;
    const qreal w = qMax(1.5, r / 4.5);
    for (int i = 0; i < 12; ++i) {
        QColor col = color;
        // Spoke 0, drawn at `angle` itself, gets 0.25 of the colour's alpha. Spoke 1, 30 degrees
        // back, gets the full alpha, since (12-1)%12/11 = 1. Spoke 11 gets 0.25 + 0.75/11 ≈ 0.32.
        col.setAlphaF(float(color.alphaF() * (0.25 + 0.75 * ((12 - i) % 12) / 11.0)));
        p->save();
        p->translate(c);
        p->rotate(angle - i * 30);
        p->setPen(QPen(col, w, Qt::SolidLine, Qt::RoundCap));
        // Each spoke runs from 45% of the radius to the rim, less half the pen width, so the round
        // cap stays inside `rect`.
        p->drawLine(QPointF(0, -r * 0.45), QPointF(0, -r + w / 2));
        p->restore();
    }
    p->restore();
}

void ProgressSpinner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    paint(&p, QRectF(rect()), m_color, m_angle);
}
