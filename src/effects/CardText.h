#pragma once
// Plain text laid out for the flash cards: lines of at most a given width, each centred, in
// white, drawn once into an image per text and reused by every frame.
#include "effects/FittedText.h"

#include <QFont>
#include <QImage>
#include <QRectF>
#include <QString>

namespace classicflash {

class ClassicCard;

class CardText {
public:
    // Lays the text out (plain text, never markup) in at most maxLines lines of at most
    // maxWidth; what does not fit is left out, the last line elided.
    void setText(const QString& text, const QFont& font, double maxWidth, qreal dpr,
                 int maxLines = flashtext::kMessageLines);
    const QString& text() const { return m_text; }
    // The laid-out size (0 x 0 for an empty text).
    QSizeF size() const { return m_size; }
    // The text in white on transparent, at the given dpr (null for an empty text).
    const QImage& image() const { return m_image; }
    // The same glyphs in another colour (made on first use, kept per colour).
    const QImage& tinted(const QColor& colour) const;

private:
    QString m_text;
    QSizeF m_size;
    QImage m_image;
    mutable QImage m_tint;
    mutable QRgb m_tintColour = 0;
};

// Draws img at the logical point, its alpha multiplied by the card's mask where the mask is
// not fully on (all at once where it is), in the painter's current composition mode.
void drawMasked(QPainter& p, const QImage& img, QPointF at, const ClassicCard& card, double opacity = 1.0);

} // namespace classicflash
