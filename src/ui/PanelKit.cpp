/*
 * Supplies the small custom widgets and style helpers the panel's screens are built from. Most
 * widgets hold a ColorFn rather than a colour and call it at paint or palette time, so a switch
 * between light and dark takes effect with a repaint or a palette change event. Style sheets, in
 * contrast, are built from the colours of the moment they are set, and PickerBox sets its sheet
 * again in changeEvent. The focus-reason tracker here records whether each widget last got its
 * focus from the keyboard, which showsFocusRing reports to the ring in PanelKeys.
 */
#include "ui/PanelKit.h"

#include "ui/Appearance.h"
#include "ui/PanelKeys.h"
#include "ui/PanelStyle.h"
#include "ui/ProgressSpinner.h"
#include "ui/Style.h"
#include "ui/Symbols.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTextLayout>
#include <QtMath>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace panel {

namespace {

QColor gray(qreal level)
{
    return QColor::fromRgbF(float(level), float(level), float(level));
}

QColor pick(QColor light, QColor dark)
{
    return appearance::isDark() ? dark : light;
}

// Fills the widget's rectangle, rounded by radius, with c (nothing when c is clear).
void fillRounded(QWidget* w, qreal radius, const QColor& c)
{
    // Invalid or fully transparent colours skip painting entirely, so a box with no fill costs no
    // painter.
    if (!c.isValid() || c.alpha() == 0)
        return;
    QPainter p(w);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(w->rect()), radius, radius);
    p.fillPath(path, c);
}

// A colour as a style sheet writes it.
QString cssColor(const QColor& c)
{
    // Alpha is written as a 0 to 1 fraction with three decimals, as rgba() in a style sheet
    // expects. Example: QColor(0,0,0,13) gives rgba(0,0,0,0.051).
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

bool isAppearanceChange(const QEvent* e)
{
    return e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange;
}

} // namespace

// Light grey 0.95 in light mode, dark grey 0.15 in dark mode, chosen again on each call.
QColor cardFill() { return pick(gray(0.95), gray(0.15)); }
QColor fieldFill() { return panelstyle::tint(0.10, 0.05); }

TextLabel::TextLabel(const QString& text, qreal size, QFont::Weight weight, ColorFn color, QWidget* parent)
    : QLabel(text, parent), m_color(color ? std::move(color) : ColorFn(&style::primaryText))
{
    setTextFormat(Qt::PlainText);
    setFont(style::systemFont(size, weight));
    applyColor();
}

void TextLabel::setColor(ColorFn color)
{
    m_color = std::move(color);
    applyColor();
}

QColor TextLabel::color() const
{
    return m_color();
}

void TextLabel::setMaxLines(int lines)
{
    m_maxLines = lines;
    // Word wrap is on for any limit but one line: zero or less means unlimited lines painted by
    // QLabel, while two or more are cut in paintEvent.
    setWordWrap(lines != 1);
    if (lines == 1) {
        // Shrinks below its text's width (the paint cuts it), never grows past it.
        QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
        setSizePolicy(p);
    }
    updateGeometry();
    update();
}

int TextLabel::heightForWidth(int width) const
{
    const int full = QLabel::heightForWidth(width);
    // With one line or no limit, the full wrapped height is returned; otherwise the height of
    // m_maxLines lines plus margins, capped by the full height. Example: line spacing 15.6 and 3
    // lines give ceil(46.8) = 47 plus margins.
    if (m_maxLines <= 1)
        return full;
    return qMin(full, qCeil(QFontMetricsF(font()).lineSpacing() * m_maxLines) + contentsMargins().top() +
                          contentsMargins().bottom());
}

QSize TextLabel::minimumSizeHint() const
{
    // A single-line label may shrink to zero width but keeps one line's height; paintEvent elides
    // what no longer fits.
    if (m_maxLines == 1)
        return QSize(0, fontMetrics().height());
    return QLabel::minimumSizeHint();
}

