/*
 * Builds the effect views' engines and renders the heart view's text block. Each constructor hands
 * its engine the given random source, or a fresh unseeded one. The heart view renders the name and
 * message once per device pixel ratio into a cached, shadowed image centred on the screen.
 * paintOverlay draws that image over the hearts, and overlayArea reports its rectangle for
 * repaints.
 */
#include "effects/EffectViews.h"

#include "effects/FittedText.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <vector>

namespace {
// A null source becomes a fresh system source, so every engine has one to draw from.
std::shared_ptr<EffectRandom> orSystem(std::shared_ptr<EffectRandom> random)
{
    return random ? std::move(random) : EffectRandom::system();
}

// Three box passes over the alpha of a premultiplied image (close to a Gaussian).
void blurAlpha(QImage& img, int radius)
{
    if (radius <= 0)
        return;
    const int w = img.width(), h = img.height();
    // Alpha is copied into ints because the window sums reach 255 × (2 × radius + 1).
    std::vector<int> a(std::size_t(w) * std::size_t(h)), tmp(a.size());
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x)
            a[std::size_t(y * w + x)] = qAlpha(line[x]);
    }
    const int win = 2 * radius + 1;
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            int sum = 0;
            // Pixels outside the image count as zero, so alpha fades near the edges. With radius
            // 2, the first output averages three real pixels over a window of 5.
            for (int x = -radius; x <= radius; ++x)
                sum += x >= 0 && x < w ? a[std::size_t(y * w + x)] : 0;
            for (int x = 0; x < w; ++x) {
                tmp[std::size_t(y * w + x)] = sum / win;
                // The window slides one step: the pixel leaving is subtracted and the one entering
                // is added, so each row costs O(w) whatever the radius.
                const int out = x - radius, in = x + radius + 1;
                if (out >= 0)
                    sum -= a[std::size_t(y * w + out)];
                if (in < w)
                    sum += a[std::size_t(y * w + in)];
            }
        }
        for (int x = 0; x < w; ++x) {
            int sum = 0;
            for (int y = -radius; y <= radius; ++y)
                sum += y >= 0 && y < h ? tmp[std::size_t(y * w + x)] : 0;
            for (int y = 0; y < h; ++y) {
                a[std::size_t(y * w + x)] = sum / win;
                const int out = y - radius, in = y + radius + 1;
                if (out >= 0)
                    sum -= tmp[std::size_t(out * w + x)];
                if (in < h)
                    sum += tmp[std::size_t(in * w + x)];
            }
        }
    }
    // Colour is dropped: each pixel becomes black with the blurred alpha, which stays valid
    // premultiplied because the colour channels are zero.
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgba(0, 0, 0, a[std::size_t(y * w + x)]);
    }
}
} // namespace

FirefliesCanvasView::FirefliesCanvasView(const QSizeF& screenSize, QWidget* parent,
                                         std::shared_ptr<EffectRandom> random, std::shared_ptr<EffectClock> clock)
    : EffectCanvasView(screenSize, std::move(clock), parent), m_engine(orSystem(std::move(random)))
{
}

FireworksCanvasView::FireworksCanvasView(const QSizeF& screenSize, QWidget* parent,
                                         std::shared_ptr<EffectRandom> random, std::shared_ptr<EffectClock> clock)
    : EffectCanvasView(screenSize, std::move(clock), parent), m_engine(orSystem(std::move(random)))
{
}

RainCanvasView::RainCanvasView(const QSizeF& screenSize, const QColor& splashColor, QWidget* parent,
                               std::shared_ptr<EffectRandom> random, std::shared_ptr<EffectClock> clock)
    : EffectCanvasView(screenSize, std::move(clock), parent), m_engine(orSystem(std::move(random))),
      m_splashColor(splashColor)
{
}

void RainCanvasView::drawEngine(EffectCanvas& canvas)
{
    // The splash colour goes to the drawing as red, green and blue in 0 to 1; its alpha is not
    // passed.
    drawRain(m_engine, canvas, EffectColor{m_splashColor.redF(), m_splashColor.greenF(), m_splashColor.blueF()});
}

SnowCanvasView::SnowCanvasView(const QSizeF& screenSize, QWidget* parent, std::shared_ptr<EffectRandom> random,
                               std::shared_ptr<EffectClock> clock)
    : EffectCanvasView(screenSize, std::move(clock), parent), m_engine(orSystem(std::move(random)))
{
}

HeartPhysicsView::HeartPhysicsView(const QSizeF& screenSize, const QString& message, const QString& senderName,
                                   QWidget* parent, std::shared_ptr<EffectRandom> random,
                                   std::shared_ptr<EffectClock> clock)
    : EffectCanvasView(screenSize, std::move(clock), parent), m_engine(orSystem(std::move(random))),
      m_message(message), m_senderName(senderName)
{
}

QRect HeartPhysicsView::overlayArea() const
{
    // With no rendered label there is nothing to repaint, so the area is empty. Otherwise it is
    // the label's size in points at its origin, widened to whole pixels.
    if (m_label.isNull() || m_labelDpr <= 0)
        return {};
    return QRectF(m_labelOrigin, QSizeF(m_label.size()) / m_labelDpr).toAlignedRect();
}

