/*
 * Steps through a list of lines on a timer that is created in showEvent and deleted in hideEvent.
 * advance moves the index and restarts a 0-to-1 eased animation; each animation value repaints.
 * paintEvent turns the animation's value into the offset and opacity of the leaving and the
 * arriving line. An m_previousIndex of -1 means no line is leaving.
 */
#include "ui/CarouselTextView.h"

#include "ui/Style.h"

#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>

CarouselTextView::CarouselTextView(QStringList texts, double intervalSeconds, QWidget* parent)
    : QWidget(parent)
    , m_texts(std::move(texts))
    , m_interval(intervalSeconds)
    , m_transition(new QVariantAnimation(this))
{
    setFont(style::systemFont(13, QFont::Bold));
    m_transition->setStartValue(0.0);
    m_transition->setEndValue(1.0);
    m_transition->setDuration(kTransitionMs);
    m_transition->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_transition, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    connect(m_transition, &QVariantAnimation::finished, this, [this] {
        // -1 tells paintEvent that nothing is leaving, so only the current line is drawn, fully
        // opaque.
        m_previousIndex = -1;
        update();
    });
}

CarouselTextView::~CarouselTextView() = default;

QString CarouselTextView::currentText() const
{
    return m_texts.isEmpty() ? QString() : m_texts.at(m_currentIndex);
}

QSize CarouselTextView::sizeHint() const
{
    return QSize(200, fontMetrics().height());
}

void CarouselTextView::advance()
{
    if (m_texts.isEmpty())
        return;
    m_previousIndex = m_currentIndex;
    // Wraps around: with three lines, index 2 steps to (2 + 1) % 3 = 0.
    m_currentIndex = (m_currentIndex + 1) % int(m_texts.size());
    // Stopping first means a slide still running starts again from 0, with the line that was
    // arriving now the one leaving.
    m_transition->stop();
    m_transition->start();
    update();
}

void CarouselTextView::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // Every appearance starts again from the first line, with a fresh timer.
    m_transition->stop();
    m_previousIndex = -1;
    m_currentIndex = 0;
    update();
    stopTimer();
    m_timer = new QTimer(this);
    // Seconds become whole milliseconds: 2.5 gives 2500, and any fraction of a millisecond is
    // dropped.
    m_timer->setInterval(int(m_interval * 1000));
    connect(m_timer, &QTimer::timeout, this, &CarouselTextView::advance);
    m_timer->start();
}

void CarouselTextView::hideEvent(QHideEvent* e)
{
    stopTimer();
    QWidget::hideEvent(e);
}

void CarouselTextView::stopTimer()
{
    if (m_timer) {
        m_timer->stop();
        // deleteLater because this can run while the timer is delivering its timeout; m_timer is a
        // QPointer, so it also reads null once the timer is gone.
        m_timer->deleteLater();
    }
    m_timer = nullptr;
}

void CarouselTextView::paintEvent(QPaintEvent*)
{
    if (m_texts.isEmpty())
        return;
    // A widget draws only inside itself: the lines are clipped to its band.
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(style::secondaryText());
    p.setFont(font());
    const bool sliding = m_previousIndex >= 0 && m_transition->state() != QAbstractAnimation::Stopped;
    // With no slide running, t is 1, which draws the current line in place at full opacity.
    const qreal t = sliding ? m_transition->currentValue().toReal() : 1.0;
    const qreal w = width();
    if (sliding) {
        p.setOpacity(1.0 - t);
        // At t = 0.25 on a 200-wide view, the leaving line is 50 to the right at opacity 0.75, and
        // the arriving line is 150 to the left at opacity 0.25.
        p.drawText(QRectF(rect()).translated(w * t, 0), Qt::AlignCenter, m_texts.at(m_previousIndex));
    }
    p.setOpacity(t);
    p.drawText(QRectF(rect()).translated(-w * (1.0 - t), 0), Qt::AlignCenter, m_texts.at(m_currentIndex));
}
