/*
 * Feeds presence from three desktop sources: the X server's DPMS power level, screensaver activity
 * heard on the session bus and through X screensaver events, and the logind session's lock on the
 * system bus. Each observing source guards startObserving() and stopObserving() with m_observing,
 * so repeated calls do nothing and the destructors can always call stopObserving(). Answers arrive
 * through the event loop. X screensaver events are re-emitted queued, and logind's asynchronous
 * replies carry a generation number so that answers from before a stop or restart are dropped.
 */
#include "platform/desktop/ScreenSources.h"

#include "platform/desktop/X11.h"
#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <xcb/dpms.h>
#include <xcb/screensaver.h>

#include <cstdlib>

namespace {

// Service name, object path and interface that together pick one ActiveChanged sender.
struct ScreensaverService {
    const char* service;
    const char* path;
    const char* interface;
};

// Who announces a screensaver (or, on GNOME, the lock screen) on the session bus.
constexpr ScreensaverService kScreensavers[] = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
};

// Only the owner of each name is heard: the bus filters by sender.
void followActiveChanged(QDBusConnection& bus, QObject* receiver, const char* slot, bool follow)
{
    // Without a connected bus nothing is connected or disconnected.
    if (!bus.isConnected())
        return;
    // Every entry uses the same receiver and slot, so a service present on both of its paths
    // delivers ActiveChanged twice; both receivers drop the repeat.
    for (const ScreensaverService& s : kScreensavers) {
        if (follow)
            bus.connect(QLatin1String(s.service), QLatin1String(s.path), QLatin1String(s.interface),
                        QStringLiteral("ActiveChanged"), receiver, slot);
        else
            bus.disconnect(QLatin1String(s.service), QLatin1String(s.path), QLatin1String(s.interface),
                           QStringLiteral("ActiveChanged"), receiver, slot);
    }
}

} // namespace

// --- displays ---------------------------------------------------------------------------

std::optional<QList<bool>> DpmsDisplaySource::displaysAsleep()
{
    xcb_connection_t* c = x11::connection();
    std::optional<QList<bool>> out;
    if (c && x11::extensionFirstEvent(&xcb_dpms_id) >= 0) {
        xcb_dpms_info_reply_t* info = xcb_dpms_info_reply(c, xcb_dpms_info(c), nullptr);
        if (info) {
            // With DPMS off the monitor never sleeps on the server's account.
            out = QList<bool>{bool(info->state) && info->power_level != XCB_DPMS_DPMS_MODE_ON};
            std::free(info);
        }
    }
    // Reached without X, without DPMS or after a failed request; logged the first time only, per
    // object.
    if (!out && !m_reportedMissing) {
        m_reportedMissing = true;
        logLine(QStringLiteral("PassiveActivityMonitor: No DPMS on this display, displays count as awake"));
    }
    // An empty optional reports the state as unknown; a value holds one flag for the server's
    // single display.
    return out;
}

// --- screensaver ------------------------------------------------------------------------

DesktopScreensaverSource::DesktopScreensaverSource(QDBusConnection sessionBus, QObject* parent)
    : ScreensaverSource(parent), m_bus(std::move(sessionBus))
{
}

DesktopScreensaverSource::~DesktopScreensaverSource()
{
    // Removes the X event handler, which captures this, and the bus connections before the object
    // goes.
    stopObserving();
}

