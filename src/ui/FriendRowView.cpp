/*
 * Draws one row of the friends list and keeps its accessible description in step with the friend's
 * presence and the local-network state. The row paints the hover tint, the initials circle, the
 * name, the status line and the chevron itself. The avatar image is a child AvatarView, shown only
 * once loaded, and a FriendBadgeStrip child is raised above it. Preference and peer-registry
 * signals, and setFriend, all go through refresh(), which re-describes the row and repaints both
 * the row and the strip.
 */
#include "ui/FriendRowView.h"

#include "cloud/FriendPresence.h"
#include "lan/LANPeerRegistry.h"
#include "model/UserPreferences.h"
#include "ui/Appearance.h"
#include "ui/AvatarView.h"
#include "ui/PanelKeys.h"
#include "ui/PanelStyle.h"
#include "ui/Style.h"
#include "ui/Symbols.h"

#include <QContextMenuEvent>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QVariantAnimation>

namespace {

constexpr int kPadH = 14;
constexpr int kPadV = 12;
constexpr int kAvatar = 44;
// 44 + 2 x 12 = 68, which keeps the header's row height tied to this layout.
static_assert(FriendRowView::kHeight == kAvatar + 2 * kPadV);
constexpr int kSpacing = 14;

} // namespace

// The presence dot and the local-network badge, in front of the avatar (its photo included).
class FriendBadgeStrip : public QWidget {
public:
    // Example: the dot is at (46, 44, 14, 14), so the strip spans (32, 44) to (60, 58), 28 x 14.
    explicit FriendBadgeStrip(FriendRowView* row) : QWidget(row), m_row(row)
    {
        // The strip lets the mouse through, so clicks, hover and the context menu reach the row
        // beneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // The strip's box: the badge, 2, the dot; 2 right of and 2 below the avatar's corner.
        const QRect dot(kPadH + kAvatar + 2 - 14, kPadV + kAvatar + 2 - 14, 14, 14);
        setGeometry(dot.left() - 2 - 12, dot.top(), 12 + 2 + 14, 14);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor ring = appearance::isDark() ? Qt::black : Qt::white;
        // The dot sits at the strip's right end, and the badge takes the left 12 px.
        const QRectF dot(width() - 14, 0, 14, 14);
        p.setPen(Qt::NoPen);
        p.setBrush(m_row->presenceColor());
        p.drawEllipse(dot);
        p.setPen(QPen(ring, 2));
        p.setBrush(Qt::NoBrush);
        // The 2 px ring is inset by 1, so its stroke stays inside the 14 px dot.
        p.drawEllipse(dot.adjusted(1, 1, -1, -1));
        if (m_row->showsLANBadge()) {
            const QRectF badge(0, dot.center().y() - 6, 12, 12);
            p.setPen(Qt::NoPen);
            p.setBrush(ring);
            p.drawEllipse(badge);
            Symbols::paint(&p, badge.adjusted(2, 2, -2, -2), QStringLiteral("wifi"), style::blue());
        }
    }

private:
    FriendRowView* m_row;
};

FriendRowView::FriendRowView(const Friend& f, UserPreferences* preferences, LANPeerRegistry* peers,
                             AvatarLoader* loader, QWidget* parent)
    : QWidget(parent)
    , m_friend(f)
    , m_preferences(preferences)
    , m_peers(peers)
    , m_avatar(new AvatarView(kAvatar, loader, this))
    , m_hoverAnim(panelstyle::hoverAnimation(this, 120, [this](double v) {
        m_hoverPhase = v;
        update();
    }))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The height is fixed at sizeHint's 68; only the width follows the layout.
    setFixedHeight(sizeHint().height());
    setCursor(Qt::PointingHandCursor);
    m_avatar->move(kPadH, kPadV);
    m_avatar->hide(); // shown once its image has loaded; the initials are drawn by the row
    m_avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Only the loaded phase shows the image; while pending or after a failure, the painted
    // initials stay visible.
    connect(m_avatar, &AvatarView::phaseChanged, this,
            [this](AvatarView::Phase phase) { m_avatar->setVisible(phase == AvatarView::Phase::loaded); });
    m_avatar->setAddress(f.avatarURL.value_or(QString()));
    // Made after the avatar and raised, so the strip paints above the avatar's photo.
    m_badges = new FriendBadgeStrip(this);
    m_badges->raise();
    panel::setActivation(this, [this] { emit clicked(); });
    panel::setAccessible(this, QAccessible::Button, f.name);
    panel::setFocusRingRadius(this, 10);
    // The accessible name and description are set once here; later changes go through refresh().
    describe();

    connect(m_preferences, &UserPreferences::showLANIndicatorChanged, this, &FriendRowView::refresh);
    connect(m_peers, &LANPeerRegistry::friendPeersChanged, this, &FriendRowView::refresh);
}

void FriendRowView::setFriend(const Friend& f)
{
    m_friend = f;
    m_avatar->setAddress(f.avatarURL.value_or(QString()));
    refresh();
}

// The strip is a separate widget, so it needs its own update for the dot and badge to change.
void FriendRowView::refresh()
{
    describe();
    update();
    m_badges->update();
}

void FriendRowView::describe()
{
    QString status = statusText();
    // Example: a DND friend on the LAN reads "Do Not Disturb, on the local network".
    if (showsLANBadge())
        status += QStringLiteral(", on the local network");
    setAccessibleName(m_friend.name);
    setAccessibleDescription(status);
}

QSize FriendRowView::sizeHint() const
{
    return QSize(264, kHeight);
}

