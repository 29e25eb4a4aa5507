/*
 * A box-blur helper and a private preview widget render each style's small framed picture.
 * FlashStyleOption is a hover row holding a preview, a title, a one-line description and a check
 * mark, all faded by a 0-to-1 selection level. FlashSettingsView makes one option per style and
 * writes a clicked style's raw value to the preferences. It then marks the tiles again from the
 * stored value, both after a click and when the preference changes elsewhere.
 */
#include "ui/FlashSettingsView.h"

#include "ui/PanelKeys.h"
#include "ui/Style.h"

#include <QConicalGradient>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace {

// A box blur of radius r over a premultiplied image, run twice (close to a gaussian).
void blur(QImage& img, int r)
{
    const int w = img.width(), h = img.height();
    QImage tmp(img.size(), img.format());
    // Passes alternate horizontal and vertical, so each direction is blurred twice.
    for (int pass = 0; pass < 4; ++pass) {
        const bool horizontal = pass % 2 == 0;
        const QImage& src = img;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                int sum[4] = {0, 0, 0, 0}, n = 0;
                for (int k = -r; k <= r; ++k) {
                    const int sx = horizontal ? x + k : x, sy = horizontal ? y : y + k;
                    // Samples outside the image are left out and n counts only those inside: with
                    // r = 2 at x = 0, only 3 pixels are averaged, so edges are not dimmed by
                    // missing neighbours.
                    if (sx < 0 || sy < 0 || sx >= w || sy >= h)
                        continue;
                    const QRgb c = reinterpret_cast<const QRgb*>(src.constScanLine(sy))[sx];
                    sum[0] += qRed(c), sum[1] += qGreen(c), sum[2] += qBlue(c), sum[3] += qAlpha(c);
                    ++n;
                }
                // Integer division truncates each channel of the average.
                reinterpret_cast<QRgb*>(tmp.scanLine(y))[x] = qRgba(sum[0] / n, sum[1] / n, sum[2] / n, sum[3] / n);
            }
        }
        // The swap makes this pass's result the next pass's source and reuses the old buffer as
        // the target; after an even number of passes, img holds the result.
        std::swap(img, tmp);
    }
}

// The small picture of a style: a glowing red frame, or a rainbow edge, on black; each
// frame blurred (radius 2 and 1).
class StylePreview : public QWidget {
public:
    explicit StylePreview(UserPreferences::FlashStyle style) : m_style(style)
    {
        setFixedSize(40, 28);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const qreal dpr = devicePixelRatioF();
        // The cached frame is rendered again only when there is none yet or the device pixel ratio
        // changed, for example after a move to another screen.
        if (m_frame.isNull() || m_frame.devicePixelRatio() != dpr)
            m_frame = renderFrame(dpr);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 4, 4);
        // Clipped to a rounded rectangle of radius 4, then filled black behind the frame.
        p.setClipPath(clip);
        p.fillRect(rect(), Qt::black);
        p.drawImage(QPointF(0, 0), m_frame);
    }

private:
    QImage renderFrame(qreal dpr) const
    {
        QImage img(size() * dpr, QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(dpr);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        // The border lies inside the tile's edge.
        const QRectF frame = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        int radius = 2;
        if (m_style == UserPreferences::FlashStyle::classic) {
            // The 3-wide pen is centred on a rectangle inset by 1.5, so the stroke's outer edge
            // reaches the tile's edge exactly.
            p.setPen(QPen(style::red(), 3));
        } else {
            // Clockwise from the trailing edge, as the screen's angles run (y downwards).
            QConicalGradient g(QRectF(rect()).center(), 0);
            const QColor stops[] = {style::red(), style::orange(), style::yellow(), style::green(),
                                    style::blue(), style::purple(), style::red()};
            for (int i = 0; i < 7; ++i)
                g.setColorAt(1.0 - i / 6.0, stops[i]);
            p.setPen(QPen(QBrush(g), 3));
            radius = 1;
        }
        p.drawRoundedRect(frame, 2, 2);
        p.end();
        // The radius is scaled to device pixels and is at least 1: radius 1 at ratio 1.5 becomes
        // 2, and radius 2 at ratio 2 becomes 4.
        blur(img, qMax(1, qRound(radius * dpr)));
        return img;
    }

    QImage m_frame;
    UserPreferences::FlashStyle m_style;
};

} // namespace

QString FlashStyleOption::title(UserPreferences::FlashStyle style)
{
    return style == UserPreferences::FlashStyle::classic ? QStringLiteral("Classic") : QStringLiteral("Siri Edge");
}

QString FlashStyleOption::description(UserPreferences::FlashStyle style)
{
    return style == UserPreferences::FlashStyle::classic ? QStringLiteral("Red border glow with animated mask")
                                                          : QStringLiteral("Animated gradient border like iPadOS Siri");
}

