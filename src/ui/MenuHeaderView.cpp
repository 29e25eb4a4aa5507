/*
 * Builds the menu header: a name row with Do Not Disturb and settings buttons, and a row with a
 * painted tab bar and a round add-friend button. MenuTabBar lays out its tabs from font metrics
 * and cross-fades the selection with a 150 ms animation. It places invisible TabStop buttons over
 * the tabs so that keyboard and screen readers reach each one. AddFriendButton blends a pulse
 * scale, a glow and a hover phase into its painting. MenuHeaderView pulses that button while the
 * friend count is zero, uses a sequence number to cancel stale timer steps, and floats the button
 * over a placeholder slot in the layout.
 */
#include "ui/MenuHeaderView.h"

#include "cloud/PresenceManager.h"
#include "model/UserPreferences.h"
#include "ui/Appearance.h"
#include "ui/PanelKeys.h"
#include "ui/PanelKit.h"
#include "ui/PanelStyle.h"
#include "ui/Style.h"
#include "ui/SymbolButton.h"
#include "ui/Symbols.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>

namespace {

constexpr int kTabPadH = 14;
constexpr int kTabPadV = 8;
constexpr int kCounterMin = 16;

// A tab's stop for the keyboard and a screen reader: it draws nothing (the bar draws the
// tab) and lets the pointer through to the bar.
class TabStop : public QAbstractButton {
public:
    TabStop(const QString& name, QWidget* parent) : QAbstractButton(parent)
    {
        setText(name);
        // Checkable so that assistive tools can report which tab is selected; only the bar sets
        // the state.
        setCheckable(true);
        setFocusPolicy(Qt::TabFocus);
        // The pointer passes through to the bar, whose mousePressEvent picks the tab, so a stop is
        // only clicked from the keyboard.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        panel::setAccessible(this, QAccessible::PageTab, name);
        panel::setFocusRingRadius(this, 6);
    }

protected:
    void paintEvent(QPaintEvent*) override {}
    // The bar's selection decides the checked state, not a press.
    void nextCheckState() override {}
};

} // namespace

// ---- MenuTabBar -------------------------------------------------------------------------

MenuTabBar::MenuTabBar(QWidget* parent) : QWidget(parent), m_selectAnim(new QVariantAnimation(this))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    m_selectAnim->setDuration(150);
    m_selectAnim->setEasingCurve(QEasingCurve::InOutQuad);
    m_selectAnim->setStartValue(0.0);
    m_selectAnim->setEndValue(1.0);
    connect(m_selectAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_phase = v.toReal();
        update();
    });
    panel::setAccessible(this, QAccessible::PageTabList, QStringLiteral("Tabs"));
    for (MenuTab t : MenuTabs::allCases()) {
        auto* stop = new TabStop(MenuTabs::rawValue(t), this);
        // The stops are created in allCases order, and tabButton relies on that order to find a
        // stop by index.
        stop->setChecked(t == m_selected);
        connect(stop, &QAbstractButton::clicked, this, [this, t] { emit tabClicked(t); });
        m_stops << stop;
    }
}

QAbstractButton* MenuTabBar::tabButton(MenuTab tab) const
{
    // Maps the tab to its index in allCases; a tab that is not found gives null.
    const auto all = MenuTabs::allCases();
    for (int i = 0; i < int(all.size()); ++i)
        if (all[i] == tab)
            return m_stops.value(i);
    return nullptr;
}

void MenuTabBar::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    // Each stop is laid over its painted rectangle so that its focus ring sits on the drawn tab.
    for (MenuTab t : MenuTabs::allCases())
        tabButton(t)->setGeometry(tabRect(t));
}

QFont MenuTabBar::labelFont(bool selected) const
{
    return style::systemFont(9, selected ? QFont::DemiBold : QFont::Medium);
}

void MenuTabBar::setSelectedTab(MenuTab tab)
{
    if (tab == m_selected)
        return;
    // Half-way through a change the tab drawn more selected is the one that leaves now.
    m_previous = m_phase >= 0.5 ? m_selected : m_previous;
    m_selected = tab;
    for (MenuTab t : MenuTabs::allCases())
        tabButton(t)->setChecked(t == tab);
    m_selectAnim->stop();
    // A hidden bar, or a switch back to the tab that was fading out, jumps straight to the end
    // state with no animation.
    m_phase = 1;
    if (isVisible() && m_previous != m_selected) {
        m_phase = 0;
        m_selectAnim->start();
    }
    update();
}

