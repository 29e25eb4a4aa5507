/*
 * Loads symbol SVGs from the compiled-in resource and draws them in a single colour. Each symbol
 * is parsed once into a QSvgRenderer cached for the process, rendered into a transparent image at
 * the exact device-pixel size needed, then flooded with the colour through its alpha. Pixmaps also
 * go through QPixmapCache, keyed by name, size, colour and pixel ratio. Direct painting renders
 * afresh on each call at the painter's effective scale. Icons wrap an engine that renders on
 * demand at whatever size Qt asks for.
 */
#include "ui/Symbols.h"

#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <memory>

// Q_INIT_RESOURCE cannot be used inside a namespace, so it is wrapped in this free function.
static void initSymbolResource()
{
    Q_INIT_RESOURCE(symbols);
}

namespace {

QString resourcePath(const QString& name)
{
    return QStringLiteral(":/symbols/") + name + QStringLiteral(".svg");
}

// One parsed renderer per symbol, kept for the process.
QSvgRenderer* renderer(const QString& name)
{
    // The resource is registered lazily on the first lookup, before any path is checked.
    static bool initialised = false;
    if (!initialised) {
        initSymbolResource();
        initialised = true;
    }
    static QHash<QString, std::shared_ptr<QSvgRenderer>> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        // Missing or unparsable symbols are cached as null too, so a bad name is looked up only
        // once and returns nullptr from then on.
        std::shared_ptr<QSvgRenderer> r;
        const QString path = resourcePath(name);
        if (!name.isEmpty() && QFile::exists(path)) {
            r = std::make_shared<QSvgRenderer>(path);
            if (!r->isValid())
                r.reset();
        }
        it = cache.insert(name, r);
    }
    return it->get();
}

QRectF fitted(const QSizeF& source, const QRectF& target)
{
    // An SVG with an empty view box fills the whole target.
    if (source.isEmpty())
        return target;
    // Example: a 20×10 view box in a 16×16 target scales to 16×8, centred from y 4 to 12.
    const QSizeF s = source.scaled(target.size(), Qt::KeepAspectRatio);
    return QRectF(target.center() - QPointF(s.width() / 2, s.height() / 2), s);
}

// Renders the symbol as a mask and fills it with the colour.
QImage tinted(QSvgRenderer* r, const QSize& devicePixels, const QColor& color)
{
    QImage img(devicePixels, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    r->render(&p, fitted(r->viewBoxF().size(), QRectF(QPointF(0, 0), QSizeF(devicePixels))));
    // SourceIn keeps the fill only where the symbol was drawn, so antialiased edges keep their
    // partial coverage and the SVG's own colours are dropped.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(img.rect(), color);
    return img;
}

class SymbolIconEngine final : public QIconEngine {
public:
    SymbolIconEngine(QString name, QColor color) : m_name(std::move(name)), m_color(color) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        QColor c = m_color;
        // Disabled icons keep the colour but at 40 % of its alpha.
        if (mode == QIcon::Disabled)
            c.setAlphaF(c.alphaF() * 0.4f);
        Symbols::paint(painter, rect, m_name, c);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override
    {
        QColor c = m_color;
        if (mode == QIcon::Disabled)
            c.setAlphaF(c.alphaF() * 0.4f);
        QSvgRenderer* r = renderer(m_name);
        if (!r)
            return QPixmap();
        // size is in device-independent pixels; multiplying by scale gives the device-pixel image,
        // and the ratio set below lays it out at the requested size.
        QPixmap pm = QPixmap::fromImage(tinted(r, size * scale, c));
        pm.setDevicePixelRatio(scale);
        return pm;
    }
    QIconEngine* clone() const override { return new SymbolIconEngine(m_name, m_color); }
    QString key() const override { return QStringLiteral("BrelvoSymbol"); }

private:
    QString m_name;
    QColor m_color;
};

} // namespace

namespace Symbols {

bool has(const QString& name)
{
    return renderer(name) != nullptr;
}

QPixmap pixmap(const QString& name, int size, const QColor& color, qreal dpr)
{
    QSvgRenderer* r = renderer(name);
    if (!r || size <= 0)
        return QPixmap();
    if (dpr <= 0)
        dpr = 1.0;
    // The colour is written as 8 hex digits including alpha, so colours differing only in opacity
    // get separate cache entries.
    const QString key = QStringLiteral("sym:%1:%2:%3:%4")
                            .arg(name)
                            .arg(size)
                            .arg(color.rgba(), 8, 16, QLatin1Char('0'))
                            .arg(dpr);
    QPixmap pm;
    if (QPixmapCache::find(key, &pm))
        return pm;
    // Example: size 18 at ratio 1.5 renders a 27×27 device-pixel image.
    const int px = qMax(1, qRound(size * dpr));
    pm = QPixmap::fromImage(tinted(r, QSize(px, px), color));
    pm.setDevicePixelRatio(dpr);
    QPixmapCache::insert(key, pm);
    return pm;
}

QIcon icon(const QString& name, const QColor& color)
{
    if (!has(name))
        return QIcon();
    return QIcon(new SymbolIconEngine(name, color));
}

void paint(QPainter* painter, const QRectF& rect, const QString& name, const QColor& color)
{
    QSvgRenderer* r = renderer(name);
    if (!r || rect.isEmpty())
        return;
    const QRectF target = fitted(r->viewBoxF().size(), rect);
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QTransform& t = painter->worldTransform();
    // The square root of the transform's determinant is its linear scale, so a painter scaled by
    // 0.9 renders 0.9 times as many pixels per side. Combined with the device ratio, this keeps
    // the image sharp under scaling.
    const qreal scale = dpr * std::sqrt(std::abs(t.determinant()));
    // Rounded up so the image is never smaller than the target; smooth drawing then fits it
    // exactly.
    const QSize px(qMax(1, qCeil(target.width() * scale)), qMax(1, qCeil(target.height() * scale)));
    QImage img = tinted(r, px, color);
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(target, img);
    painter->restore();
}

} // namespace Symbols
