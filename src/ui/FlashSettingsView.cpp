#include "ui/FlashSettingsView.h"

#include "ui/Style.h"

#include <QConicalGradient>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace {

// The small picture of a style: a glowing red frame, or a rainbow edge, on black.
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
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 4, 4);
        p.setClipPath(clip);
        p.fillRect(rect(), Qt::black);
        const QRectF frame = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        if (m_style == UserPreferences::FlashStyle::classic) {
            // A blurred stroke: wide faint passes under a sharp one.
            for (int pass = 3; pass >= 0; --pass) {
                QColor red = style::red();
                red.setAlphaF(pass == 0 ? 1.0f : 0.25f);
                p.setPen(QPen(red, 3 + pass * 1.5));
                p.drawRoundedRect(frame, 2, 2);
            }
        } else {
            QConicalGradient g(QRectF(rect()).center(), 0);
            const QColor stops[] = {style::red(), style::orange(), style::yellow(), style::green(),
                                    style::blue(), style::purple(), style::red()};
            for (int i = 0; i < 7; ++i)
                g.setColorAt(i / 6.0, stops[i]);
            p.setPen(QPen(QBrush(g), 3));
            p.drawRoundedRect(frame, 2, 2);
        }
    }

private:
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

FlashStyleOption::FlashStyleOption(UserPreferences::FlashStyle style, QWidget* parent)
    : panel::HoverRow(6, 100, parent)
    , m_style(style)
    , m_title(new panel::TextLabel(title(style), 12, QFont::Medium))
    , m_description(new panel::TextLabel(description(style), 10, QFont::Normal, &style::secondaryText))
    , m_check(new panel::SymbolView(QStringLiteral("checkmark.circle.fill"), 16, &style::blue))
{
    setCursor(Qt::PointingHandCursor);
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
    m_check->setVisible(false);
}

void FlashStyleOption::setSelected(bool selected)
{
    m_selected = selected;
    m_check->setVisible(selected);
    update();
}

QColor FlashStyleOption::fillColor() const
{
    // The selected tile keeps its blue while hovered.
    return m_selected ? style::withOpacity(style::blue(), 0.1) : panel::HoverRow::fillColor();
}

void FlashStyleOption::paintEvent(QPaintEvent* e)
{
    panel::HoverRow::paintEvent(e);
    if (!m_selected)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(style::withOpacity(style::blue(), 0.3), 1));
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
    for (FlashStyleOption* o : m_options)
        o->setSelected(o->style() == current);
}