void TextLabel::applyColor()
{
    QPalette p = palette();
    p.setColor(QPalette::WindowText, m_color());
    setPalette(p);
}

void TextLabel::changeEvent(QEvent* e)
{
    // applyColor sets the widget's own palette, which itself raises a PaletteChange, so only the
    // application-wide change is handled here.
    if (e->type() == QEvent::ApplicationPaletteChange)
        applyColor();
    QLabel::changeEvent(e);
}

void TextLabel::paintEvent(QPaintEvent* e)
{
    // Zero or a negative limit paints as a plain QLabel.
    if (m_maxLines <= 0) {
        QLabel::paintEvent(e);
        return;
    }
    // At most m_maxLines lines; the last one is elided when more text follows.
    QPainter p(this);
    p.setPen(m_color());
    p.setFont(font());
    const QFontMetricsF fm(font());
    const QRectF area = contentsRect();
    const QString all = text();
    // The layout breaks the text into lines at the contents width; the loop creates at most
    // m_maxLines of them.
    QTextLayout layout(all, font());
    layout.beginLayout();
    QStringList lines;
    for (int i = 0; i < m_maxLines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(area.width());
        if (i == m_maxLines - 1) {
            // The last line holds the rest, ended by an ellipsis where it does not fit (also a
            // single word wider than the line, which the layout would let overflow).
            const QString rest = all.mid(line.textStart()).simplified();
            lines << (fm.horizontalAdvance(rest) > area.width() ? fm.elidedText(rest, Qt::ElideRight, area.width())
                                                                 : rest);
            break;
        }
        // A newline that ends a layout line is removed so it does not draw.
        const QString text = all.mid(line.textStart(), line.textLength()).remove(QLatin1Char('\n'));
        // A word wider than the line is cut with an ellipsis, never mid-letter.
        lines << (fm.horizontalAdvance(text.trimmed()) > area.width()
                      ? fm.elidedText(text.trimmed(), Qt::ElideRight, area.width())
                      : text);
    }
    layout.endLayout();
    // When the label is centred vertically, the lines are centred as a block; otherwise they start
    // at the top. Example: 2 lines of spacing 16 in a 50-high area start 9 below the top.
    const qreal total = lines.size() * fm.lineSpacing();
    qreal y = (alignment() & Qt::AlignVCenter) ? area.top() + (area.height() - total) / 2 : area.top();
    const Qt::Alignment h = alignment() & Qt::AlignHorizontal_Mask;
    for (const QString& l : lines) {
        // Each line is drawn in its own line-height rectangle with the label's horizontal
        // alignment.
        p.drawText(QRectF(area.left(), y, area.width(), fm.lineSpacing()), int(h | Qt::AlignVCenter), l);
        y += fm.lineSpacing();
    }
}

SymbolView::SymbolView(const QString& name, qreal size, ColorFn color, QWidget* parent)
    : QWidget(parent), m_name(name), m_size(size), m_color(std::move(color))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setSymbol(const QString& name)
{
    m_name = name;
    update();
}

void SymbolView::setColor(ColorFn color)
{
    m_color = std::move(color);
    update();
}

QSize SymbolView::sizeHint() const
{
    // 15% larger than the symbol, so the glyph has room around its box. Example: size 48 gives
    // ceil(55.2) = 56, a 56 by 56 hint.
    const int s = qCeil(m_size * 1.15);
    return QSize(s, s);
}

void SymbolView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = m_size;
    const QPointF c = QRectF(rect()).center();
    // Centred at m_size, whatever size the layout gives the widget.
    Symbols::paint(&p, QRectF(c.x() - s / 2, c.y() - s / 2, s, s), m_name, color());
}

RoundedBox::RoundedBox(qreal radius, ColorFn fill, QWidget* parent)
    : QWidget(parent), m_radius(radius), m_fill(std::move(fill))
{
}

void RoundedBox::paintEvent(QPaintEvent*)
{
    // A box with no fill function paints nothing.
    fillRounded(this, m_radius, m_fill ? m_fill() : QColor());
}

