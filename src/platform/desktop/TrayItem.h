#pragma once
// The application's item in the desktop's tray (system tray / status notifier host).
#include <QIcon>
#include <QObject>
#include <QRect>
#include <functional>

class QMenu;
class QSystemTrayIcon;

class TrayItem : public QObject {
    Q_OBJECT
public:
    // iconFor draws the item's monochrome image in a colour; the item asks again once it knows
    // the panel it sits on (see panelForeground()).
    using IconForColor = std::function<QIcon(const QColor&)>;
    TrayItem(const QString& title, IconForColor iconFor, QObject* parent = nullptr);
    ~TrayItem() override;

    // Whether a tray host is running on this desktop. Make the item only once this is true:
    // Qt decides at construction which kind of host the item speaks to.
    static bool isAvailable();

    void show();
    bool isVisible() const;
    void setContextMenu(QMenu* menu);
    // Where the item is on screen, in global coordinates; empty when the host does not say.
    QRect geometry() const;

    // A colour for a monochrome image that reads well on the tray host's panel: the host's
    // advertised foreground (_NET_SYSTEM_TRAY_COLORS) when it gives one, else dark or light
    // grey after the brightness of the panel around `where`, else light grey.
    static QColor panelForeground(const QRect& where);

signals:
    // A left click (or activation from the keyboard) on the item; anchor is geometry() or,
    // when that is unknown, a 1x1 rectangle at the pointer.
    void clicked(const QRect& anchor);

private:
    void adaptColor();

    QSystemTrayIcon* m_icon;
    IconForColor m_iconFor;
    QColor m_color;
};
