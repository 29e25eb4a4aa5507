#pragma once
// One friend of the friends list: avatar (the image at the friend's address, the initial on
// a blue-to-purple circle until it loads or when it cannot), the presence dot with the
// local-network badge while the friend is among the registry's friend peers and the
// indicator is on, the name, the status line (Do Not Disturb or the presence) and a chevron.
// It tints under the pointer, reports a click, and offers "Remove Friend" in its context menu.
#include "cloud/PresenceManager.h"
#include "model/Friend.h"

#include <QWidget>

class AvatarLoader;
class AvatarView;
class FriendBadgeStrip;
class LANPeerRegistry;
class QVariantAnimation;
class UserPreferences;

class FriendRowView : public QWidget {
    Q_OBJECT
public:
    static inline const QString kRemoveFriend = QStringLiteral("Remove Friend");
    // 44 avatar and 12 above and below.
    static constexpr int kHeight = 68;

    // `preferences` and `peers` must outlive the row; `loader` null: AvatarLoader::shared().
    FriendRowView(const Friend& f, UserPreferences* preferences, LANPeerRegistry* peers,
                  AvatarLoader* loader = nullptr, QWidget* parent = nullptr);

    const Friend& friendValue() const { return m_friend; }
    // A newer value of the same friend (from the listener).
    void setFriend(const Friend& f);
    PresenceManager::UserStatus presenceStatus() const;
    QString statusText() const;
    QColor presenceColor() const;
    bool isOnLAN() const;
    bool showsLANBadge() const;
    bool isHovered() const { return m_hovered; }
    AvatarView* avatar() const { return m_avatar; }
    // The presence dot and the local-network badge, drawn in front of the avatar.
    QWidget* badgeStrip() const;
    // The menu the context menu shows (built afresh).
    QMenu* makeContextMenu(QWidget* parent);

    QSize sizeHint() const override;

    static QColor colorFor(PresenceManager::UserStatus status);

signals:
    void clicked();
    void removeRequested();

protected:
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void paintEvent(QPaintEvent*) override;

private:
    void setHovered(bool hovered);
    void refresh();
    // The name and status a screen reader says.
    void describe();

    Friend m_friend;
    UserPreferences* m_preferences;
    LANPeerRegistry* m_peers;
    AvatarView* m_avatar;
    FriendBadgeStrip* m_badges = nullptr;
    bool m_hovered = false;
    double m_hoverPhase = 0;
    QVariantAnimation* m_hoverAnim;
};