HoverRow::HoverRow(qreal radius, int fadeMs, QWidget* parent) : QWidget(parent), m_radius(radius)
{
    setAttribute(Qt::WA_Hover);
    // The fade drives m_level between 0 and 1, and each step repaints with the hover fill at that
    // opacity.
    m_fade.setDuration(fadeMs);
    m_fade.setEasingCurve(QEasingCurve::InOutQuad);
    connect(&m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_level = v.toReal();
        update();
    });
}

void HoverRow::makeActivatable(const QString& name)
{
    // Keyboard, a screen reader's press and the mouse all lead to the same clicked signal; the
    // ring follows the row's corner radius.
    setActivation(this, [this] { emit clicked(); });
    setAccessible(this, QAccessible::Button, name);
    setFocusRingRadius(this, m_radius);
}

QColor HoverRow::fillColor() const
{
    return style::withOpacity(panelstyle::hoverFill(), m_level);
}

void HoverRow::setHovered(bool hovered)
{
    // Repeated calls with the same state neither restart the fade nor emit.
    if (hovered == m_hovered)
        return;
    m_hovered = hovered;
    m_fade.stop();
    // Starts from the current level, so a reversal mid-fade goes on smoothly instead of jumping.
    // Example: leaving at level 0.4 fades from 0.4 to 0 over the full duration.
    m_fade.setStartValue(m_level);
    m_fade.setEndValue(hovered ? 1.0 : 0.0);
    m_fade.start();
    emit hoveredChanged(hovered);
}

void HoverRow::enterEvent(QEnterEvent* e)
{
    setHovered(true);
    QWidget::enterEvent(e);
}

void HoverRow::leaveEvent(QEvent* e)
{
    setHovered(false);
    QWidget::leaveEvent(e);
}

void HoverRow::mousePressEvent(QMouseEvent* e)
{
    // Only a left press arms a click; a press with any other button clears it.
    m_pressed = e->button() == Qt::LeftButton;
    e->accept();
}

void HoverRow::mouseReleaseEvent(QMouseEvent* e)
{
    // A click needs a left press and a left release inside the row, so dragging out before the
    // release cancels it.
    const bool click = m_pressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    m_pressed = false;
    e->accept();
    if (click)
        emit clicked();
}

void HoverRow::paintEvent(QPaintEvent*)
{
    fillRounded(this, m_radius, fillColor());
}

CircleButton::CircleButton(const QString& symbol, int diameter, qreal symbolSize, ColorFn fill, ColorFn symbolColor,
                           QWidget* parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_symbolSize(symbolSize)
    , m_fill(std::move(fill))
    , m_symbolColor(std::move(symbolColor))
{
    setFixedSize(diameter, diameter);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // A negative radius makes the focus ring a circle.
    setFocusRingRadius(this, -1);
}

void CircleButton::setOpacity(qreal opacity)
{
    m_opacity = opacity;
    update();
}

void CircleButton::setFill(ColorFn fill)
{
    m_fill = std::move(fill);
    update();
}

bool CircleButton::hitButton(const QPoint& pos) const
{
    // The pixel's centre is measured from the widget's centre, so only points inside the inscribed
    // circle press the button. Example: with diameter 32, pixel (0,0) lies about 21.9 from the
    // centre, outside radius 16.
    const QPointF d = QPointF(pos) + QPointF(0.5, 0.5) - QRectF(rect()).center();
    const qreal r = width() / 2.0;
    return d.x() * d.x() + d.y() * d.y() <= r * r;
}

void CircleButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // While pressed, the fill and the symbol draw at 60% of the set opacity.
    p.setOpacity(m_opacity * (isDown() ? 0.6 : 1.0));
    p.setPen(Qt::NoPen);
    p.setBrush(m_fill());
    p.drawEllipse(QRectF(rect()));
    const qreal s = m_symbolSize;
    const QPointF c = QRectF(rect()).center();
    Symbols::paint(&p, QRectF(c.x() - s / 2, c.y() - s / 2, s, s), m_symbol, m_symbolColor());
}

