/*
 * Builds the composer screen for one friend: a header with a back button and an elided title, then
 * a scroll area holding an expandable custom-message row and one MessageOptionRow per predefined
 * message. Each of those rows carries a SendControls strip with one QuickActionButton per urgency
 * mode. A click passes that mode's urgent and silent flags to the strip's send function, and the
 * casual button's context menu adds an effect. The view sends nothing itself; it only emits
 * backPressed, messageSelected or customMessageSent. The custom row's state lives in m_expanded:
 * applyState sets which children show, animateCustom moves the plate's level between 0 and 1 over
 * 0.15 s, and placeCancel sizes the box holding "Cancel" from that level, so the rows below slide
 * with the expansion.
 */
#include "ui/MessageSelectionView.h"

#include "model/TextTrim.h"
#include "ui/EffectMenu.h"
#include "ui/GlassBackButton.h"
#include "ui/PanelKeys.h"
#include "ui/PanelKit.h"
#include "ui/PanelStyle.h"
#include "ui/Spring.h"
#include "ui/Style.h"
#include "ui/Symbols.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVariantAnimation>

namespace {

// Sets all three text roles, so the colour holds whether the widget draws its text as a label, an
// editor or a button.
void setTextColor(QWidget* w, const QColor& c)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, c);
    pal.setColor(QPalette::Text, c);
    pal.setColor(QPalette::ButtonText, c);
    w->setPalette(pal);
}

// The custom-message row's plate: orange while expanded, faint otherwise; a click anywhere
// expands it.
class CustomRowPlate : public QWidget {
public:
    // The same callback serves the left-button press below and panel::setActivation.
    CustomRowPlate(std::function<void()> onClick, QWidget* parent) : QWidget(parent), m_onClick(std::move(onClick))
    {
        setCursor(Qt::PointingHandCursor);
        panel::setActivation(this, m_onClick);
        panel::setAccessible(this, QAccessible::Button, QStringLiteral("Write custom message"));
        panel::setFocusRingRadius(this, 10);
    }
    // Written by applyState; painting reads only `level`.
    bool expanded = false;
    // 0 collapsed .. 1 expanded, following the 0.15 s animation.
    qreal level = 0;

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        // Only the left button expands the row, and the press is still handed to QWidget
        // afterwards.
        if (e->button() == Qt::LeftButton)
            m_onClick();
        QWidget::mousePressEvent(e);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Inset by half a pixel so the 1-pixel border falls on whole pixels and is not clipped at
        // the widget's edge.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // The collapsed fill gives way to the orange one as the row expands.
        p.setPen(Qt::NoPen);
        // The two fills cross-fade. At level 0.4 the faint tint is drawn at 60% opacity, with the
        // orange under a 0.06 fill and a 0.12 border over it. At exactly 0 or 1 only one of them
        // is drawn.
        if (level < 1) {
            p.setBrush(style::withOpacity(panelstyle::tint(0.05, 0.025), 1 - level));
            p.drawRoundedRect(r, 10, 10);
        }
        if (level > 0) {
            p.setBrush(style::withOpacity(style::orange(), 0.15 * level));
            p.setPen(QPen(style::withOpacity(style::orange(), 0.30 * level), 1));
            p.drawRoundedRect(r, 10, 10);
        }
    }

private:
    std::function<void()> m_onClick;
};

// The 1-point rule of the "Quick messages" separator.
class Rule : public QWidget {
public:
    explicit Rule(QWidget* parent) : QWidget(parent)
    {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), panelstyle::divider()); }
};

} // namespace

// ---- QuickActionButton ------------------------------------------------------------------

