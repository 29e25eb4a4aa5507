#pragma once
// Base of the full-screen effect views: a widget the size of its screen that lets clicks
// through and draws its engine into an EffectLayer. It keeps no timer: the frame clock of
// the panel it is in calls advanceFrame once per displayed frame, which steps the engine
// (the frame driver's capped step), draws the particles into the layer and repaints the
// tiles this frame or the last one touched. A paint only composites the layer; it never
// steps the engine, so any number of partial paints leave the animation as it is.
#include "effects/EffectClock.h"
#include "effects/EffectFrameDriver.h"
#include "effects/EffectLayer.h"

#include <QRegion>
#include <QSizeF>
#include <QWidget>
#include <memory>

class EffectCanvasView : public QWidget {
    Q_OBJECT
public:
    QSizeF screenSize() const { return m_screenSize; }
    const EffectFrameDriver& frameDriver() const { return m_driver; }
    const EffectLayer& layer() const { return m_layer; }

    // One frame at date: the frame step (the date is stored once the event loop runs
    // again), the engine's update and the particles drawn onto canvas in plus-lighter mode.
    void renderFrame(EffectCanvas& canvas, double date);
    // The next displayed frame at date (the frame clock's): renders it into the layer and
    // returns the part of the view that changed (the touched tiles of this and the last
    // frame), for which it has asked a repaint (unless painted by its host).
    QRegion advanceFrame(double date);
    // How often the engine was stepped by advanceFrame.
    int framesStepped() const { return m_stepped; }
    // The view that holds this one draws its layer itself (in one pass with what lies
    // beneath and above); the view's own paint then draws nothing.
    void setPaintedByHost(bool host) { m_paintedByHost = host; }
    // What the view draws over its particles (the hearts' text block), for such a host, and
    // the part of the view it covers (view points; empty: nothing).
    void paintOverlayOnto(QPainter& painter) { paintOverlay(painter); }
    virtual QRect overlayArea() const { return {}; }

protected:
    EffectCanvasView(const QSizeF& screenSize, std::shared_ptr<EffectClock> clock, QWidget* parent);

    virtual void startEngine() = 0;
    virtual void stopEngine() = 0;
    virtual void updateEngine(double dt) = 0;
    virtual void drawEngine(EffectCanvas& canvas) = 0;
    // Drawn over the particles each paint (the hearts' text block).
    virtual void paintOverlay(QPainter&) {}

    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QSizeF m_screenSize;
    std::shared_ptr<EffectClock> m_clock;
    EffectFrameDriver m_driver;
    EffectLayer m_layer;
    int m_stepped = 0;
    bool m_paintedByHost = false;
};