SwitchRow::SwitchRow(const QString& title, const QString& caption, QWidget* parent)
    : QAbstractButton(parent)
    , m_title(new TextLabel(title, 12, QFont::Normal, {}, this))
    , m_caption(caption.isEmpty() ? nullptr : new TextLabel(caption, 10, QFont::Normal, &style::secondaryText, this))
{
    setCheckable(true);
    // The title is both the button's text and its accessible name, so a screen reader announces a
    // check box with that name.
    setText(title);
    setAccessible(this, QAccessible::CheckBox, title);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The labels let mouse events through, so a click anywhere on the row toggles it.
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (m_caption) {
        m_caption->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_caption->setMaxLines(1);
    }
}

QSize SwitchRow::sizeHint() const
{
    int h = m_title->sizeHint().height();
    if (m_caption)
        h += 2 + m_caption->fontMetrics().height();
    // At least as tall as the 22-pixel switch.
    return QSize(200, qMax(h, 22));
}

QRect SwitchRow::switchRect() const
{
    // A 38 by 22 track at the right edge, centred vertically.
    return QRect(width() - 38, (height() - 22) / 2, 38, 22);
}

void SwitchRow::resizeEvent(QResizeEvent*)
{
    // The text takes the width left of the switch less an 8-pixel gap, never below zero.
    const int textWidth = qMax(0, switchRect().left() - 8);
    const int titleH = m_title->sizeHint().height();
    const int total = titleH + (m_caption ? 2 + m_caption->fontMetrics().height() : 0);
    // The title and caption are centred as one block.
    const int top = (height() - total) / 2;
    m_title->setGeometry(0, top, textWidth, titleH);
    if (m_caption)
        m_caption->setGeometry(0, top + titleH + 2, textWidth, m_caption->fontMetrics().height());
}

void SwitchRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = switchRect();
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? style::blue() : pick(QColor(0, 0, 0, 40), QColor(255, 255, 255, 50)));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // The knob is the track height less 2 pixels on each side; on a 22-high track it is 18 across
    // and sits at the right end when checked.
    const qreal d = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}

void showTextFromStart(QLineEdit* field)
{
    static const char* const kDone = "brelvoShowsStart";
    if (field->property(kDone).toBool())
        return;
    // The property makes repeated calls on the same field connect only once.
    field->setProperty(kDone, true);
    // Text set by the program (not typed) shows from its first character.
    const auto toStart = [field] {
        // Only while the field lacks focus, so the cursor is never moved back to the start while
        // the user types.
        if (!field->hasFocus())
            field->setCursorPosition(0);
    };
    QObject::connect(field, &QLineEdit::textChanged, field, toStart);
    // Applied once now, for text already in the field.
    toStart();
}

void styleTextField(QLineEdit* field)
{
    showTextFromStart(field);
    // The colours are taken now; the style sheet keeps them until this function runs again.
    const bool dark = appearance::isDark();
    const QColor fill = dark ? QColor(255, 255, 255, 26) : QColor(0, 0, 0, 13);
    const QColor border = dark ? QColor(255, 255, 255, 51) : QColor(0, 0, 0, 38);
    field->setStyleSheet(QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 8px;"
                                        " padding: 9px 11px; color: %3; }")
                             .arg(cssColor(fill), cssColor(border), cssColor(style::primaryText())));
    QPalette p = field->palette();
    p.setColor(QPalette::PlaceholderText, style::withOpacity(style::secondaryText(), 0.8));
    field->setPalette(p);
}

