#pragma once
// The main screen's header: the user's name, the Do Not Disturb switch (it republishes
// presence at once) and the settings button; below them the tab bar with the requests and
// pings counters, and the add-friend button, which pulses five times while the user has no
// friends. It keeps nothing but hover and animation state; the panel root owns the tab.
#include "model/MenuTab.h"

#include <QAbstractButton>
#include <QWidget>

class PresenceManager;
class QLabel;
class SymbolButton;
class UserPreferences;
class QVariantAnimation;

// The tab bar: one button per tab, in tab order, the selected one on a tinted plate; red and
// orange counters on the requests and pings tabs while their counts are above 0.
class MenuTabBar : public QWidget {
    Q_OBJECT
public:
    explicit MenuTabBar(QWidget* parent = nullptr);

    // Shown: the selection eases over to `tab` (0.15 s), the old tab's plate fading out as
    // the new one's fades in.
    void setSelectedTab(MenuTab tab);
    MenuTab selectedTab() const { return m_selected; }
    QVariantAnimation* selectionAnimation() const { return m_selectAnim; }
    // How selected a tab is drawn now: 0 plain .. 1 selected.
    qreal selectionLevel(MenuTab tab) const;
    void setCounts(int requests, int pings);
    // The counter text of a tab ("" when it shows none).
    QString counterText(MenuTab tab) const;
    // Where a tab's button and its counter are drawn (an empty counter rect: none).
    QRect tabRect(MenuTab tab) const;
    QRect counterRect(MenuTab tab) const;
    // The keyboard's and a screen reader's stop for a tab, over its label (clicks go to the
    // bar); Return, Enter and Space select the tab.
    QAbstractButton* tabButton(MenuTab tab) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void tabClicked(MenuTab tab);

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    QFont labelFont(bool selected) const;
    // Top of the plate: room above it for the counters.
    static constexpr int kInsetTop = 5;

    MenuTab m_selected = MenuTab::friends;
    MenuTab m_previous = MenuTab::friends;
    qreal m_phase = 1; // 0 .. 1 from the previous selection to the current one
    QVariantAnimation* m_selectAnim;
    int m_requests = 0;
    int m_pings = 0;
    QList<QAbstractButton*> m_stops;
};

// The round blue add-friend button with its pulse ring. Only the 32-point face takes clicks.
class AddFriendButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit AddFriendButton(QWidget* parent = nullptr);

    // The face's diameter and the extent of the widget (room for the ring at 1.4 × 36).
    static constexpr int kFace = 32;
    static constexpr int kExtent = 52;

    bool isHovered() const { return m_hovered; }
    // Pulse state.
    void setGlowRing(bool present);
    bool hasGlowRing() const { return m_ring; }
    void setPulse(double scale, bool glow, int ms, bool easeOut);
    double targetScale() const { return m_targetScale; }
    bool glow() const { return m_glow; }
    // The scale the face is drawn at now.
    double drawnScale() const;

protected:
    bool hitButton(const QPoint& pos) const override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;

private:
    bool m_hovered = false;
    bool m_ring = false;
    bool m_glow = false;
    double m_targetScale = 1.0;
    double m_scale = 1.0;      // animated pulse scale
    double m_glowPhase = 0.0;  // 0: ring at rest, 1: expanded and faded
    double m_hoverPhase = 0.0; // 0..1 towards the hovered look
    QVariantAnimation* m_pulseAnim;
    QVariantAnimation* m_hoverAnim;
};

class MenuHeaderView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPulses = 5;
    static constexpr int kPulseInMs = 300;
    static constexpr int kPulseGapMs = 350;

    // `presence` null: PresenceManager::shared() when the switch is pressed.
    MenuHeaderView(UserPreferences* preferences, PresenceManager* presence, QWidget* parent = nullptr);

    void setUserName(const QString& name);
    void setSelectedTab(MenuTab tab);
    void setCounts(int requestCount, int pingsCount, int friendsCount);

    // Flips "dnd_enabled" and republishes presence with the current status.
    void toggleDoNotDisturb();
    void startPulseIfNeeded();

    static QColor dndBackground();
    QColor backgroundColor() const;

    QLabel* nameLabel() const { return m_name; }
    SymbolButton* dndButton() const { return m_dnd; }
    SymbolButton* settingsButton() const { return m_settings; }
    MenuTabBar* tabBar() const { return m_tabs; }
    AddFriendButton* addButton() const { return m_add; }
    bool isPulsing() const { return m_isAnimating; }

signals:
    void tabSelected(MenuTab tab);
    void addPressed();
    void settingsPressed();
    // One pulse of the add-friend button began (its count, 0 to 4).
    void pulsed(int count);
    void pulseEnded();

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void changeEvent(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;

private:
    void applyDnd();
    void pulseAddButton(quint64 sequence);
    void placeAddButton();

    UserPreferences* m_preferences;
    PresenceManager* m_presence;
    QLabel* m_name = nullptr;
    SymbolButton* m_dnd;
    SymbolButton* m_settings;
    MenuTabBar* m_tabs;
    QWidget* m_addSlot;
    AddFriendButton* m_add;
    int m_friendsCount = -1;
    int m_pulseCount = 0;
    bool m_isAnimating = false;
    quint64 m_sequence = 0; // a restart leaves the steps of the sequence before it idle
};