QuickActionButton::QuickActionButton(PingUrgencyMode mode, Look look, std::function<void(PingEffect)> onEffectSelected,
                                     QWidget* parent)
    : QAbstractButton(parent), m_mode(mode), m_look(look), m_onEffect(std::move(onEffectSelected))
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    panel::setFocusRingRadius(this, look == Look::circle ? -1 : 4);
    // Fixed to its size hint: 26 × 26 for the circle look, 18 × 18 for the bare one.
    setFixedSize(sizeHint());
    setToolTip(PingUrgencyModes::helpText(mode, offersEffects()));
    setAccessibleName(QStringLiteral("Send ") + PingUrgencyModes::displayName(mode).toLower());
    // The 120 ms hover animation writes m_hoverPhase and repaints. Only the circle look drives it
    // from enter and leave, and only the circle look reads it when painting.
    m_hoverAnim = panelstyle::hoverAnimation(this, 120, [this](double v) {
        m_hoverPhase = v;
        update();
    });
}

QSize QuickActionButton::sizeHint() const
{
    return m_look == Look::circle ? QSize(26, 26) : QSize(18, 18);
}

QMenu* QuickActionButton::makeEffectMenu(QWidget* parent)
{
    // SendControls gives a handler only to the casual button, so for every other mode there is no
    // menu.
    if (!m_onEffect)
        return nullptr;
    return effectmenu::make(parent, m_onEffect);
}

void QuickActionButton::enterEvent(QEnterEvent* e)
{
    m_hovered = true;
    if (m_look == Look::circle)
        panelstyle::animateTo(m_hoverAnim, m_hoverPhase, 1.0);
    QAbstractButton::enterEvent(e);
}

void QuickActionButton::leaveEvent(QEvent* e)
{
    m_hovered = false;
    if (m_look == Look::circle)
        panelstyle::animateTo(m_hoverAnim, m_hoverPhase, 0.0);
    QAbstractButton::leaveEvent(e);
}

void QuickActionButton::contextMenuEvent(QContextMenuEvent* e)
{
    QMenu* menu = makeEffectMenu(this);
    // With no menu the event is ignored, which lets it propagate to the parent widget.
    if (!menu) {
        e->ignore();
        return;
    }
    // A fresh menu is built on every right click, and WA_DeleteOnClose frees it once it closes;
    // popup returns at once without waiting.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
}

void QuickActionButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor color = PingUrgencyModes::color(m_mode);
    const QString symbol = PingUrgencyModes::symbolName(m_mode);
    if (m_look == Look::bare) {
        // Bare: a 12-point symbol inset 3 on each side of the 18-point box, with no plate and no
        // hover change.
        Symbols::paint(&p, QRectF(3, 3, 12, 12), symbol, color);
        return;
    }
    // Tinted circle at rest, the full colour while hovered.
    QColor fill = style::withOpacity(color, 0.15 + 0.85 * m_hoverPhase);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QRectF(rect()));
    QColor ink = m_hoverPhase >= 0.5 ? QColor(Qt::white) : color;
    // An 11-point symbol centred in the 26-point circle: 7.5 + 11 + 7.5 = 26.
    Symbols::paint(&p, QRectF(7.5, 7.5, 11, 11), symbol, ink);
}

// ---- SendControls -----------------------------------------------------------------------

SendControls::SendControls(QuickActionButton::Look look, SendFn send, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // One button per entry of PingUrgencyModes::allCases(), laid out in that order.
    for (PingUrgencyMode mode : PingUrgencyModes::allCases()) {
        std::function<void(PingEffect)> onEffect;
        // Only casual gets an effect handler. A chosen effect sends with neither the urgent nor
        // the silent flag.
        if (mode == PingUrgencyMode::casual)
            onEffect = [send](PingEffect e) { send(false, false, e); };
        auto* b = new QuickActionButton(mode, look, onEffect, this);
        // A plain click sends with the mode's own flags and no effect.
        connect(b, &QAbstractButton::clicked, this, [send, mode] {
            send(PingUrgencyModes::isUrgent(mode), PingUrgencyModes::isSilent(mode), PingEffect::none);
        });
        layout->addWidget(b);
        m_buttons.append(b);
    }
}

QuickActionButton* SendControls::button(PingUrgencyMode mode) const
{
    // A linear search that returns null when no button has the mode.
    for (QuickActionButton* b : m_buttons)
        if (b->mode() == mode)
            return b;
    return nullptr;
}