namespace {

constexpr const char* kKeyboardFocus = "brelvoKeyboardFocus";

// Notes on every widget whether it last got the focus from the keyboard. Qt also gives the
// Tab reason when it moves the focus off a widget being disabled, so a Tab reason counts only
// after a Tab key press (no click since).
class FocusReasonTracker : public QObject {
protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        switch (e->type()) {
        case QEvent::KeyPress: {
            const int key = static_cast<QKeyEvent*>(e)->key();
            // Any key press other than Tab or Backtab ends tabbing, as a mouse press does.
            m_tabbing = key == Qt::Key_Tab || key == Qt::Key_Backtab;
            break;
        }
        case QEvent::MouseButtonPress:
            m_tabbing = false;
            break;
        case QEvent::FocusIn:
            if (o->isWidgetType()) {
                const Qt::FocusReason r = static_cast<QFocusEvent*>(e)->reason();
                const bool tab = (r == Qt::TabFocusReason || r == Qt::BacktabFocusReason) && m_tabbing;
                // Set on every focus-in, so a later focus by mouse clears the flag; shortcut focus
                // also counts as keyboard.
                o->setProperty(kKeyboardFocus, tab || r == Qt::ShortcutFocusReason);
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    bool m_tabbing = false;
};

} // namespace

void watchFocusReasons()
{
    // Installed once per process, on the first call from here, from showsFocusRing or from
    // installOnce.
    static FocusReasonTracker* tracker = [] {
        auto* t = new FocusReasonTracker;
        qApp->installEventFilter(t);
        return t;
    }();
    Q_UNUSED(tracker);
}

bool showsFocusRing(const QWidget* w)
{
    watchFocusReasons();
    // A leftover flag on a widget that has lost its focus does not count, because focus is checked
    // as well.
    return w->hasFocus() && w->property(kKeyboardFocus).toBool();
}

void fixedDialogFrame(QWidget* dialog)
{
    // A dialog frame with only a title and a close button, so there is no minimise or maximise.
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
}

void fixDialogSize(QWidget* dialog, int minWidth)
{
    fixedDialogFrame(dialog);
    // Polishing first lets the style sheet count in the size hint.
    dialog->ensurePolished();
    const int width = qMax(minWidth, dialog->sizeHint().width());
    dialog->setFixedWidth(width);
    // A layout with height-for-width, as with wrapping labels, gives the exact height at the
    // chosen width; otherwise the size hint's height is used.
    dialog->setFixedHeight(dialog->hasHeightForWidth() ? dialog->heightForWidth(width) : dialog->sizeHint().height());
}

QScrollArea* makeScrollArea(QWidget* content)
{
    auto* scroll = new QScrollArea;
    // The scroll area takes no focus itself; resizable content tracks the viewport's width, and
    // with horizontal scrolling off the content must fit that width.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    content->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setStyleSheet(QStringLiteral(
        "QScrollArea { background: transparent; }"
        "QScrollBar:vertical { width: 6px; background: transparent; margin: 2px 0 2px 0; }"
        "QScrollBar::handle:vertical { background: rgba(128,128,128,0.45); border-radius: 3px; min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    return scroll;
}

PickerBox::PickerBox(QWidget* parent) : QComboBox(parent)
{
    // As wide as the row leaves it, down to a few characters (a card never grows past the page).
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    applyLook();
}

void PickerBox::wheelEvent(QWheelEvent* e)
{
    // A picker changes its value by wheel only once it has the focus.
    if (!hasFocus()) {
        e->ignore(); // on to the page, which scrolls
        return;
    }
    QComboBox::wheelEvent(e);
}

void PickerBox::paintEvent(QPaintEvent* e)
{
    // The chevron is drawn over the base paint, because the style sheet hides the native arrow.
    QComboBox::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = 10;
    Symbols::paint(&p, QRectF(width() - 8 - s, (height() - s) / 2, s, s), QStringLiteral("chevron.up.chevron.down"),
                   style::secondaryText());
}

void PickerBox::changeEvent(QEvent* e)
{
    // m_applying keeps a change raised while applyLook sets the style sheet from running applyLook
    // again.
    if (isAppearanceChange(e) && !m_applying) {
        m_applying = true;
        applyLook();
        m_applying = false;
    }
    QComboBox::changeEvent(e);
}

void PickerBox::applyLook()
{
    // The field fill and a thin border of the panel's text fields, the primary text and a
    // chevron; the list it pops up keeps the platform's look.
    const QColor border = panelstyle::tint(0.20, 0.15);
    setStyleSheet(QStringLiteral("QComboBox { background: %1; border: 1px solid %2; border-radius: 6px;"
                                 " padding: 3px 18px 3px 6px; color: %3; }"
                                 "QComboBox:hover { background: %4; }"
                                 "QComboBox::drop-down { border: none; width: 18px; }"
                                 "QComboBox::down-arrow { image: none; width: 0; height: 0; }")
                      .arg(cssColor(fieldFill()), cssColor(border), cssColor(style::primaryText()),
                           cssColor(panelstyle::hoverFill())));
}

void styleSmallButton(QAbstractButton* button)
{
    const QColor border = panelstyle::tint(0.25, 0.20);
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: 1px solid %1; border-radius: 5px;"
                                         " padding: 2px 8px; color: %2; }"
                                         "QPushButton:hover { background: %3; }"
                                         "QPushButton:pressed { background: %4; }")
                              .arg(cssColor(border), cssColor(style::primaryText()), cssColor(panelstyle::hoverFill()),
                                   cssColor(panelstyle::tint(0.20, 0.12))));
    button->setCursor(Qt::PointingHandCursor);
}