qreal MenuTabBar::selectionLevel(MenuTab tab) const
{
    // Once the animation stops, only the selected tab is at 1. While it runs, the new tab rises
    // with the phase and the previous tab falls; at phase 0.25 they read 0.25 and 0.75.
    if (m_selectAnim->state() == QAbstractAnimation::Stopped)
        return tab == m_selected ? 1.0 : 0.0;
    if (tab == m_selected)
        return m_phase;
    return tab == m_previous ? 1.0 - m_phase : 0.0;
}

void MenuTabBar::setCounts(int requests, int pings)
{
    if (requests == m_requests && pings == m_pings)
        return;
    m_requests = requests;
    m_pings = pings;
    // The counts also become the stops' accessible descriptions, so a screen reader hears the
    // number; a zero count gives an empty description.
    tabButton(MenuTab::requests)->setAccessibleDescription(counterText(MenuTab::requests));
    tabButton(MenuTab::pings)->setAccessibleDescription(counterText(MenuTab::pings));
    update();
}

QString MenuTabBar::counterText(MenuTab tab) const
{
    // Only the requests and pings tabs have counters; a count of zero or less shows none.
    const int n = tab == MenuTab::requests ? m_requests : tab == MenuTab::pings ? m_pings : 0;
    return n > 0 ? QString::number(n) : QString();
}

QRect MenuTabBar::tabRect(MenuTab tab) const
{
    // Each tab as wide as its label in the selected weight, so no label moves when the
    // selection changes.
    int x = 0;
    const QFontMetrics fm(labelFont(true));
    for (MenuTab t : MenuTabs::allCases()) {
        // Each tab is its label width plus 14 on each side, and x adds up the earlier tabs. After
        // two 60-wide labels, the third tab starts at 2×(60+28) = 176.
        const int w = fm.horizontalAdvance(MenuTabs::rawValue(t)) + 2 * kTabPadH;
        const int h = fm.height() + 2 * kTabPadV;
        if (t == tab)
            return QRect(x, kInsetTop, w, h);
        x += w;
    }
    // A tab missing from allCases yields an empty rect.
    return {};
}

QRect MenuTabBar::counterRect(MenuTab tab) const
{
    const QString text = counterText(tab);
    if (text.isEmpty())
        return {};
    const QFontMetrics fm(style::systemFont(10, QFont::Bold));
    // The badge is at least 16 square. Text 12 wide gives w = 20 and h = 16, so a wider count
    // turns the badge into a pill.
    const int w = qMax(kCounterMin, fm.horizontalAdvance(text) + 8);
    const int h = qMax(kCounterMin, fm.height());
    const QRect label = tabRect(tab);
    // Top-trailing corner of the label, then 6 to the right and 4 up.
    return QRect(label.right() + 1 - w + 6, label.top() - 4, w, h);
}

QSize MenuTabBar::sizeHint() const
{
    const QRect last = tabRect(MenuTab::pings);
    // The width ends 8 past the pings tab so that its counter, which juts 6 past the label, is not
    // clipped.
    return QSize(last.right() + 1 + 8, kInsetTop + last.height());
}

void MenuTabBar::mousePressEvent(QMouseEvent* e)
{
    for (MenuTab t : MenuTabs::allCases()) {
        // Uses the same rectangles as painting. The bar only reports the tab; the selection
        // changes when the owner calls setSelectedTab. A press outside every tab goes to QWidget.
        if (tabRect(t).contains(e->position().toPoint())) {
            emit tabClicked(t);
            return;
        }
    }
    QWidget::mousePressEvent(e);
}

void MenuTabBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF plate(0, kInsetTop, width(), height() - kInsetTop);
    p.setPen(Qt::NoPen);
    p.setBrush(panelstyle::tint(0.08, 0.05));
    p.drawRoundedRect(plate, 8, 8);
    for (MenuTab t : MenuTabs::allCases()) {
        // The plate's tint and the label's weight blend over while the selection changes.
        const qreal level = selectionLevel(t);
        const QRect r = tabRect(t);
        if (level > 0) {
            p.setBrush(style::withOpacity(panelstyle::tint(0.15, 0.10), level));
            p.drawRoundedRect(QRectF(r), 6, 6);
        }
        p.setPen(style::primaryText());
        // Each label is drawn twice, at medium weight with opacity 1 - level and at semibold with
        // opacity level, so the weight appears to fade; widths stay put because tabRect measures
        // with the semibold font.
        for (const bool selected : {false, true}) {
            const qreal opacity = selected ? level : 1.0 - level;
            if (opacity <= 0)
                continue;
            p.setOpacity(opacity);
            p.setFont(labelFont(selected));
            p.drawText(r, Qt::AlignCenter, MenuTabs::rawValue(t));
        }
        p.setOpacity(1);
        p.setPen(Qt::NoPen);
    }
    for (MenuTab t : {MenuTab::requests, MenuTab::pings}) {
        const QRect c = counterRect(t);
        if (c.isEmpty())
            continue;
        p.setPen(Qt::NoPen);
        p.setBrush(t == MenuTab::requests ? style::red() : style::orange());
        // A badge wider than it is tall becomes a pill with half-height corners; a square badge
        // becomes a circle.
        if (c.width() > c.height())
            p.drawRoundedRect(QRectF(c), c.height() / 2.0, c.height() / 2.0);
        else
            p.drawEllipse(QRectF(c));
        p.setPen(Qt::white);
        p.setFont(style::systemFont(10, QFont::Bold));
        p.drawText(c, Qt::AlignCenter, counterText(t));
    }
}

