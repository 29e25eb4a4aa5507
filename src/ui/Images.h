#pragma once
// Full-colour images of the application's own resource (":/images/<name>.svg"), drawn at
// their natural size for a screen's device pixel ratio.
#include <QPixmap>
#include <QSize>
#include <QString>

namespace Images {

bool has(const QString& name);
// The image's natural size in device-independent pixels (empty for an unknown name).
QSize naturalSize(const QString& name);
QPixmap pixmap(const QString& name, qreal dpr = 1.0);

} // namespace Images