// ---- MessageOptionRow -------------------------------------------------------------------

MessageOptionRow::MessageOptionRow(const PredefinedMessage& message, SendControls::SendFn onSend, QWidget* parent)
    : QWidget(parent)
    , m_message(message)
    , m_text(new panel::TextLabel(message.text, 14, QFont::Medium, {}, this))
    , m_controls(new SendControls(QuickActionButton::Look::circle, std::move(onSend), this))
    , m_revealAnim(new QVariantAnimation(this))
{
    // One line; what does not fit beside the buttons ends with an ellipsis.
    static_cast<panel::TextLabel*>(m_text)->setMaxLines(1);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The height is fixed once, from the size hint: the larger of the font's line height and 26,
    // plus 24 for the 12-point top and bottom margins. A 17-pixel line gives 26 + 24 = 50.
    setFixedHeight(sizeHint().height());
    m_controls->adjustSize();
    // Hidden until the first reveal. setHovered shows the controls before animating, and the
    // finished handler hides them again after a collapse.
    m_controls->hide();
    // By keyboard the row is a stop of its own: while it or one of its buttons has the focus
    // the buttons show, so Tab goes on to them.
    setFocusPolicy(Qt::TabFocus);
    panel::setAccessible(this, QAccessible::ListItem, message.text);
    panel::setFocusRingRadius(this, 10);
    // Any focus change in the application re-evaluates the row. Tabbing into or out of the row or
    // its buttons therefore shows or hides them even with the pointer elsewhere, while underMouse
    // keeps the hover part current.
    connect(qApp, &QApplication::focusChanged, this, [this] { setHovered(underMouse()); });
    // The buttons come in from the trailing edge and fade in, on a spring.
    m_revealAnim->setEasingCurve(spring::curve<350, 70>());
    m_revealAnim->setDuration(spring::durationMs<350, 70>());
    // placeControls clamps the reveal to 0 .. 1.2, so any spring overshoot past 1 is drawn, up to
    // 1.2.
    connect(m_revealAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_reveal = v.toDouble();
        placeControls();
    });
    // Controls are hidden only when the animation ends on a collapse, so they slide out fully
    // before vanishing.
    connect(m_revealAnim, &QVariantAnimation::finished, this, [this] { m_controls->setVisible(m_showButtons); });
}

QSize MessageOptionRow::sizeHint() const
{
    return QSize(256, qMax(QFontMetrics(m_text->font()).height(), 26) + 24);
}

bool MessageOptionRow::hasFocusWithin() const
{
    const QWidget* f = QApplication::focusWidget();
    return f && (f == this || isAncestorOf(f));
}

void MessageOptionRow::setHovered(bool hovered)
{
    const bool show = hovered || hasFocusWithin();
    // Nothing to do when neither the hover nor the buttons' visibility changes.
    if (hovered == m_hovered && show == m_showButtons)
        return;
    m_hovered = hovered;
    // A hover change that leaves the buttons as they are only repaints the fill, for example
    // leaving with the focus still inside.
    if (show == m_showButtons) {
        update();
        return;
    }
    m_showButtons = show;
    m_controls->show();
    // The animation restarts from the current m_reveal, so reversing halfway continues from where
    // the buttons are instead of jumping.
    m_revealAnim->stop();
    m_revealAnim->setStartValue(m_reveal);
    m_revealAnim->setEndValue(show ? 1.0 : 0.0);
    m_revealAnim->start();
    update();
}

void MessageOptionRow::placeControls()
{
    const QSize c = m_controls->sizeHint();
    const int restX = width() - 14 - c.width();
    // With a width of 256 and controls 90 wide, restX is 152. Reveal 0 puts x at 152 + 104 = 256,
    // just past the trailing edge; reveal 1 puts it at 152.
    const int x = restX + int((1.0 - qBound(0.0, m_reveal, 1.2)) * (c.width() + 14));
    m_controls->setGeometry(x, (height() - c.height()) / 2, c.width(), c.height());
    // The text narrows to restX as soon as the buttons are to show, not as they slide in, and
    // widens back at once when they are to hide.
    const int textRight = m_showButtons ? restX : width() - 14;
    m_text->setGeometry(14, 12, qMax(0, textRight - 14), height() - 24);
}

