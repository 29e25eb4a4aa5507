/*
 * Builds the view for a ping: the effect picks the view class, and only the heart view receives
 * the message and sender name.
 */
#include "effects/EffectViewFactory.h"

#include "effects/EffectViews.h"

QWidget* createEffectView(PingEffect effect, const QSizeF& screenSize, const QString& message,
                          const QString& senderName, QWidget* parent)
{
    switch (effect) {
    case PingEffect::love:
        return new HeartPhysicsView(screenSize, message, senderName, parent);
    case PingEffect::fireflies:
        return new FirefliesCanvasView(screenSize, parent);
    case PingEffect::fireworks:
        return new FireworksCanvasView(screenSize, parent);
    case PingEffect::rain:
        return new RainCanvasView(screenSize, QColor::fromRgbF(0.8f, 0.85f, 1.0f), parent);
    case PingEffect::snow:
        return new SnowCanvasView(screenSize, parent);
    // Any other effect has no view here, so callers get nullptr.
    default:
        return nullptr;
    }
}
