/*
 * Two do-not-disturb sources share one pattern: refresh() triggers a read, and setActive() emits
 * changed() only on a real change. The GNOME source opens its GSettings key once, from a queued
 * call, and then follows it. The Notifications source watches who owns the service name and asks
 * for "Inhibited" with an asynchronous D-Bus call. It asks only while the name is owned, and
 * treats any failed read as not inhibited.
 */
#include "platform/desktop/DesktopDoNotDisturb.h"

#include "platform/desktop/GSettingsKey.h"
#include "platform/log/Log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMetaObject>

namespace {
constexpr int kDBusTimeoutMs = 3000;
const QString kNotificationsService = QStringLiteral("org.freedesktop.Notifications");
} // namespace

GnomeBannersDoNotDisturb::GnomeBannersDoNotDisturb(QObject* parent) : DoNotDisturbSource(parent) {}

GnomeBannersDoNotDisturb::~GnomeBannersDoNotDisturb() = default;

void GnomeBannersDoNotDisturb::setActive(bool on)
{
    // Both sources start at false, so an answer of false emits nothing.
    if (m_active == on)
        return;
    m_active = on;
    emit changed(on);
}

void GnomeBannersDoNotDisturb::refresh()
{
    // Once the key is opened or found absent, and while an open is queued, further calls do
    // nothing; an absent schema is never retried.
    if (m_schema != Schema::unknown || m_opening)
        return;
    // The answer comes after the call returns, as from every source.
    m_opening = true;
    QMetaObject::invokeMethod(this, &GnomeBannersDoNotDisturb::open, Qt::QueuedConnection);
}

void GnomeBannersDoNotDisturb::open()
{
    m_opening = false;
    m_key = GSettingsKey::open(QString::fromLatin1(kSchema), QString::fromLatin1(kKey), "b");
    if (!m_key) {
        m_schema = Schema::absent;
        return;
    }
    m_schema = Schema::present;
    // Banners off is the desktop's do-not-disturb.
    connect(m_key.get(), &GSettingsKey::changed, this, [this] { setActive(!m_key->boolean()); });
    // The state is read at once after connecting, so a change between opening and connecting is
    // not lost.
    setActive(!m_key->boolean());
}

NotificationsInhibitedDoNotDisturb::NotificationsInhibitedDoNotDisturb(QDBusConnection bus, QObject* parent)
    : DoNotDisturbSource(parent), m_bus(std::move(bus))
{
}

void NotificationsInhibitedDoNotDisturb::setActive(bool on)
{
    if (m_active == on)
        return;
    m_active = on;
    emit changed(on);
}

void NotificationsInhibitedDoNotDisturb::refresh()
{
    // The report is logged once; every later refresh quietly keeps the switch off.
    if (!m_bus.isConnected()) {
        if (!m_reportedNoBus) {
            m_reportedNoBus = true;
            logLine(QStringLiteral("NotificationsInhibitedDoNotDisturb: No session bus, notification inhibition not read"));
        }
        setActive(false);
        return;
    }
    watchOwner();
    // m_serviceRunning starts true, so the first refresh asks. After a failed read or an
    // unregistration it waits for serviceRegistered.
    if (m_serviceRunning)
        read();
}

void NotificationsInhibitedDoNotDisturb::watchOwner()
{
    // Only one watcher is made, however often refresh() runs.
    if (m_owner)
        return;
    // Set up before the first read goes out, so a service that comes after that read is seen.
    m_owner = new QDBusServiceWatcher(kNotificationsService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_owner, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        m_serviceRunning = true;
        read();
    });
    connect(m_owner, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        m_serviceRunning = false;
        setActive(false);
    });
}

void NotificationsInhibitedDoNotDisturb::read()
{
    // A read in flight covers this request too: its answer will be the current one.
    if (m_pending)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        kNotificationsService, QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << kNotificationsService << QStringLiteral("Inhibited");
    // A notification daemon that is not running is not started for this.
    call.setAutoStartService(false);
    m_pending = true;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kDBusTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        m_pending = false;
        QDBusPendingReply<QDBusVariant> reply = *w;
        w->deleteLater();
        bool inhibited = false;
        if (!reply.isError()) {
            const QVariant v = reply.value().variant();
            // Only a boolean true counts; any other type or value means not inhibited.
            inhibited = v.typeId() == QMetaType::Bool && v.toBool();
        } else if (reply.error().type() == QDBusError::ServiceUnknown
                   || reply.error().name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
            // Nobody to ask until a service takes the name (the watcher says so).
            m_serviceRunning = false;
        }
        // Every error also turns the switch off, whether or not the service is gone.
        setActive(inhibited);
    });
}
