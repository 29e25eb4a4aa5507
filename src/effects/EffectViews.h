#pragma once
// The five full-screen effect views. Each is built with its screen's size, creates its
// own engine (with the given random source, or an unseeded one), starts it when shown and
// stops it when hidden. All let clicks through to the view beneath.
#include "effects/EffectCanvasView.h"
#include "effects/FirefliesEngine.h"
#include "effects/FireworksEngine.h"
#include "effects/HeartsPhysicsEngine.h"
#include "effects/RainEngine.h"
#include "effects/SnowEngine.h"

#include <QColor>
#include <QImage>
#include <QString>

class FirefliesCanvasView : public EffectCanvasView {
    Q_OBJECT
public:
    explicit FirefliesCanvasView(const QSizeF& screenSize, QWidget* parent = nullptr,
                                 std::shared_ptr<EffectRandom> random = {}, std::shared_ptr<EffectClock> clock = {});
    FirefliesEngine& engine() { return m_engine; }

protected:
    void startEngine() override { m_engine.start(screenSize().width(), screenSize().height()); }
    void stopEngine() override { m_engine.stop(); }
    void updateEngine(double dt) override { m_engine.update(dt); }
    void drawEngine(EffectCanvas& canvas) override { drawFireflies(m_engine, canvas); }

private:
    FirefliesEngine m_engine;
};

class FireworksCanvasView : public EffectCanvasView {
    Q_OBJECT
public:
    explicit FireworksCanvasView(const QSizeF& screenSize, QWidget* parent = nullptr,
                                 std::shared_ptr<EffectRandom> random = {}, std::shared_ptr<EffectClock> clock = {});
    FireworksEngine& engine() { return m_engine; }

protected:
    void startEngine() override { m_engine.start(screenSize().width(), screenSize().height()); }
    void stopEngine() override { m_engine.stop(); }
    void updateEngine(double dt) override { m_engine.update(dt); }
    void drawEngine(EffectCanvas& canvas) override
    {
        drawFireworks(m_engine, canvas, screenSize().width(), screenSize().height());
    }

private:
    FireworksEngine m_engine;
};

class RainCanvasView : public EffectCanvasView {
    Q_OBJECT
public:
    // The splash droplets' colour defaults to sRGB (0.8, 0.85, 1.0).
    explicit RainCanvasView(const QSizeF& screenSize, const QColor& splashColor = QColor::fromRgbF(0.8f, 0.85f, 1.0f),
                            QWidget* parent = nullptr, std::shared_ptr<EffectRandom> random = {},
                            std::shared_ptr<EffectClock> clock = {});
    RainEngine& engine() { return m_engine; }
    QColor splashColor() const { return m_splashColor; }

protected:
    void startEngine() override { m_engine.start(screenSize().width(), screenSize().height()); }
    void stopEngine() override { m_engine.stop(); }
    void updateEngine(double dt) override { m_engine.update(dt); }
    void drawEngine(EffectCanvas& canvas) override;

private:
    RainEngine m_engine;
    QColor m_splashColor;
};

class SnowCanvasView : public EffectCanvasView {
    Q_OBJECT
public:
    explicit SnowCanvasView(const QSizeF& screenSize, QWidget* parent = nullptr,
                            std::shared_ptr<EffectRandom> random = {}, std::shared_ptr<EffectClock> clock = {});
    SnowEngine& engine() { return m_engine; }

protected:
    void startEngine() override { m_engine.start(screenSize().width(), screenSize().height()); }
    void stopEngine() override { m_engine.stop(); }
    void updateEngine(double dt) override { m_engine.update(dt); }
    void drawEngine(EffectCanvas& canvas) override { drawSnow(m_engine, canvas); }

private:
    SnowEngine m_engine;
};

// Falling hearts that bounce off the text block, which this view draws itself: the
// sender's name over the message, centred on the screen.
class HeartPhysicsView : public EffectCanvasView {
    Q_OBJECT
public:
    HeartPhysicsView(const QSizeF& screenSize, const QString& message, const QString& senderName,
                     QWidget* parent = nullptr, std::shared_ptr<EffectRandom> random = {},
                     std::shared_ptr<EffectClock> clock = {});
    HeartsPhysicsEngine& engine() { return m_engine; }
    QString message() const { return m_message; }
    QString senderName() const { return m_senderName; }
    // A later ping during the flash: the text block shows its text from the next paint on.
    void setContent(const QString& message, const QString& senderName);
    // The text block as drawn at device pixel ratio dpr (rendered once, then reused), and
    // where its top-left corner stands on the screen, in points.
    const QImage& messageLabel(double dpr);
    QPointF messageLabelOrigin(double dpr);

protected:
    void startEngine() override { m_engine.start(screenSize().width(), screenSize().height()); }
    void stopEngine() override { m_engine.stop(); }
    void updateEngine(double dt) override { m_engine.update(dt); }
    void drawEngine(EffectCanvas& canvas) override { drawHearts(m_engine, canvas); }
    void paintOverlay(QPainter& painter) override;
    QRect overlayArea() const override;

private:
    HeartsPhysicsEngine m_engine;
    QString m_message;
    QString m_senderName;
    QImage m_label;
    double m_labelDpr = 0;
    QPointF m_labelOrigin;
};
