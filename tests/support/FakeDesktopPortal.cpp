#include "support/FakeDesktopPortal.h"

#include <QDBusConnection>
#include <QDBusError>

namespace {
const char* kService = "org.freedesktop.portal.Desktop";
const char* kPath = "/org/freedesktop/portal/desktop";
const char* kConnection = "fake-desktop-portal";

// A connection of its own, so that a client in this process sees another peer.
QDBusConnection portalBus()
{
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnection);
}
} // namespace

FakeDesktopPortal::FakeDesktopPortal(uint colorScheme, bool hasReadOne)
    : m_colorScheme(colorScheme), m_hasReadOne(hasReadOne)
{
}

FakeDesktopPortal::~FakeDesktopPortal()
{
    if (m_published) {
        portalBus().unregisterService(kService);
        portalBus().unregisterObject(kPath);
    }
}

bool FakeDesktopPortal::publish()
{
    QDBusConnection bus = portalBus();
    m_published = bus.registerObject(kPath, this,
                                     QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                                         | QDBusConnection::ExportAllProperties)
        && bus.registerService(kService);
    return m_published;
}

void FakeDesktopPortal::setColorScheme(uint value)
{
    m_colorScheme = value;
    emit SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(value));
}

bool FakeDesktopPortal::known(const QString& ns, const QString& key)
{
    ++m_reads;
    if (ns == "org.freedesktop.appearance" && key == "color-scheme")
        return true;
    sendErrorReply("org.freedesktop.portal.Error.NotFound", "Requested setting not found");
    return false;
}

QDBusVariant FakeDesktopPortal::Read(const QString& ns, const QString& key)
{
    if (!known(ns, key))
        return {};
    return QDBusVariant(QVariant::fromValue(QDBusVariant(m_colorScheme)));
}

QDBusVariant FakeDesktopPortal::ReadOne(const QString& ns, const QString& key)
{
    if (!m_hasReadOne) {
        sendErrorReply(QDBusError::UnknownMethod, "No such method 'ReadOne'");
        return {};
    }
    if (!known(ns, key))
        return {};
    return QDBusVariant(m_colorScheme);
}
