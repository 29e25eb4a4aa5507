#pragma once
// Builds the full-screen effect view the edge flash lays behind its text.
#include "model/PingEffect.h"

#include <QSizeF>
#include <QString>

class QWidget;

// The view for love, fireflies, fireworks, rain or snow, as a child of parent that lets
// clicks pass through; nullptr for the other effects (none, confetti, handwave, doorKnock).
QWidget* createEffectView(PingEffect effect, const QSizeF& screenSize, const QString& message,
                          const QString& senderName, QWidget* parent);
