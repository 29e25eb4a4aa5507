#include "effects/EffectViewFactory.h"

#include <QWidget>

QWidget* createEffectView(PingEffect effect, const QSizeF& screenSize, const QString& message,
                          const QString& senderName, QWidget* parent)
{
    Q_UNUSED(screenSize);
    Q_UNUSED(message);
    Q_UNUSED(senderName);
    switch (effect) {
    case PingEffect::love:
    case PingEffect::fireflies:
    case PingEffect::fireworks:
    case PingEffect::rain:
    case PingEffect::snow: {
        // Placeholder until the canvases exist.
        auto* w = new QWidget(parent);
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
        w->setAttribute(Qt::WA_NoSystemBackground);
        return w;
    }
    default:
        return nullptr;
    }
}