void DesktopScreensaverSource::startObserving()
{
    if (m_observing)
        return;
    m_observing = true;
    followActiveChanged(m_bus, this, SLOT(onActiveChanged(bool)), true);

    xcb_connection_t* c = x11::connection();
    const uint32_t root = x11::rootWindow();
    // The notify event's code is this extension's first event number plus XCB_SCREENSAVER_NOTIFY,
    // stored for the handler to compare.
    const int first = x11::extensionFirstEvent(&xcb_screensaver_id);
    if (c && root && first >= 0) {
        m_notifyEvent = first + XCB_SCREENSAVER_NOTIFY;
        m_eventHandler = x11::addEventHandler([this](const xcb_generic_event_t* ev) {
            // Masking off the top bit, which marks events sent with SendEvent, lets sent and
            // server-generated notifies match alike.
            if ((ev->response_type & 0x7f) != m_notifyEvent)
                return;
            const auto* notify = reinterpret_cast<const xcb_screensaver_notify_event_t*>(ev);
            // Emitted queued, from the event loop rather than inside X event dispatch; states
            // other than on and off emit nothing.
            if (notify->state == XCB_SCREENSAVER_STATE_ON)
                QMetaObject::invokeMethod(this, &ScreensaverSource::screensaverStarted, Qt::QueuedConnection);
            else if (notify->state == XCB_SCREENSAVER_STATE_OFF)
                QMetaObject::invokeMethod(this, &ScreensaverSource::screensaverStopped, Qt::QueuedConnection);
        });
        // Asks the server for screensaver notifications on the root, flushed at once so the
        // selection takes effect now.
        xcb_screensaver_select_input(c, root, XCB_SCREENSAVER_EVENT_NOTIFY_MASK);
        xcb_flush(c);
    }
    // Warns only when neither path can report: no session bus and no X handler.
    if (!m_bus.isConnected() && !m_eventHandler && !m_reportedMissing) {
        m_reportedMissing = true;
        logLine(QStringLiteral("PassiveActivityMonitor: No session bus and no X screensaver, "
                               "the screensaver counts as stopped"));
    }
}

void DesktopScreensaverSource::stopObserving()
{
    if (!m_observing)
        return;
    m_observing = false;
    // Forgetting the last bus state makes the first ActiveChanged after a restart always count.
    m_busActive.reset();
    followActiveChanged(m_bus, this, SLOT(onActiveChanged(bool)), false);
    if (m_eventHandler) {
        x11::removeEventHandler(m_eventHandler);
        m_eventHandler = 0;
        if (xcb_connection_t* c = x11::connection()) {
            xcb_screensaver_select_input(c, x11::rootWindow(), 0);
            xcb_flush(c);
        }
    }
}

void DesktopScreensaverSource::onActiveChanged(bool active)
{
    // Drops the second copy from a service on two paths, and signals still arriving after a stop.
    if (!m_observing || m_busActive == active)
        return;
    m_busActive = active;
    if (active)
        emit screensaverStarted();
    else
        emit screensaverStopped();
}

// --- screen lock ------------------------------------------------------------------------

LogindScreenLockSource::LogindScreenLockSource(QDBusConnection systemBus, QDBusConnection sessionBus, QObject* parent)
    : ScreenLockSource(parent), m_system(std::move(systemBus)), m_session(std::move(sessionBus))
{
}

LogindScreenLockSource::~LogindScreenLockSource()
{
    stopObserving();
}

void LogindScreenLockSource::reportOnce(const QString& line)
{
    // One flag for every message: after any line is logged, later missing-part lines stay silent.
    if (m_reported)
        return;
    m_reported = true;
    logLine(line);
}

void LogindScreenLockSource::startObserving()
{
    if (m_observing)
        return;
    m_observing = true;
    followActiveChanged(m_session, this, SLOT(onActiveChanged(bool)), true);
    // Screensaver signals are already followed, so without a system bus the lock still tracks
    // them.
    if (!m_system.isConnected()) {
        reportOnce(QStringLiteral("PassiveActivityMonitor: No system bus, the lock follows the screensaver signals only"));
        return;
    }
    // Each start bumps the generation; replies tagged with an older one are ignored.
    findSession(false, ++m_generation);
}

// Asks for the session with "auto" first and, on an error or empty path, once more by this
// process's PID; only the PID failure is logged.
void LogindScreenLockSource::findSession(bool byPid, quint64 generation)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QLatin1String(kService), QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        byPid ? QStringLiteral("GetSessionByPID") : QStringLiteral("GetSession"));
    if (byPid)
        call << uint(QCoreApplication::applicationPid());
    else
        call << QStringLiteral("auto");  // the caller's own session
    // Five-second timeout; the watcher is a child of this object and deletes itself once answered.
    auto* watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, byPid, generation](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // A stop or a newer start since the call made this answer stale.
        if (generation != m_generation || !m_observing)
            return;
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (!reply.isError() && !reply.value().path().isEmpty()) {
            useSession(reply.value().path());
            return;
        }
        if (!byPid) {
            // The retry keeps the same generation, so a stop in between still cancels it.
            findSession(true, generation);
            return;
        }
        reportOnce(QStringLiteral("PassiveActivityMonitor: No logind session, the lock follows the screensaver signals only"));
    });
}

