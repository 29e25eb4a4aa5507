#pragma once
// Base of the full-screen effect views: a widget the size of its screen that lets clicks
// through, steps its engine once per displayed frame and draws it into an EffectLayer.
// Frames are paced at the screen's refresh rate from the paint cycle itself: each paint
// schedules the next one a refresh period after its own start, never sooner, so the
// engine steps once per displayed frame.
#include "effects/EffectClock.h"
#include "effects/EffectFrameDriver.h"
#include "effects/EffectLayer.h"

#include <QSizeF>
#include <QTimer>
#include <QWidget>
#include <memory>

class EffectCanvasView : public QWidget {
    Q_OBJECT
public:
    QSizeF screenSize() const { return m_screenSize; }
    const EffectFrameDriver& frameDriver() const { return m_driver; }

    // One frame at date: the frame step (the date is stored once the event loop runs
    // again), the engine's update and the particles drawn onto canvas in plus-lighter mode.
    void renderFrame(EffectCanvas& canvas, double date);

protected:
    EffectCanvasView(const QSizeF& screenSize, std::shared_ptr<EffectClock> clock, QWidget* parent);

    virtual void startEngine() = 0;
    virtual void stopEngine() = 0;
    virtual void updateEngine(double dt) = 0;
    virtual void drawEngine(EffectCanvas& canvas) = 0;
    // Drawn over the particles each frame (the hearts' text block).
    virtual void paintOverlay(QPainter&) {}

    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void scheduleNextFrame(double frameStart);

    QSizeF m_screenSize;
    std::shared_ptr<EffectClock> m_clock;
    EffectFrameDriver m_driver;
    EffectLayer m_layer;
    QTimer m_frameTimer;
    double m_nextSlot = 0; // clock time the next frame may start at
};