EmptyState::EmptyState(const QString& symbol, const QString& title, const QString& hint, QWidget* parent)
    : QWidget(parent)
    , m_title(new TextLabel(title, 16, QFont::DemiBold, &style::secondaryText))
    , m_hint(new TextLabel(hint, 13, QFont::Normal, [] { return style::withOpacity(style::secondaryText(), 0.7); }))
{
    m_hint->setAlignment(Qt::AlignHCenter);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(16);
    col->addStretch(1);
    // Symbol at half opacity, title at full and hint at 70% give three steps of the same secondary
    // colour.
    col->addWidget(new SymbolView(symbol, 48, [] { return style::withOpacity(style::secondaryText(), 0.5); }), 0,
                   Qt::AlignHCenter);
    col->addWidget(m_title, 0, Qt::AlignHCenter);
    col->addWidget(m_hint, 0, Qt::AlignHCenter);
    col->addStretch(1);
}

// The spinner gets a fixed colour here, so changeEvent sets it again on appearance changes.
LoadingState::LoadingState(QWidget* parent) : QWidget(parent), m_spinner(new ProgressSpinner(style::primaryText(), 20))
{
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->addStretch(1);
    col->addWidget(m_spinner, 0, Qt::AlignHCenter);
    col->addStretch(1);
}

void LoadingState::changeEvent(QEvent* e)
{
    if (isAppearanceChange(e))
        m_spinner->setColor(style::primaryText());
    QWidget::changeEvent(e);
}

InitialBadge::InitialBadge(const QString& name, ColorFn from, ColorFn to, QWidget* parent)
    : QWidget(parent), m_initial(initialOf(name)), m_from(std::move(from)), m_to(std::move(to))
{
    setFixedSize(40, 40);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QString InitialBadge::initialOf(const QString& name)
{
    if (name.isEmpty())
        return QString();
    // A name that starts with a surrogate pair keeps both halves, so a character outside the basic
    // plane is not split; an empty name gives empty badge text.
    const int n = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
    return name.left(n).toUpper();
}

void InitialBadge::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The gradient runs diagonally from the top-left corner to the bottom-right.
    QLinearGradient g(QPointF(0, 0), QPointF(width(), height()));
    g.setColorAt(0, m_from());
    g.setColorAt(1, m_to());
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(QRectF(rect()));
    p.setPen(Qt::white);
    p.setFont(style::systemFont(16, QFont::Bold));
    p.drawText(rect(), Qt::AlignCenter, m_initial);
}

} // namespace panel
