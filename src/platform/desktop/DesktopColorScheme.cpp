/*
 * Follows the desktop's light or dark preference. The XDG portal is asked first with ReadOne, then
 * falls back to Read on older portals, and its SettingChanged signal is followed. When the portal
 * cannot answer, or there is no session bus, GNOME's setting is opened once and followed instead.
 * Every source feeds set(), which emits changed() only when the scheme differs.
 */
#include "platform/desktop/DesktopColorScheme.h"

#include "platform/desktop/GSettingsKey.h"
#include "platform/log/Log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace {
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
const QString kGnomeSchema = QStringLiteral("org.gnome.desktop.interface");
constexpr int kPortalTimeoutMs = 3000;

// Read() wraps the value in one more variant than ReadOne(); either is unwrapped here.
QVariant unwrap(QVariant v)
{
    // Peels nested variants. Read() gives v(v(u 1)) and ReadOne() gives v(u 1); both end as 1,
    // which is dark.
    while (v.canConvert<QDBusVariant>() && v.metaType() == QMetaType::fromType<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    return v;
}
} // namespace

DesktopColorScheme::DesktopColorScheme(QObject* parent) : QObject(parent) {}

DesktopColorScheme::~DesktopColorScheme() = default;

DesktopColorScheme::Scheme DesktopColorScheme::fromPortalValue(uint value)
{
    switch (value) {
    case 1:
        return Scheme::dark;
    case 2:
        return Scheme::light;
    default:
        return Scheme::noPreference;
    }
}

DesktopColorScheme::Scheme DesktopColorScheme::fromGnomeValue(const QString& value)
{
    if (value == QLatin1String("prefer-dark"))
        return Scheme::dark;
    if (value == QLatin1String("prefer-light"))
        return Scheme::light;
    return Scheme::noPreference;
}

void DesktopColorScheme::start()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // With no session bus there is no portal, so GNOME is used at once.
        startGnome();
        return;
    }
    // The slot's argument type is looked up by name: it must be known before the first use.
    qRegisterMetaType<QDBusVariant>();
    // The signal is followed even before the first read answers. A failed subscription is logged,
    // but the read still goes ahead.
    if (!bus.connect(kPortalService, kPortalPath, kSettingsInterface,
                     QStringLiteral("SettingChanged"), this,
                     SLOT(onSettingChanged(QString, QString, QDBusVariant))))
        logLine(QStringLiteral("DesktopColorScheme: Cannot follow the desktop portal's settings"));
    // The answer arrives asynchronously; start() returns at once.
    readPortal(QStringLiteral("ReadOne"));
}

void DesktopColorScheme::readPortal(const QString& method)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, method);
    call << kNamespace << kKey;
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(call, kPortalTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, method] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            set(fromPortalValue(unwrap(reply.arguments().constFirst()).toUInt()));
            return;
        }
        // Portals before version 2 only have Read().
        if (method == QLatin1String("ReadOne")
            && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
            readPortal(QStringLiteral("Read"));
            return;
        }
        // Any other failure lands here: a timeout, no portal, or Read() failing. After a failed
        // Read() method is "Read", so there is no second retry.
        startGnome();
    });
}

void DesktopColorScheme::onSettingChanged(const QString& ns, const QString& key,
                                          const QDBusVariant& value)
{
    // The portal reports every appearance setting; only color-scheme in the appearance namespace
    // is used.
    if (ns == kNamespace && key == kKey)
        set(fromPortalValue(unwrap(value.variant()).toUInt()));
}

void DesktopColorScheme::startGnome()
{
    // Reached from several failure paths but opened only once, even when the key turns out absent.
    if (m_gnomeStarted)
        return;
    m_gnomeStarted = true;
    m_gnome = GSettingsKey::open(kGnomeSchema, kKey, "s");
    if (!m_gnome) {
        logLine(QStringLiteral("DesktopColorScheme: No desktop colour scheme available"));
        return;
    }
    connect(m_gnome.get(), &GSettingsKey::changed, this,
            [this] { set(fromGnomeValue(m_gnome->string())); });
    set(fromGnomeValue(m_gnome->string()));
}

void DesktopColorScheme::set(Scheme scheme)
{
    // The start state is noPreference, so an answer of no preference emits nothing.
    if (scheme == m_scheme)
        return;
    m_scheme = scheme;
    emit changed(scheme);
}