// The check mark's colour is read through m_level on each paint, so its blue fades together with
// the mark.
FlashStyleOption::FlashStyleOption(UserPreferences::FlashStyle style, QWidget* parent)
    : panel::HoverRow(6, 100, parent)
    , m_style(style)
    , m_title(new panel::TextLabel(title(style), 12, QFont::Medium))
    , m_description(new panel::TextLabel(description(style), 10, QFont::Normal, &style::secondaryText))
    , m_check(new panel::SymbolView(QStringLiteral("checkmark.circle.fill"), 16,
                                    [this] { return style::withOpacity(style::blue(), m_level); }))
{
    // A change of the marked tile eases in and out over 0.2 s.
    m_selectAnim.setDuration(200);
    m_selectAnim.setEasingCurve(QEasingCurve::InOutQuad);
    connect(&m_selectAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        // Each animation step moves the level; the check mark is hidden at exactly 0 and shown at
        // any level above it.
        m_level = v.toReal();
        m_check->setVisible(m_level > 0);
        m_check->update();
        update();
    });
    setCursor(Qt::PointingHandCursor);
    makeActivatable(title(style));
    setAccessibleDescription(description(style));
    panel::setFocusRingRadius(this, 6);
    m_description->setMaxLines(1);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(m_title);
    text->addWidget(m_description);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(12);
    row->addWidget(new StylePreview(style));
    row->addLayout(text, 1);
    row->addWidget(m_check);
    // Keeps its room while unmarked, so the text never moves.
    QSizePolicy keep = m_check->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_check->setSizePolicy(keep);
    m_check->setVisible(false);
}

void FlashStyleOption::setSelected(bool selected, bool animated)
{
    const bool changed = selected != m_selected;
    m_selected = selected;
    const qreal target = selected ? 1.0 : 0.0;
    // The animation starts from the current level, so a reversal halfway through continues from
    // where the mark is, for example from 0.6 back down to 0.
    if (changed && animated && isVisible()) {
        m_selectAnim.stop();
        m_selectAnim.setStartValue(m_level);
        m_selectAnim.setEndValue(target);
        m_selectAnim.start();
        return;
    }
    // A click writes the setting, and its change signal refreshes with animation; the click's own
    // unanimated refresh then lands here and leaves the running animation alone.
    if (m_selectAnim.state() == QAbstractAnimation::Running && m_selectAnim.endValue().toReal() == target)
        return;
    m_selectAnim.stop();
    // Otherwise the mark snaps to its end state at once (not animated, unchanged, or the tile is
    // hidden).
    m_level = target;
    m_check->setVisible(selected);
    update();
}

QColor FlashStyleOption::fillColor() const
{
    // The marked tile keeps its blue while hovered; the hover tint shows through only as the
    // mark fades.
    const QColor hover = panel::HoverRow::fillColor();
    const QColor blue = style::withOpacity(style::blue(), 0.1);
    if (m_level <= 0)
        return hover;
    // The ends return pure colours; only levels strictly between 0 and 1 are mixed.
    if (m_level >= 1)
        return blue;
    const auto mix = [t = float(m_level)](float a, float b) { return a + (b - a) * t; };
    // A fully transparent hover colour is replaced by the blue at alpha 0, so the mix changes only
    // alpha: at level 0.5 the result is the blue at alpha 0.05.
    const QColor from = hover.alpha() ? hover : QColor::fromRgbF(blue.redF(), blue.greenF(), blue.blueF(), 0);
    return QColor::fromRgbF(mix(from.redF(), blue.redF()), mix(from.greenF(), blue.greenF()),
                            mix(from.blueF(), blue.blueF()), mix(from.alphaF(), blue.alphaF()));
}

void FlashStyleOption::paintEvent(QPaintEvent* e)
{
    panel::HoverRow::paintEvent(e);
    if (m_level <= 0)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The outline's opacity follows the level, up to 0.3; the half-pixel inset puts the 1-wide
    // line on whole pixels.
    p.setPen(QPen(style::withOpacity(style::blue(), 0.3 * m_level), 1));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
}

UserPreferences::FlashStyle FlashSettingsView::currentStyle(const QString& raw)
{
    return raw == QLatin1String("classic") ? UserPreferences::FlashStyle::classic : UserPreferences::FlashStyle::siri;
}

FlashSettingsView::FlashSettingsView(UserPreferences* preferences, QWidget* parent)
    : panel::RoundedBox(8, &panel::cardFill, parent), m_preferences(preferences)
{
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(12, 12, 12, 12);
    col->setSpacing(12);
    col->addWidget(new panel::TextLabel(QStringLiteral("Notification Style"), 13, QFont::DemiBold));
    auto* tiles = new QVBoxLayout;
    tiles->setSpacing(8);
    for (UserPreferences::FlashStyle s : UserPreferences::allFlashStyles()) {
        auto* option = new FlashStyleOption(s);
        connect(option, &panel::HoverRow::clicked, this, [this, s] {
            // This flag is read, and cleared, by the next refresh, so only a choice made on the
            // card animates.
            m_animateNext = true;
            if (m_preferences)
                m_preferences->setFlashStyleRawValue(UserPreferences::rawValue(s));
            refresh(); // also when the value was already stored
        });
        tiles->addWidget(option);
        m_options << option;
    }
    col->addLayout(tiles);
    if (m_preferences)
        connect(m_preferences, &UserPreferences::flashStyleRawValueChanged, this, &FlashSettingsView::refresh);
    refresh();
}

void FlashSettingsView::refresh()
{
    const auto current = currentStyle(m_preferences ? m_preferences->flashStyleRawValue() : QString());
    // A choice made on the card animates; a change from elsewhere shows at once.
    const bool animated = m_animateNext;
    // The flag is cleared before the loop, so the click's second refresh and any later one do not
    // animate.
    m_animateNext = false;
    for (FlashStyleOption* o : m_options)
        o->setSelected(o->style() == current, animated);
}