void LogindScreenLockSource::useSession(const QString& path)
{
    m_sessionPath = path;
    const QString service = QLatin1String(kService);
    const QString iface = QLatin1String(kSessionInterface);
    // The session's signals are connected before LockedHint is read, so a change during the read
    // is still heard.
    m_system.connect(service, path, iface, QStringLiteral("Lock"), this, SLOT(onLock()));
    m_system.connect(service, path, iface, QStringLiteral("Unlock"), this, SLOT(onUnlock()));
    m_system.connect(service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                     this, SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    refresh();
}

void LogindScreenLockSource::stopObserving()
{
    if (!m_observing)
        return;
    m_observing = false;
    // Bumping the generation rejects refresh and findSession replies still in flight.
    ++m_generation;
    m_screensaverActive.reset();
    m_hint.reset();
    followActiveChanged(m_session, this, SLOT(onActiveChanged(bool)), false);
    if (!m_sessionPath.isEmpty()) {
        const QString service = QLatin1String(kService);
        const QString iface = QLatin1String(kSessionInterface);
        m_system.disconnect(service, m_sessionPath, iface, QStringLiteral("Lock"), this, SLOT(onLock()));
        m_system.disconnect(service, m_sessionPath, iface, QStringLiteral("Unlock"), this, SLOT(onUnlock()));
        m_system.disconnect(service, m_sessionPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                            QStringLiteral("PropertiesChanged"), this,
                            SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    }
    m_sessionPath.clear();
}

void LogindScreenLockSource::refresh()
{
    if (!m_observing || m_sessionPath.isEmpty())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService), m_sessionPath,
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << QLatin1String(kSessionInterface) << QStringLiteral("LockedHint");
    const quint64 generation = m_generation;
    auto* watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (generation != m_generation)
            return;
        const QDBusPendingReply<QDBusVariant> reply = *w;
        // An error reply gives an invalid QVariant, which fails the Bool check below.
        const QVariant value = reply.isError() ? QVariant() : reply.value().variant();
        // An unreadable hint leaves the state as the signals set it.
        if (value.typeId() == QMetaType::Bool)
            takeHint(value.toBool());
    });
}

// Example: a read of false, then Lock sets m_locked true; a later read of false equals m_hint and
// keeps the lock, while a read of true sets both.
void LogindScreenLockSource::takeHint(bool hint)
{
    if (m_hint == hint)
        return; // the same hint says nothing new: a Lock or Unlock since stays in force
    m_hint = hint;
    m_locked = hint;
}

void LogindScreenLockSource::onLock()
{
    if (!m_observing)
        return;
    m_locked = true;
    emit screenLocked();
}

void LogindScreenLockSource::onUnlock()
{
    if (!m_observing)
        return;
    m_locked = false;
    emit screenUnlocked();
}

void LogindScreenLockSource::onActiveChanged(bool active)
{
    if (!m_observing || m_screensaverActive == active)
        return;
    m_screensaverActive = active;
    // When the screensaver stops, the session's own lock (its hint) still holds.
    m_locked = active || m_hint.value_or(false);
    // Start and stop are reported as lock and unlock even when m_locked stays true after a stop
    // because the hint holds.
    if (active)
        emit screenLocked();
    else
        emit screenUnlocked();
}

void LogindScreenLockSource::onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                 const QStringList& invalidated)
{
    if (!m_observing || interface != QLatin1String(kSessionInterface))
        return;
    const QVariant hint = changed.value(QStringLiteral("LockedHint"));
    if (hint.typeId() == QMetaType::Bool) {
        const bool locked = hint.toBool();
        // An unknown lock counts as unlocked, so a first hint of false emits nothing and a first
        // true emits screenLocked.
        const bool was = m_locked.value_or(false);
        m_hint = locked;
        m_locked = locked;
        if (locked != was) {
            if (locked)
                emit screenLocked();
            else
                emit screenUnlocked();
        }
    } else if (invalidated.contains(QStringLiteral("LockedHint"))) {
        // Invalidated without a new value: the hint is read again, and takeHint applies it without
        // emitting.
        refresh();
    }
}
