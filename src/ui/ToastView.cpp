/*
 * Paints one toast as a rounded capsule holding an optional symbol and one line of message text,
 * over a soft drop shadow. setToast stores the message and resizes the widget to sizeHint, which
 * measures the text and icon, adds padding, and adds shadowMargins around the capsule; capsuleRect
 * removes those margins again. paintEvent draws the shadow, the translucent fill, a green outline,
 * then the icon and the elided text, all scaled by the opacity property. The blurred shadow image
 * is cached and rebuilt only when the capsule size changes.
 */
#include "ui/ToastView.h"

#include "ui/Appearance.h"
#include "ui/Style.h"
#include "ui/Symbols.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <vector>

namespace {
constexpr int kSpacing = 8;
constexpr int kPadH = 16;
constexpr int kPadV = 10;
constexpr int kIconSize = 14;
constexpr int kShadowRadius = 8;
constexpr int kShadowDy = 4;

QFont messageFont() { return style::systemFont(13, QFont::DemiBold); }

// Three box blurs of the alpha channel, close to a gaussian of sigma radius/2.
void blurAlpha(QImage& img, int radius)
{
    const int w = img.width(), h = img.height();
    // Each pass averages a window of 2r+1 samples; for example, radius 8 gives r 4 and a 9-sample
    // window.
    const int r = std::max(1, radius / 2);
    std::vector<int> a(size_t(w) * h), tmp(a.size());
    for (int y = 0; y < h; ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x)
            a[size_t(y) * w + x] = qAlpha(line[x]);
    }
    auto pass = [&](std::vector<int>& src, std::vector<int>& dst, bool horizontal) {
        const int n = horizontal ? w : h, lines = horizontal ? h : w;
        for (int l = 0; l < lines; ++l) {
            auto at = [&](int i) -> int& {
                return horizontal ? src[size_t(l) * w + i] : src[size_t(i) * w + l];
            };
            int sum = 0;
            // Primes the sum for the window centred on index 0. Samples past either edge count as
            // zero, so alpha fades toward the image borders.
            for (int i = -r; i <= r; ++i)
                sum += (i >= 0 && i < n) ? at(i) : 0;
            for (int i = 0; i < n; ++i) {
                (horizontal ? dst[size_t(l) * w + i] : dst[size_t(i) * w + l]) = sum / (2 * r + 1);
                const int out = i - r, in = i + r + 1;
                // Slides the window one step by adding the sample entering at i+r+1 and dropping
                // the one leaving at i-r, so a line costs O(n) whatever r is.
                sum += (in < n ? at(in) : 0) - (out >= 0 ? at(out) : 0);
            }
        }
    };
    // Each round blurs horizontally into tmp, then vertically back into a, so the result ends up
    // in a.
    for (int k = 0; k < 3; ++k) {
        pass(a, tmp, true);
        pass(tmp, a, false);
    }
    for (int y = 0; y < h; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgba(0, 0, 0, a[size_t(y) * w + x]); // premultiplied black
    }
}
} // namespace

ToastView::ToastView(QWidget* parent) : QWidget(parent)
{
    // The widget's background stays transparent, so the shadow margins show what lies behind the
    // toast.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
}

QMargins ToastView::shadowMargins()
{
    const int m = kShadowRadius + 2;
    // With radius 8 and dy 4, the margins are left 10, top 6, right 10 and bottom 14, because the
    // shadow is drawn 4 pixels lower than the capsule.
    return QMargins(m, m - kShadowDy, m, m + kShadowDy);
}

QRect ToastView::capsuleRect() const
{
    return rect().marginsRemoved(shadowMargins());
}

QSize ToastView::sizeHint() const
{
    const QFontMetrics fm(messageFont());
    int w = fm.horizontalAdvance(m_toast.message);
    int h = fm.height();
    if (m_toast.icon) {
        w += kIconSize + kSpacing;
        h = std::max(h, kIconSize);
    }
    const QMargins m = shadowMargins();
    // A little slack so rounding never elides a message that fits.
    return QSize(w + 2 + 2 * kPadH + m.left() + m.right(), h + 2 * kPadV + m.top() + m.bottom());
}

void ToastView::setToast(const ToastMessage& toast)
{
    m_toast = toast;
    // The widget is resized before the repaint, so capsuleRect already reflects the new message.
    resize(sizeHint());
    update();
}

void ToastView::setOpacity(qreal opacity)
{
    m_opacity = std::clamp(opacity, 0.0, 1.0);
    update();
}

const QImage& ToastView::shadow(const QSize& capsule)
{
    // A default QSize is invalid and never equals a real capsule size, so the first call always
    // builds the image.
    if (m_shadowFor != capsule) {
        // The padding of twice the radius gives the blur room to fade out before the image edge;
        // paintEvent offsets the image by the same pad.
        const int pad = kShadowRadius * 2;
        m_shadow = QImage(capsule + QSize(2 * pad, 2 * pad), QImage::Format_ARGB32_Premultiplied);
        m_shadow.fill(Qt::transparent);
        {
            QPainter p(&m_shadow);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            const QRectF r(pad, pad, capsule.width(), capsule.height());
            // A corner radius of half the height gives the capsule its semicircular ends.
            p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        }
        blurAlpha(m_shadow, kShadowRadius);
        m_shadowFor = capsule;
    }
    return m_shadow;
}

void ToastView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(m_opacity);
    const QRect cap = capsuleRect();
    const qreal radius = cap.height() / 2.0;

    p.save();
    // The shadow is drawn at 15% of the toast's opacity; restore brings the painter back to
    // m_opacity for the fill.
    p.setOpacity(m_opacity * 0.15);
    const int pad = kShadowRadius * 2;
    p.drawImage(cap.topLeft() + QPoint(-pad, -pad + kShadowDy), shadow(cap.size()));
    p.restore();

    // Thin material: the window colour, mostly opaque since nothing behind it is blurred.
    const bool dark = appearance::isDark();
    const QColor fill = dark ? QColor(44, 44, 46, 230) : QColor(252, 252, 252, 235);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(cap), radius, radius);

    p.setPen(QPen(style::withOpacity(style::green(), 0.3), 1.0));
    p.setBrush(Qt::NoBrush);
    // The half-pixel inset centres the 1-pixel stroke on pixel rows inside the capsule, so the
    // outline is not cut at the edges.
    p.drawRoundedRect(QRectF(cap).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);

    const QRect content = cap.adjusted(kPadH, kPadV, -kPadH, -kPadV);
    int x = content.left();
    if (m_toast.icon) {
        const QRect iconRect(x, content.center().y() - kIconSize / 2, kIconSize, kIconSize);
        Symbols::paint(&p, iconRect, *m_toast.icon, style::green());
        x += kIconSize + kSpacing;
    }
    p.setFont(messageFont());
    p.setPen(style::primaryText());
    // The +1 is needed because QRect::right is inclusive.
    const QRect textRect(x, content.top(), content.right() - x + 1, content.height());
    const QString text = QFontMetrics(p.font()).elidedText(m_toast.message, Qt::ElideRight,
                                                           textRect.width());
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text);
}

void ToastView::changeEvent(QEvent* e)
{
    // Re-measures and repaints, then still passes the event to QWidget.
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::FontChange) {
        resize(sizeHint());
        update();
    }
    QWidget::changeEvent(e);
}
