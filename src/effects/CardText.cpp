/*
 * setText renders the text once into a white, premultiplied image. tinted recolours that image and
 * caches one colour at a time. drawMasked draws either image, scaled by the card's coverage.
 */
#include "effects/CardText.h"

#include "effects/ClassicCard.h"

#include <QPainter>
#include <QTextLayout>

#include <cmath>
#include <memory>

namespace classicflash {

void CardText::setText(const QString& text, const QFont& font, double maxWidth, qreal dpr, int maxLines)
{
    // Everything is reset first, so an empty text leaves null images, a 0 x 0 size and no stale
    // tint.
    m_text = text;
    m_tint = QImage();
    m_image = QImage();
    m_size = QSizeF();
    if (text.isEmpty())
        return;
    QTextLayout layout(flashtext::fitted(text, font, maxWidth, maxLines), font);
    const QSizeF lines = flashtext::layOutCentred(layout, maxWidth);
    const double width = std::min(lines.width(), maxWidth);
    // Rounded up to whole points: 120.3 x 40 becomes 121 x 40, which is 242 x 80 pixels at dpr 2.
    m_size = QSizeF(std::ceil(width), std::ceil(lines.height()));
    // expandedTo keeps the image at least 1 x 1 pixel even when the laid-out lines have no width.
    m_image = QImage((m_size * dpr).toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    m_image.setDevicePixelRatio(dpr);
    m_image.fill(Qt::transparent);
    QPainter p(&m_image);
    p.setPen(Qt::white);
    // The lines were centred on the full column; shift them onto the image.
    layout.draw(&p, QPointF(-(maxWidth - m_size.width()) / 2, 0));
}

const QImage& CardText::tinted(const QColor& colour) const
{
    // A matching cached tint is returned as it is; for an empty text this returns the null
    // m_image.
    if (m_image.isNull() || (!m_tint.isNull() && m_tintColour == colour.rgba()))
        return m_tint.isNull() ? m_image : m_tint;
    m_tint = m_image;
    QPainter p(&m_tint);
    // SourceIn keeps each glyph's alpha and replaces its colour with the fill colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(QPointF(), m_size), colour);
    m_tintColour = colour.rgba();
    return m_tint;
}

void drawMasked(QPainter& p, const QImage& img, QPointF at, const ClassicCard& card, double opacity)
{
    if (img.isNull() || opacity <= 0)
        return;
    const qreal dpr = img.devicePixelRatio();
    const QRectF area(at, QSizeF(img.size()) / dpr);
    const auto full = [&](QPointF q) { return card.coverageAt(q) >= 1.0; };
    p.save();
    p.setOpacity(opacity);
    // When the four corners and the centre are all fully covered, the image is drawn directly and
    // the per-pixel pass is skipped.
    if (full(area.topLeft()) && full(area.topRight()) && full(area.bottomLeft()) && full(area.bottomRight()) &&
        full(area.center())) {
        p.drawImage(at, img);
    } else {
        QImage masked = img.copy();
        for (int y = 0; y < masked.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(masked.scanLine(y));
            for (int x = 0; x < masked.width(); ++x) {
                // Fully transparent pixels are skipped: scaling them would change nothing.
                if (!row[x])
                    continue;
                // Coverage is sampled at the pixel's centre, in logical coordinates.
                const double m = card.coverageAt(at + QPointF((x + 0.5) / dpr, (y + 0.5) / dpr));
                const auto scale = [m](int c) { return int(std::lround(c * m)); };
                // All four channels are scaled together, so the pixel stays premultiplied:
                // coverage 0.5 turns alpha 200 into 100.
                row[x] = qRgba(scale(qRed(row[x])), scale(qGreen(row[x])), scale(qBlue(row[x])), scale(qAlpha(row[x])));
            }
        }
        p.drawImage(at, masked);
    }
    p.restore();
}

} // namespace classicflash
