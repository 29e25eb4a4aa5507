/*
 * Drives a full-screen, click-through widget whose engine is stepped only through advanceFrame,
 * drawn into an EffectLayer and composited when painted. renderFrame steps the frame driver,
 * leaves the storing of the date to the event loop, updates the engine and draws it. advanceFrame
 * wraps it in the layer's frame and asks for a repaint of the changed region unless a host paints.
 * Showing starts the engine; hiding stops it and releases the layer.
 */
#include "effects/EffectCanvasView.h"

#include <QPaintEvent>
#include <QPainter>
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
}

void EffectCanvasView::renderFrame(EffectCanvas& canvas, double date)
{
    const double dt = m_driver.step(date);
    QPointer<EffectCanvasView> self(this);
    // The QPointer lets the queued call do nothing if the view was destroyed before it ran.
    QMetaObject::invokeMethod(
        this, [self, date] { if (self) self->m_driver.storeLastDate(date); }, Qt::QueuedConnection);
    updateEngine(dt);
    canvas.setBlendMode(EffectBlendMode::plusLighter);
    canvas.setOpacity(1);
    drawEngine(canvas);
}

QRegion EffectCanvasView::advanceFrame(double date)
{
    // Resized each frame to the screen size at the current pixel ratio.
    m_layer.resize(m_screenSize.width(), m_screenSize.height(), devicePixelRatioF());
    m_layer.beginFrame();
    renderFrame(m_layer, date);
    ++m_stepped;
    const QRegion changed = m_layer.changedRegion() & rect();
    // A host that draws the layer repaints what changed itself.
    if (!changed.isEmpty() && !m_paintedByHost)
        update(changed);
    return changed;
}

void EffectCanvasView::paintEvent(QPaintEvent*)
{
    if (m_paintedByHost)
        return;
    QPainter painter(this);
    m_layer.composite(painter);
    paintOverlay(painter);
}

void EffectCanvasView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    startEngine();
}

void EffectCanvasView::hideEvent(QHideEvent* event)
{
    stopEngine();
    m_layer.release();
    QWidget::hideEvent(event);
}