void MessageOptionRow::enterEvent(QEnterEvent* e)
{
    setHovered(true);
    QWidget::enterEvent(e);
}

void MessageOptionRow::leaveEvent(QEvent* e)
{
    setHovered(false);
    QWidget::leaveEvent(e);
}

void MessageOptionRow::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    placeControls();
}

void MessageOptionRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The hover fill follows the pointer only, not the keyboard focus.
    p.setBrush(m_hovered ? panelstyle::hoverFill() : panelstyle::tint(0.05, 0.025));
    p.drawRoundedRect(QRectF(rect()), 10, 10);
}

// ---- MessageSelectionView ---------------------------------------------------------------

MessageSelectionView::MessageSelectionView(const Friend& recipient, const QList<PredefinedMessage>& messages,
                                           QWidget* parent)
    : QWidget(parent)
    , m_friend(recipient)
    , m_title(new QLabel(this))
    , m_pencil(new QLabel)
    , m_customPrompt(new QLabel(QStringLiteral("Write custom message")))
    , m_field(new QLineEdit)
    , m_cancel(new QPushButton(QStringLiteral("Cancel")))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Header: back button and "Send to <name>" on one line.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 14, 16, 14);
    header->setSpacing(12);
    // The back button emits the same backPressed that an unmodified Escape emits.
    header->addWidget(new GlassBackButton([this] { emit backPressed(); }, this));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(style::systemFont(16, QFont::Bold));
    // An Ignored horizontal policy lets the label shrink below its text. The text itself is elided
    // to a fixed width of 280 − 32 − 32 − 12 = 204 pixels.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    const QString title = QStringLiteral("Send to ") + panelstyle::capped(recipient.name);
    m_title->setText(QFontMetrics(m_title->font()).elidedText(title, Qt::ElideRight, 280 - 32 - 32 - 12));
    m_title->setToolTip(QString()); // the name stays plain text
    header->addWidget(m_title, 1);
    layout->addLayout(header);
    layout->addWidget(new PanelDivider(this));

    auto* host = new QWidget;
    auto* list = new QVBoxLayout(host);
    list->setContentsMargins(12, 12, 12, 12);
    list->setSpacing(6);
    // `host` becomes the scroll area's content and takes the remaining height (stretch 1).
    layout->addWidget(panel::makeScrollArea(host), 1);

    // The custom section: the row and, while expanded, "Cancel" under it.
    auto* plate = new CustomRowPlate([this] { expandCustom(); }, host);
    m_customRow = plate;
    auto* row = new QHBoxLayout(plate);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(14);
    m_pencil->setFixedWidth(32);
    m_pencil->setAlignment(Qt::AlignCenter);
    m_customPrompt->setFont(style::systemFont(13));
    m_field->setFrame(false);
    m_field->setPlaceholderText(kPlaceholder);
    m_field->setAccessibleName(QStringLiteral("Custom message"));
    m_field->setFont(style::systemFont(14, QFont::Medium));
    m_field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    // The custom row uses the bare look. Every send goes through sendCustom, which drops text that
    // trims to nothing.
    m_customControls = new SendControls(QuickActionButton::Look::bare,
                                        [this](bool urgent, bool silent, PingEffect effect) {
                                            sendCustom(urgent, silent, effect);
                                        },
                                        plate);
    row->addWidget(m_pencil);
    row->addWidget(m_customPrompt, 1);
    row->addWidget(m_field, 1);
    row->addWidget(m_customControls);
    auto* section = new QVBoxLayout;
    section->setSpacing(0);
    section->addWidget(plate);
    m_cancel->setFlat(true);
    m_cancel->setCursor(Qt::PointingHandCursor);
    m_cancel->setFont(style::systemFont(12));
    // "Cancel" sits in a box 8 below the row whose height follows the expansion, so what is
    // below moves with the row's colours rather than at once.
    m_cancelBox = new QWidget(host);
    m_cancel->setParent(m_cancelBox);
    // The view watches the box's resizes so placeCancel can re-centre "Cancel" whenever the layout
    // changes the box's width.
    m_cancelBox->installEventFilter(this);
    section->addWidget(m_cancelBox);
    list->addLayout(section);
    connect(m_cancel, &QPushButton::clicked, this, &MessageSelectionView::cancelCustom);
    m_expandAnim = new QVariantAnimation(this);
    m_expandAnim->setDuration(150);
    m_expandAnim->setEasingCurve(QEasingCurve::InOutQuad);
    // Each animation step sets the plate's level, resizes the Cancel box and repaints the plate.
    connect(m_expandAnim, &QVariantAnimation::valueChanged, this, [this, plate](const QVariant& v) {
        plate->level = v.toReal();
        placeCancel();
        plate->update();
    });
    // Every edit reruns applyState, so the send controls appear only while the trimmed text is
    // non-empty.
    connect(m_field, &QLineEdit::textChanged, this, &MessageSelectionView::applyState);
    // Return sends casually with no effect; empty text sends nothing.
    connect(m_field, &QLineEdit::returnPressed, this, [this] { sendCustom(false, false, PingEffect::none); });

    // Without messages there is no separator, and m_separator stays null.
    if (!messages.isEmpty()) {
        m_separator = new QWidget(host);
        auto* sep = new QHBoxLayout(m_separator);
        sep->setContentsMargins(0, 8, 0, 8);
        auto* caption = new QLabel(QStringLiteral("Quick messages"), m_separator);
        caption->setFont(style::systemFont(11, QFont::Medium));
        m_separatorTexts << caption;
        sep->addWidget(new Rule(m_separator), 1);
        sep->addWidget(caption);
        sep->addWidget(new Rule(m_separator), 1);
        list->addWidget(m_separator);
    }
    for (const PredefinedMessage& m : messages) {
        // Each row's callback captures its own message by value and reports it with the flags of
        // the control used.
        auto* option = new MessageOptionRow(m, [this, m](bool urgent, bool silent, PingEffect effect) {
            emit messageSelected(m, urgent, silent, effect);
        }, host);
        list->addWidget(option);
        m_rows.append(option);
    }
    // The stretch keeps the rows packed at the top when they do not fill the scroll area.
    list->addStretch(1);
    // Order: colours first; then applyState, which hides "Cancel" because the row starts collapsed
    // with no animation running; then placeCancel, which sizes the box to height 0 at level 0.
    applyAppearance();
    applyState();
    placeCancel();
}