// ---- AddFriendButton --------------------------------------------------------------------

AddFriendButton::AddFriendButton(QWidget* parent)
    : QAbstractButton(parent), m_pulseAnim(new QVariantAnimation(this)),
      m_hoverAnim(panelstyle::hoverAnimation(this, 150, [this](double v) {
          m_hoverPhase = v;
          update();
      }))
{
    setFixedSize(kExtent, kExtent);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    panel::drawsOwnFocusRing(this);
    setToolTip(QStringLiteral("Add friend"));
    setAccessibleName(QStringLiteral("Add friend"));
    m_pulseAnim->setStartValue(0.0);
    m_pulseAnim->setEndValue(1.0);
}

void AddFriendButton::setGlowRing(bool present)
{
    m_ring = present;
    update();
}

void AddFriendButton::setPulse(double scale, bool glow, int ms, bool easeOut)
{
    m_targetScale = scale;
    m_glow = glow;
    const double fromScale = m_scale, fromGlow = m_glowPhase, toGlow = glow ? 1.0 : 0.0;
    m_pulseAnim->stop();
    // Removes the earlier valueChanged lambda, which captured its own start and target values, so
    // only the new one drives the scale and glow.
    m_pulseAnim->disconnect(this);
    m_pulseAnim->setDuration(ms);
    m_pulseAnim->setEasingCurve(easeOut ? QEasingCurve::OutQuad : QEasingCurve::InOutQuad);
    connect(m_pulseAnim, &QVariantAnimation::valueChanged, this, [=, this](const QVariant& v) {
        const double k = v.toDouble();
        // The animation runs from the current scale and glow, so a new pulse that interrupts an
        // old one continues smoothly instead of jumping.
        m_scale = fromScale + (scale - fromScale) * k;
        m_glowPhase = fromGlow + (toGlow - fromGlow) * k;
        update();
    });
    m_pulseAnim->start();
}

double AddFriendButton::drawnScale() const
{
    // Hover pulls the scale toward 1.1. At scale 0.75 and hover phase 0.5, the drawn scale is 0.75
    // + 0.35×0.5 = 0.925.
    return m_scale + (1.1 - m_scale) * m_hoverPhase;
}

bool AddFriendButton::hitButton(const QPoint& pos) const
{
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    // Only presses within the face circle count, not the whole widget.
    return d.x() * d.x() + d.y() * d.y() <= (kFace / 2.0) * (kFace / 2.0);
}

void AddFriendButton::enterEvent(QEnterEvent* e)
{
    m_hovered = true;
    panelstyle::animateTo(m_hoverAnim, m_hoverPhase, 1.0);
    QAbstractButton::enterEvent(e);
}

void AddFriendButton::leaveEvent(QEvent* e)
{
    m_hovered = false;
    panelstyle::animateTo(m_hoverAnim, m_hoverPhase, 0.0);
    QAbstractButton::leaveEvent(e);
}

void AddFriendButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    p.translate(c);
    const double s = drawnScale();
    p.scale(s, s);
    if (m_ring) {
        // As the glow phase goes from 0 to 1, the ring grows from radius 18 to 25.2 while its
        // opacity falls to zero.
        const double r = 18.0 * (1.0 + 0.4 * m_glowPhase);
        p.setPen(Qt::NoPen);
        p.setBrush(style::withOpacity(style::withOpacity(style::blue(), 0.3), 0.6 * (1.0 - m_glowPhase)));
        p.drawEllipse(QPointF(0, 0), r, r);
    }
    // The shadow, stronger while hovered: soft rings fading outwards, 2 below the face.
    const double shadowAlpha = 0.3 + 0.2 * m_hoverPhase;
    const double shadowRadius = 4 + 4 * m_hoverPhase;
    p.setPen(Qt::NoPen);
    constexpr int kLayers = 6;
    // Drawn from the outermost layer inwards. Each layer adds shadowAlpha/6, so the overlaps
    // darken toward the face.
    for (int i = kLayers; i >= 1; --i) {
        const double r = kFace / 2.0 + shadowRadius * i / kLayers;
        p.setBrush(style::withOpacity(style::blue(), shadowAlpha / kLayers));
        p.drawEllipse(QPointF(0, 2), r, r);
    }
    QLinearGradient fill(QPointF(-kFace / 2.0, -kFace / 2.0), QPointF(kFace / 2.0, kFace / 2.0));
    fill.setColorAt(0, style::blue());
    fill.setColorAt(1, style::withOpacity(style::blue(), 0.8));
    p.setBrush(fill);
    p.drawEllipse(QPointF(0, 0), kFace / 2.0, kFace / 2.0);
    Symbols::paint(&p, QRectF(-8, -8, 16, 16), QStringLiteral("plus"), Qt::white);
    if (panel::showsFocusRing(this)) {
        p.setPen(QPen(style::withOpacity(style::blue(), 0.85), 2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(0, 0), kFace / 2.0 + 3, kFace / 2.0 + 3);
    }
}

// ---- MenuHeaderView ---------------------------------------------------------------------

MenuHeaderView::MenuHeaderView(UserPreferences* preferences, PresenceManager* presence, QWidget* parent)
    : QWidget(parent)
    , m_preferences(preferences)
    , m_presence(presence)
    , m_dnd(new SymbolButton(QStringLiteral("moon"), 14,
                             [this](bool hovered) {
                                 // The header reads m_preferences here and elsewhere without a
                                 // null check, so it needs a preferences object.
                                 return hovered || m_preferences->dndEnabled() ? style::purple()
                                                                              : panelstyle::mutedSymbol();
                             },
                             this))
    , m_settings(new SymbolButton(QStringLiteral("gearshape.fill"), 14,
                                  [](bool hovered) { return hovered ? style::blue() : panelstyle::mutedSymbol(); },
                                  this))
    , m_tabs(new MenuTabBar(this))
    , m_addSlot(new QWidget(this))
    , m_add(new AddFriendButton(this))
{
    // A name wider than the row ends with an ellipsis.
    auto* name = new panel::TextLabel({}, 16, QFont::Bold, &style::primaryText, this);
    name->setMaxLines(1);
    m_name = name;
    m_settings->setToolTip(QStringLiteral("Settings"));
    m_settings->setAccessibleName(QStringLiteral("Settings"));
    m_dnd->setAccessibleName(QStringLiteral("Do Not Disturb"));
    m_dnd->setCheckable(true);
    // The slot only reserves space in the layout; placeAddButton moves the button, a free child,
    // over it.
    m_addSlot->setFixedSize(AddFriendButton::kFace, AddFriendButton::kFace);
    // Watching the slot's moves and resizes keeps the button on the slot whenever the layout
    // shifts.
    m_addSlot->installEventFilter(this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 10, 16, 12);
    column->setSpacing(14);
    auto* first = new QHBoxLayout;
    first->setContentsMargins(0, 0, 0, 0);
    first->addWidget(m_name, 1);
    first->addWidget(m_dnd);
    first->addWidget(m_settings);
    column->addLayout(first);
    auto* second = new QHBoxLayout;
    second->setContentsMargins(0, 0, 0, 0);
    second->setSpacing(12);
    second->addWidget(m_tabs, 1);
    second->addWidget(m_addSlot);
    column->addLayout(second);

    connect(m_dnd, &QAbstractButton::clicked, this, &MenuHeaderView::toggleDoNotDisturb);
    connect(m_settings, &QAbstractButton::clicked, this, &MenuHeaderView::settingsPressed);
    connect(m_add, &QAbstractButton::clicked, this, &MenuHeaderView::addPressed);
    connect(m_tabs, &MenuTabBar::tabClicked, this, &MenuHeaderView::tabSelected);
    connect(m_preferences, &UserPreferences::dndEnabledChanged, this, &MenuHeaderView::applyDnd);
    applyDnd();
    // Raised so that the button paints above its sibling widgets, the tab bar included.
    m_add->raise();
}

void MenuHeaderView::setUserName(const QString& name)
{
    m_name->setText(panelstyle::capped(name));
}

void MenuHeaderView::setSelectedTab(MenuTab tab)
{
    m_tabs->setSelectedTab(tab);
}

