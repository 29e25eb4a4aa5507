/*
 * Wraps a QSystemTrayIcon whose monochrome image is drawn by a caller-supplied function in a
 * colour that reads on the panel. The constructor asks panelForeground with an empty rectangle,
 * which can only give the host's advertised colour or the fallback. show() asks again 400 ms later
 * through adaptColor, once the host has placed the item, and redraws only on a change. Left clicks
 * and double clicks become clicked with an anchor rectangle.
 */
#include "platform/desktop/TrayItem.h"

#include "platform/desktop/TrayHostWatcher.h"
#include "platform/desktop/X11.h"

#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QMenu>
#include <QSystemTrayIcon>

#include <xcb/xcb.h>
#include <cstdlib>
#include <cstring>

TrayItem::TrayItem(const QString& title, IconForColor iconFor, QObject* parent)
    : QObject(parent)
    , m_icon(new QSystemTrayIcon(this))
    , m_iconFor(std::move(iconFor))
    , m_color(panelForeground(QRect()))
{
    m_icon->setIcon(m_iconFor(m_color));
    m_icon->setToolTip(title);
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A quick second click arrives as a double click; it toggles like any other.
                if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)
                    return;
                // Hosts that do not report geometry give an empty rectangle, so the pointer stands
                // in.
                QRect anchor = geometry();
                if (anchor.isEmpty())
                    anchor = QRect(QCursor::pos(), QSize(1, 1));
                emit clicked(anchor);
            });
}

TrayItem::~TrayItem() = default;

bool TrayItem::isAvailable()
{
    // Not Qt's own test on X11: it remembers a missing bus host for the rest of the process.
    return x11::isX11() ? TrayHostWatcher::hostPresent() : QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayItem::show()
{
    // Flushing sends the dock request now instead of at the event loop's next turn.
    m_icon->show();
    // The dock request leaves now, not at the event loop's next turn.
    if (xcb_connection_t* c = x11::connection())
        xcb_flush(c);
    // The panel is known once the host has embedded the item.
    QTimer::singleShot(400, this, &TrayItem::adaptColor);
}

void TrayItem::adaptColor()
{
    // Geometry may still be empty; then only the X11 colours or the fallback remain.
    const QColor c = panelForeground(geometry());
    if (c != m_color) {
        m_color = c;
        m_icon->setIcon(m_iconFor(c));
    }
}

bool TrayItem::isVisible() const
{
    return m_icon->isVisible();
}

void TrayItem::setContextMenu(QMenu* menu)
{
    m_icon->setContextMenu(menu);
}

QRect TrayItem::geometry() const
{
    return m_icon->geometry();
}

static QColor fromPanelBrightness(const QRect& where, const QColor& fallback)
{
    // An empty rectangle or one that lies on no screen gives the fallback without grabbing.
    QScreen* screen = where.isEmpty() ? nullptr : QGuiApplication::screenAt(where.center());
    if (!screen)
        return fallback;
    // grabWindow(0, ...) takes screen-local coordinates: on a screen at (1920, 0), a rectangle at
    // (3800, 2, 24, 24) is grabbed from (1880, 2).
    const QImage img = screen->grabWindow(0, where.x() - screen->geometry().x(),
                                          where.y() - screen->geometry().y(), where.width(),
                                          where.height())
                           .toImage();
    // At least 4×4 so the four 2×2 corner patches do not overlap.
    if (img.width() < 4 || img.height() < 4)
        return fallback;
    // The corners show the panel: the image is drawn in the middle.
    double sum = 0;
    int n = 0;
    for (int x : {0, 1, img.width() - 2, img.width() - 1})
        for (int y : {0, 1, img.height() - 2, img.height() - 1}) {
            sum += qGray(img.pixel(x, y));
            ++n;
        }
    // Sixteen samples are averaged: a bright panel averaging 200 gets dark grey (48, 48, 48), and
    // one averaging 140 or less gets light grey.
    return sum / n > 140 ? QColor(48, 48, 48) : QColor(230, 230, 230);
}

QColor TrayItem::panelForeground(const QRect& where)
{
    const QColor fallback(230, 230, 230);
    xcb_connection_t* c = x11::connection();
    if (!c)
        return fromPanelBrightness(where, fallback);
    // The tray manager owns _NET_SYSTEM_TRAY_S<screen>; it may set _NET_SYSTEM_TRAY_COLORS
    // (foreground first, 16-bit channels) on its window.
    auto atom = [c](const char* name) -> xcb_atom_t {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    };
    const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
    const xcb_atom_t colors = atom("_NET_SYSTEM_TRAY_COLORS");
    if (selection == XCB_ATOM_NONE || colors == XCB_ATOM_NONE)
        return fromPanelBrightness(where, fallback);
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const xcb_window_t w = owner ? owner->owner : xcb_window_t(XCB_WINDOW_NONE);
    std::free(owner);
    if (w == XCB_WINDOW_NONE)
        return fromPanelBrightness(where, fallback);
    // Asks for up to 12 32-bit values; only the first three, the foreground, are used.
    xcb_get_property_reply_t* prop = xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, colors, XCB_ATOM_CARDINAL, 0, 12), nullptr);
    // The sampled colour is computed first, so it stands whenever the property is missing or too
    // short.
    QColor result = fromPanelBrightness(where, fallback);
    // The length is in bytes: 12 bytes are three 32-bit values.
    if (prop && prop->format == 32 && xcb_get_property_value_length(prop) >= 12) {
        const uint32_t* v = static_cast<const uint32_t*>(xcb_get_property_value(prop));
        // Each value is cut to 16 bits with full alpha; {0xFFFF, 0, 0}, for example, gives pure
        // red.
        result = QColor::fromRgba64(quint16(v[0]), quint16(v[1]), quint16(v[2]));
    }
    std::free(prop);
    return result;
}