void MessageSelectionView::expandCustom()
{
    const bool was = m_expanded;
    m_expanded = true;
    applyState();
    // Expanding an already expanded row only moves the focus back to the field; no animation
    // restarts.
    if (!was)
        animateCustom();
    m_field->setFocus(Qt::MouseFocusReason);
}

void MessageSelectionView::cancelCustom()
{
    m_expanded = false;
    m_field->clear();
    m_field->clearFocus();
    // animateCustom runs before applyState, because applyState hides "Cancel" at once only when no
    // expansion animation is running.
    animateCustom();
    applyState();
}

void MessageSelectionView::animateCustom()
{
    // Expanding and collapsing ease in and out over 0.15 s: the row's fill and border, and
    // "Cancel" fading in or out.
    constexpr int kMs = 150;
    auto* plate = static_cast<CustomRowPlate*>(m_customRow);
    const qreal target = m_expanded ? 1.0 : 0.0;
    // While the view is hidden, it jumps straight to the end state without animating, and sets
    // "Cancel" directly.
    if (!isVisible()) {
        plate->level = target;
        m_cancel->setVisible(m_expanded);
        placeCancel();
        plate->update();
        return;
    }
    m_expandAnim->stop();
    // Starts from the plate's current level, so a collapse during an expansion reverses smoothly.
    m_expandAnim->setStartValue(plate->level);
    m_expandAnim->setEndValue(target);
    m_expandAnim->start();
    if (m_expanded) {
        m_cancel->show();
        panelstyle::fadeIn(m_cancel, kMs);
    } else {
        panelstyle::fadeOut(m_cancel, kMs);
    }
}