PresenceManager::UserStatus FriendRowView::presenceStatus() const
{
    return FriendPresence::status(m_friend);
}

QString FriendRowView::statusText() const
{
    // Do Not Disturb replaces the presence text, whatever the presence is.
    return m_friend.isDND ? QStringLiteral("Do Not Disturb") : FriendPresence::text(presenceStatus());
}

QColor FriendRowView::colorFor(PresenceManager::UserStatus status)
{
    switch (status) {
    case PresenceManager::UserStatus::online:
        return style::green();
    case PresenceManager::UserStatus::away:
        return style::orange();
    case PresenceManager::UserStatus::offline:
        break;
    }
    // Offline, and any status not listed above, gets gray.
    return style::gray();
}

QColor FriendRowView::presenceColor() const
{
    return colorFor(presenceStatus());
}

bool FriendRowView::isOnLAN() const
{
    // LAN membership is matched by the friend's userId among the registry's friend peers.
    return m_peers->friendPeers().contains(m_friend.userId);
}

bool FriendRowView::showsLANBadge() const
{
    return isOnLAN() && m_preferences->showLANIndicator();
}

void FriendRowView::setHovered(bool hovered)
{
    // An unchanged value returns early, so repeated enter or leave events do not restart the
    // animation.
    if (hovered == m_hovered)
        return;
    m_hovered = hovered;
    panelstyle::animateTo(m_hoverAnim, m_hoverPhase, hovered ? 1.0 : 0.0);
}

void FriendRowView::enterEvent(QEnterEvent* e)
{
    setHovered(true);
    QWidget::enterEvent(e);
}

void FriendRowView::leaveEvent(QEvent* e)
{
    setHovered(false);
    QWidget::leaveEvent(e);
}

void FriendRowView::mouseReleaseEvent(QMouseEvent* e)
{
    // The click counts only if the release is still inside the row, so a press dragged off the row
    // is dropped.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        emit clicked();
    QWidget::mouseReleaseEvent(e);
}

QMenu* FriendRowView::makeContextMenu(QWidget* parent)
{
    auto* menu = new QMenu(parent);
    QAction* remove = menu->addAction(Symbols::icon(QStringLiteral("person.badge.minus"), style::red()), kRemoveFriend);
    connect(remove, &QAction::triggered, this, &FriendRowView::removeRequested);
    return menu;
}

void FriendRowView::contextMenuEvent(QContextMenuEvent* e)
{
    QMenu* menu = makeContextMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
}

void FriendRowView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The tint's opacity follows the animation phase; at 0 nothing is drawn.
    if (m_hoverPhase > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(style::withOpacity(panelstyle::hoverFill(), m_hoverPhase));
        p.drawRoundedRect(QRectF(rect()), 10, 10);
    }

    // Initials avatar (under the loaded image, which covers it).
    const QRectF avatar(kPadH, kPadV, kAvatar, kAvatar);
    QLinearGradient gradient(avatar.topLeft(), avatar.bottomRight());
    gradient.setColorAt(0, style::blue());
    gradient.setColorAt(1, style::purple());
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(avatar);
    // An empty name leaves a plain gradient circle with no letter.
    if (!m_friend.name.isEmpty()) {
        p.setPen(Qt::white);
        p.setFont(style::systemFont(18, QFont::Bold));
        p.drawText(avatar, Qt::AlignCenter, AvatarView::initialOf(m_friend.name));
    }

    // Name and status line; the chevron at the trailing edge.
    const qreal chevronSize = 13;
    const qreal textLeft = avatar.right() + kSpacing;
    // Example: at the hinted width 264, text runs from 72 to 223, 151 px, in which the name is
    // elided.
    const qreal textRight = width() - kPadH - chevronSize - kSpacing;
    const QFont nameFont = style::systemFont(15, QFont::DemiBold);
    const QFont statusFont = style::systemFont(12, QFont::Medium);
    const QFontMetricsF nm(nameFont), sm(statusFont);
    const qreal blockHeight = nm.height() + 3 + sm.height();
    // The name and status block, with 3 px between the lines, is centred vertically in the row.
    const qreal top = (height() - blockHeight) / 2;
    p.setFont(nameFont);
    p.setPen(style::primaryText());
    p.drawText(QRectF(textLeft, top, textRight - textLeft, nm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               nm.elidedText(panelstyle::capped(m_friend.name), Qt::ElideRight, textRight - textLeft));
    const qreal statusTop = top + nm.height() + 3;
    qreal x = textLeft;
    QColor statusColor = presenceColor();
    // DND turns the status purple and puts a 10 px moon before it, shifting the text right by 14.
    if (m_friend.isDND) {
        statusColor = style::purple();
        Symbols::paint(&p, QRectF(x, statusTop + (sm.height() - 10) / 2, 10, 10), QStringLiteral("moon.fill"),
                       statusColor);
        x += 10 + 4;
    }
    p.setFont(statusFont);
    p.setPen(statusColor);
    p.drawText(QRectF(x, statusTop, textRight - x, sm.height()), Qt::AlignLeft | Qt::AlignVCenter, statusText());

    // The chevron is 13 px, centred vertically at the right padding.
    Symbols::paint(&p, QRectF(width() - kPadH - chevronSize, (height() - chevronSize) / 2, chevronSize, chevronSize),
                   QStringLiteral("chevron.right"), panelstyle::mutedGray());
}

QWidget* FriendRowView::badgeStrip() const
{
    return m_badges;
}