void HeartPhysicsView::setContent(const QString& message, const QString& senderName)
{
    // The same text keeps the cached label and skips both repaints.
    if (message == m_message && senderName == m_senderName)
        return;
    const auto labelArea = [this] {
        if (m_label.isNull())
            return QRect();
        return QRectF(m_labelOrigin, QSizeF(m_label.size()) / m_labelDpr).toAlignedRect();
    };
    // The old rectangle is queued for repaint before the label is cleared, and the new one after
    // rerendering, so text that shrinks leaves no stale pixels behind.
    update(labelArea());
    m_message = message;
    m_senderName = senderName;
    m_label = QImage();
    m_labelDpr = 0;
    messageLabel(devicePixelRatioF());
    update(labelArea());
}

const QImage& HeartPhysicsView::messageLabel(double dpr)
{
    // The label is rebuilt only when the ratio changes or the image was cleared.
    if (m_labelDpr == dpr && !m_label.isNull())
        return m_label;
    m_labelDpr = dpr;

    QFont senderFont = font();
    senderFont.setPixelSize(26);
    senderFont.setWeight(QFont::Medium);
    QFont messageFont = font();
    messageFont.setPixelSize(50);
    messageFont.setWeight(QFont::Bold);
    const int wrap = Qt::TextWordWrap | Qt::AlignHCenter;
    // The message wraps within 55% of the screen width, and never within less than one point.
    const qreal maxWidth = std::max(1.0, 0.55 * screenSize().width());

    // Only what fits is laid out: a line for the name, a few for the message.
    const QString senderName = flashtext::fitted(m_senderName, senderFont, std::max(1.0, screenSize().width()), 1);
    const QString message = flashtext::fitted(m_message, messageFont, maxWidth, flashtext::kMessageLines);
    const QFontMetricsF senderMetrics(senderFont), messageMetrics(messageFont);
    const QRectF senderBox = senderName.isEmpty()
                                 ? QRectF()
                                 : senderMetrics.boundingRect(QRectF(0, 0, 1e6, 1e6), Qt::AlignHCenter, senderName);
    const QRectF messageBox =
        message.isEmpty() ? QRectF() : messageMetrics.boundingRect(QRectF(0, 0, maxWidth, 1e6), wrap, message);
    const qreal spacing = senderBox.isEmpty() || messageBox.isEmpty() ? 0 : 16;
    // Example: on a 1000-point screen maxWidth is 550. A 200-wide name over a 480-wide message
    // gives blockW 480, and origin x is round(520 / 2) - 10 = 250.
    const qreal blockW = std::ceil(std::max(senderBox.width(), std::min(maxWidth, messageBox.width())));
    const qreal blockH = std::ceil(senderBox.height() + spacing + messageBox.height());
    constexpr qreal margin = 10; // room for the shadow
    const QSizeF imageSize(blockW + 2 * margin, blockH + 2 * margin);
    m_labelOrigin = QPointF(std::round((screenSize().width() - blockW) / 2) - margin,
                            std::round((screenSize().height() - blockH) / 2) - margin);

    // The pixel size rounds up: a 500-point width at ratio 1.5 needs 750 pixels.
    const QSize px(int(std::ceil(imageSize.width() * dpr)), int(std::ceil(imageSize.height() * dpr)));
    const QRectF senderRect(margin, margin, blockW, senderBox.height());
    const QRectF messageRect(margin + (blockW - std::min(maxWidth, messageBox.width())) / 2,
                             margin + senderBox.height() + spacing, std::min(maxWidth, messageBox.width()),
                             messageBox.height());

    // Shadow of the message: black at 0.3, offset (2, 2), soft over about 4 points.
    QImage shadow(px, QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    {
        // This painter sits in its own block so it ends, flushing its drawing, before blurAlpha
        // reads the pixels.
        QPainter p(&shadow);
        p.scale(dpr, dpr);
        p.setFont(messageFont);
        p.setPen(QColor(0, 0, 0, 255));
        p.drawText(messageRect.translated(2, 2), wrap, message);
    }
    // At ratio 2 the blur radius is 4 pixels, so each pass averages 9 pixels.
    blurAlpha(shadow, int(std::lround(2 * dpr)));

    m_label = QImage(px, QImage::Format_ARGB32_Premultiplied);
    m_label.fill(Qt::transparent);
    QPainter p(&m_label);
    p.setOpacity(0.3);
    // The shadow is drawn before the scale because both images share the same pixel grid and are
    // copied 1:1.
    p.drawImage(QPoint(0, 0), shadow);
    p.setOpacity(1);
    p.scale(dpr, dpr);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(senderFont);
    p.setPen(QColor::fromRgbF(1, 1, 1, 0.85f));
    p.drawText(senderRect, Qt::AlignHCenter, senderName);
    p.setFont(messageFont);
    p.setPen(Qt::white);
    p.drawText(messageRect, wrap, message);
    p.end();
    // With the ratio set, the label paints at its size in points rather than in pixels.
    m_label.setDevicePixelRatio(dpr);
    return m_label;
}

QPointF HeartPhysicsView::messageLabelOrigin(double dpr)
{
    // This makes sure the origin belongs to a label rendered at this ratio.
    messageLabel(dpr);
    return m_labelOrigin;
}

void HeartPhysicsView::paintOverlay(QPainter& painter)
{
    // Using the target's ratio keeps the label sharp there; a ratio that differs from the last
    // paint rebuilds it.
    const double dpr = painter.device()->devicePixelRatioF();
    const QImage& label = messageLabel(dpr);
    painter.drawImage(m_labelOrigin, label);
}