void MessageSelectionView::placeCancel()
{
    const qreal level = static_cast<CustomRowPlate*>(m_customRow)->level;
    const QSize c = m_cancel->sizeHint();
    // At level 0.5 with a 24-pixel Cancel, the box is round(0.5 × 32) = 16 high. That crops the
    // button, which always sits at y = 8; at level 1 the box is 32 high and shows all of it.
    m_cancelBox->setFixedHeight(qRound(level * (kCancelGap + c.height())));
    // Horizontally centred in the box; the box's changing height does the revealing.
    m_cancel->setGeometry((m_cancelBox->width() - c.width()) / 2, kCancelGap, c.width(), c.height());
}

bool MessageSelectionView::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == m_cancelBox && e->type() == QEvent::Resize)
        placeCancel();
    // The resize is not consumed; it still reaches the box.
    return QWidget::eventFilter(watched, e);
}

void MessageSelectionView::keyPressEvent(QKeyEvent* e)
{
    // Escape backs out one step: an open custom row first, then the screen.
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        if (m_expanded)
            cancelCustom();
        else
            emit backPressed();
        return;
    }
    QWidget::keyPressEvent(e);
}

void MessageSelectionView::sendCustom(bool isUrgent, bool isSilent, PingEffect effect)
{
    // The text sent is the one left by texttrim::spacesAndTabs; if that is empty, no signal is
    // emitted.
    const QString text = texttrim::spacesAndTabs(m_field->text());
    if (text.isEmpty())
        return;
    emit customMessageSent(text, isUrgent, isSilent, effect);
}

void MessageSelectionView::applyState()
{
    auto* plate = static_cast<CustomRowPlate*>(m_customRow);
    plate->expanded = m_expanded;
    m_pencil->setVisible(!m_expanded);
    m_customPrompt->setVisible(!m_expanded);
    m_field->setVisible(m_expanded);
    // Uses the same trim test as sendCustom, so the controls show only when a send would emit.
    m_customControls->setVisible(m_expanded && !texttrim::spacesAndTabs(m_field->text()).isEmpty());
    if (m_expanded)
        m_cancel->setVisible(true);
    else if (m_expandAnim->state() != QAbstractAnimation::Running)
        m_cancel->setVisible(false); // otherwise it fades out first
    plate->update();
}

void MessageSelectionView::applyAppearance()
{
    setTextColor(m_title, style::primaryText());
    setTextColor(m_customPrompt, style::primaryText());
    setTextColor(m_field, style::primaryText());
    // The style sheet that takes the bezel away also decides the text colour.
    const QColor gray = style::gray();
    // The colour is baked into the style sheet text, which is why palette changes must rebuild it.
    m_cancel->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: rgb(%1,%2,%3); }")
                                .arg(gray.red())
                                .arg(gray.green())
                                .arg(gray.blue()));
    for (QLabel* l : m_separatorTexts)
        setTextColor(l, style::secondaryText());
    // The pencil is rendered at the widget's device pixel ratio and re-rendered on every
    // appearance change.
    m_pencil->setPixmap(Symbols::pixmap(QStringLiteral("pencil.line"), 18, style::orange(), devicePixelRatioF()));
}

void MessageSelectionView::changeEvent(QEvent* e)
{
    // Either the widget's palette or the application's palette changing re-applies all colours.
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange)
        applyAppearance();
    QWidget::changeEvent(e);
}

void MessageSelectionView::paintEvent(QPaintEvent*)
{
    // Fills the whole view behind the header and the scroll area.
    QPainter(this).fillRect(rect(), panelstyle::background());
}