void MenuHeaderView::setCounts(int requestCount, int pingsCount, int friendsCount)
{
    m_tabs->setCounts(requestCount, pingsCount);
    // The tab counters update on every call. The pulse restarts only when the friend count really
    // changes and the header is visible; showEvent handles the hidden case.
    if (friendsCount == m_friendsCount)
        return;
    m_friendsCount = friendsCount;
    if (isVisible())
        startPulseIfNeeded();
}

QColor MenuHeaderView::dndBackground()
{
    return QColor::fromRgbF(0.878f, 0.765f, 0.988f);
}

QColor MenuHeaderView::backgroundColor() const
{
    return m_preferences->dndEnabled() ? dndBackground() : panelstyle::background();
}

void MenuHeaderView::applyDnd()
{
    const bool on = m_preferences->dndEnabled();
    m_dnd->setSymbol(on ? QStringLiteral("moon.fill") : QStringLiteral("moon"));
    m_dnd->setChecked(on);
    m_dnd->setToolTip(on ? QStringLiteral("Do Not Disturb ON") : QStringLiteral("Do Not Disturb OFF"));
    m_dnd->update();
    update();
}

void MenuHeaderView::toggleDoNotDisturb()
{
    m_preferences->setDndEnabled(!m_preferences->dndEnabled());
    // Falls back to the shared presence manager and re-sends the current status after the DND
    // change.
    PresenceManager* presence = m_presence ? m_presence : PresenceManager::shared();
    presence->updatePresence(presence->currentStatus());
}

void MenuHeaderView::startPulseIfNeeded()
{
    // With friends, incrementing m_sequence cancels any queued pulse steps, and a zero-length
    // animation snaps the button to rest without its ring.
    if (m_friendsCount != 0) {
        ++m_sequence;
        m_isAnimating = false;
        m_pulseCount = 0;
        m_add->setGlowRing(false);
        m_add->setPulse(1.0, false, 0, false);
        return;
    }
    m_isAnimating = true;
    m_pulseCount = 0;
    m_add->setGlowRing(true);
    // The new sequence number makes any timer chain from an earlier start return early.
    pulseAddButton(++m_sequence);
}

void MenuHeaderView::pulseAddButton(quint64 sequence)
{
    if (sequence != m_sequence)
        return;
    // Each pulse shrinks to 0.75 with glow over kPulseInMs, eases back to 1 over kPulseInMs and
    // waits kPulseGapMs. It then recurses with the count raised until kPulses are done.
    if (m_isAnimating && m_pulseCount < kPulses) {
        emit pulsed(m_pulseCount);
        m_add->setPulse(0.75, true, kPulseInMs, false);
        QTimer::singleShot(kPulseInMs, this, [this, sequence] {
            // The timers are tied to this widget, but a newer sequence or a stop in the meantime
            // must abandon the chain.
            if (sequence != m_sequence || !m_isAnimating)
                return;
            m_add->setPulse(1.0, false, kPulseInMs, true);
            QTimer::singleShot(kPulseGapMs, this, [this, sequence] {
                if (sequence != m_sequence)
                    return;
                ++m_pulseCount;
                pulseAddButton(sequence);
            });
        });
        return;
    }
    if (!m_isAnimating)
        return; // stopped already: the button is at rest
    // After the last pulse, the button eases back to 1, the ring is removed and pulseEnded is
    // emitted once.
    m_add->setPulse(1.0, false, kPulseInMs, true);
    m_isAnimating = false;
    m_add->setGlowRing(false);
    emit pulseEnded();
}

void MenuHeaderView::placeAddButton()
{
    const QRect slot = m_addSlot->geometry();
    // Centres the kExtent-sized button on the slot's centre, then shifts it one pixel right and
    // one pixel down.
    m_add->move(slot.center().x() - AddFriendButton::kExtent / 2 + 1, slot.center().y() - AddFriendButton::kExtent / 2 + 1);
}

void MenuHeaderView::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    placeAddButton();
    // The pulse starts on every show, so a header that opens with no friends pulses each time it
    // appears.
    startPulseIfNeeded();
}

void MenuHeaderView::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    placeAddButton();
}

bool MenuHeaderView::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == m_addSlot && (e->type() == QEvent::Move || e->type() == QEvent::Resize))
        placeAddButton();
    return QWidget::eventFilter(watched, e);
}

void MenuHeaderView::changeEvent(QEvent* e)
{
    // Palette changes rerun applyDnd so that the DND symbol, tooltip and background follow the new
    // appearance.
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange)
        applyDnd();
    QWidget::changeEvent(e);
}

void MenuHeaderView::paintEvent(QPaintEvent*)
{
    // The whole header is filled with the DND tint while DND is on, and with the panel background
    // otherwise.
    QPainter(this).fillRect(rect(), backgroundColor());
}
