/*
 * Finds SVG images in the compiled-in resource by name and renders them at their default size
 * scaled by a device pixel ratio.
 */
#include "ui/Images.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

static void initImages()
{
    Q_INIT_RESOURCE(images);
}

namespace {

QString path(const QString& name)
{
    initImages();
    return QStringLiteral(":/images/") + name + QStringLiteral(".svg");
}

} // namespace

namespace Images {

bool has(const QString& name)
{
    return QFile::exists(path(name));
}

QSize naturalSize(const QString& name)
{
    QSvgRenderer renderer(path(name));
    return renderer.isValid() ? renderer.defaultSize() : QSize();
}

QPixmap pixmap(const QString& name, qreal dpr)
{
    QSvgRenderer renderer(path(name));
    if (!renderer.isValid())
        return QPixmap();
    const QSize size = renderer.defaultSize();
    // The pixmap is sized in device pixels and then tagged with dpr. At dpr 2, a 20×20 image fills
    // 40×40 pixels but still lays out as 20×20.
    QPixmap pm(size * dpr);
    pm.fill(Qt::transparent);
    {
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p, QRectF(QPointF(0, 0), QSizeF(size * dpr)));
    }
    pm.setDevicePixelRatio(dpr);
    return pm;
}

} // namespace Images
