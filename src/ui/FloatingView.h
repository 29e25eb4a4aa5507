#pragma once
// The floating friends panel's content, a 100 x 100 circle. FloatingMainView pages through
// the friends one bubble at a time (the wheel or the arrow keys turn the page); a click on a
// bubble taps that friend, while a press that moves drags the window instead. FloatingView
// holds it with the panel's context menu ("settings", "Quit") and the empty settings sheet,
// and shows the flashing view in place of the bubbles while flashing is set (nothing sets it).
#include "model/Friend.h"
#include "ui/FlashingView.h"

#include <QDialog>
#include <QHash>
#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>


class FloatingPanelModel;
class QMenu;

class QPainter;

class FloatingMainView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 100;

    explicit FloatingMainView(QWidget* parent = nullptr);

    void setFriends(const QList<Friend>& friends);
    const QList<Friend>& friends() const { return m_friends; }
    int page() const { return m_page; }
    void setPage(int page);
    // The image shown for an avatar address once it has loaded (tests and the gallery give
    // it directly).
    void setAvatarImage(const QString& address, const QImage& image);

    // The letter a bubble shows: the name's first character in upper case (empty for none).
    static QString letterOf(const QString& name);
    // The avatar address a friend's bubble loads, or empty for the letter circle.
    static QString avatarAddressOf(const Friend& f);

signals:
    void friendTapped(const Friend& f);

protected:
    void paintEvent(QPaintEvent*) override;
    void drawBubble(QPainter& p, const Friend& f) const;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void loadAvatars();
    bool onCircle(const QPointF& p) const;

    QList<Friend> m_friends;
    int m_page = 0;
    qreal m_offset = 0; // the page in sight, fractional while the row scrolls
    QVariantAnimation m_pageAnim;
    QHash<QString, QImage> m_avatars;
    QHash<QString, bool> m_requested;
    QPoint m_pressGlobal;
    QPoint m_windowAtPress;
    bool m_pressed = false;
    bool m_dragging = false;
    int m_wheel = 0;
};

class FloatingView : public QWidget {
    Q_OBJECT
public:
    // model: the panel's own; not owned.
    explicit FloatingView(FloatingPanelModel* model, QWidget* parent = nullptr);

    FloatingMainView* mainView() const { return m_main; }
    bool shouldShowSettings() const { return m_shouldShowSettings; }
    void setShouldShowSettings(bool show);
    QDialog* settingsSheet() const { return m_sheet; }
    // Where the sheet of `sheet`'s size goes beside the bubble's window, inside the screen.
    static QPoint sheetPosition(const QRect& bubble, const QSize& sheet, const QRect& screen);

    bool isFlashing() const { return m_isFlashing; }
    void setFlashing(bool flashing);
    FlashingView* flashingView() const { return m_flashing; }

    // The context menu, made anew: "settings", a divider, "Quit".
    QMenu* makeContextMenu(QWidget* parent);

signals:
    // The menu's "Quit": runs the floating-panel toggle, which closes this panel.
    void quitRequested();

protected:
    void showEvent(QShowEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    FloatingPanelModel* m_model;
    FloatingMainView* m_main;
    QPointer<FlashingView> m_flashing;
    QPointer<QDialog> m_sheet;
    bool m_shouldShowSettings = false;
    bool m_isFlashing = false;
    bool m_started = false;
};
