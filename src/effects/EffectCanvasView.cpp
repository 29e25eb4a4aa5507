#include "effects/EffectCanvasView.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QPointer>
#include <cmath>

EffectCanvasView::EffectCanvasView(const QSizeF& screenSize, std::shared_ptr<EffectClock> clock, QWidget* parent)
    : QWidget(parent), m_screenSize(screenSize), m_clock(clock ? std::move(clock) : EffectClock::system())
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    resize(QSize(int(std::ceil(screenSize.width())), int(std::ceil(screenSize.height()))));
    m_frameTimer.setSingleShot(true);
    m_frameTimer.setTimerType(Qt::PreciseTimer);
    // The timer already waits for the frame's slot: paint now rather than through
    // update(), which would add the window system's own update delay to every frame.
    connect(&m_frameTimer, &QTimer::timeout, this, [this] { repaint(); });
}

void EffectCanvasView::renderFrame(EffectCanvas& canvas, double date)
{
    const double dt = m_driver.step(date);
    QPointer<EffectCanvasView> self(this);
    QMetaObject::invokeMethod(
        this, [self, date] { if (self) self->m_driver.storeLastDate(date); }, Qt::QueuedConnection);
    updateEngine(dt);
    canvas.setBlendMode(EffectBlendMode::plusLighter);
    canvas.setOpacity(1);
    drawEngine(canvas);
}

void EffectCanvasView::paintEvent(QPaintEvent*)
{
    const double frameStart = m_clock->now();
    QPainter painter(this);
    const double dpr = painter.device()->devicePixelRatioF();
    m_layer.resize(m_screenSize.width(), m_screenSize.height(), dpr);
    m_layer.beginFrame();
    renderFrame(m_layer, frameStart);
    m_layer.composite(painter);
    paintOverlay(painter);
    painter.end();
    if (isVisible())
        scheduleNextFrame(frameStart);
}

void EffectCanvasView::scheduleNextFrame(double frameStart)
{
    double hz = screen() ? screen()->refreshRate() : 60.0;
    if (!(hz >= 1))
        hz = 60.0;
    // Slots a refresh period apart, each frame starting at or after its slot; a frame that
    // ran late moves the slots rather than bunching the frames that follow.
    const double period = 1.0 / hz;
    if (!(m_nextSlot > 0) || frameStart - m_nextSlot > period || m_nextSlot - frameStart > period)
        m_nextSlot = frameStart;
    m_nextSlot += period;
    const double wait = std::max(0.0, m_nextSlot - m_clock->now());
    m_frameTimer.start(int(std::ceil(wait * 1000)));
}

void EffectCanvasView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    startEngine();
    update();
}

void EffectCanvasView::hideEvent(QHideEvent* event)
{
    m_frameTimer.stop();
    m_nextSlot = 0;
    stopEngine();
    m_layer.release();
    QWidget::hideEvent(event);
}
