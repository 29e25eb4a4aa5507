/*
 * Tracks network reachability from a ReachabilitySource. Each path update is reduced to three
 * values: connected, on a local network, and the interface kind. Each value that changed emits its
 * signal, and the local-network state is logged when LAN use is enabled. rawValue() and
 * networkInterfaceFromRawValue() convert interface kinds to names and back.
 */
#include "services/NetworkMonitor.h"

#include "model/UserPreferences.h"
#include "platform/log/Log.h"
#include "platform/net/NetlinkReachabilitySource.h"

NetworkMonitor::NetworkMonitor(ReachabilitySource* source, UserPreferences* preferences, QObject* parent)
    : QObject(parent)
    , m_source(source)
    , m_preferences(preferences ? preferences : UserPreferences::shared())
{
    // The monitor takes ownership of the source and deletes it with itself. A null source is
    // dereferenced here.
    m_source->setParent(this);
    connect(m_source, &ReachabilitySource::pathChanged, this,
            [this](const NetworkPath& path) { updateConnectionStatus(path); });
    // Started after the connection so the first path update is not missed.
    m_source->start();
}

NetworkMonitor::~NetworkMonitor() { stop(); }

NetworkMonitor* NetworkMonitor::shared()
{
    // The shared instance uses a netlink source and the shared preferences, and is never deleted.
    static NetworkMonitor* instance = new NetworkMonitor(new NetlinkReachabilitySource);
    return instance;
}

bool NetworkMonitor::isConnected() const { return m_isConnected; }
bool NetworkMonitor::isOnLocalNetwork() const { return m_isOnLocalNetwork; }
NetworkMonitor::NetworkInterface NetworkMonitor::currentInterface() const { return m_currentInterface; }

void NetworkMonitor::stop()
{
    if (m_source)
        m_source->stop();
}

void NetworkMonitor::updateConnectionStatus(const NetworkPath& path)
{
    // Wi-Fi outranks wired, which outranks cellular. A path with both Wi-Fi and cellular reports
    // wifi and counts as local.
    const bool wifi = path.usesInterfaceKind(InterfaceKind::wifi);
    const bool wired = path.usesInterfaceKind(InterfaceKind::wiredEthernet);
    const bool cellular = path.usesInterfaceKind(InterfaceKind::cellular);

    const bool connected = path.satisfied;
    // Taken from the interface kinds alone, independent of path.satisfied.
    const bool onLocal = wifi || wired;
    const NetworkInterface kind = wifi ? NetworkInterface::wifi
        : wired                        ? NetworkInterface::ethernet
        : cellular                     ? NetworkInterface::cellular
                                       : NetworkInterface::unknown;

    // All three are written before observers hear of any, so they never see a mix.
    const bool connectedChanged = m_isConnected != connected;
    const bool localChanged = m_isOnLocalNetwork != onLocal;
    const bool kindChanged = m_currentInterface != kind;
    m_isConnected = connected;
    m_isOnLocalNetwork = onLocal;
    m_currentInterface = kind;
    // Emitted in a fixed order: connection, then local network, then interface.
    if (connectedChanged)
        emit isConnectedChanged(connected);
    if (localChanged)
        emit isOnLocalNetworkChanged(onLocal);
    if (kindChanged)
        emit currentInterfaceChanged(kind);

    // Runs on every update, even when nothing changed.
    logNetworkStatus();
}

void NetworkMonitor::logNetworkStatus()
{
    // No log with no preferences or with LAN disabled.
    if (!m_preferences || !m_preferences->lanEnabled())
        return;
    if (!m_isOnLocalNetwork)
        logLine(QStringLiteral("NetworkMonitor: Lost local network connectivity"));
    else
        logLine(QStringLiteral("NetworkMonitor: Local network available via ") + rawValue(m_currentInterface));
}

QString NetworkMonitor::rawValue(NetworkInterface kind)
{
    switch (kind) {
    case NetworkInterface::wifi:
        return QStringLiteral("WiFi");
    case NetworkInterface::ethernet:
        return QStringLiteral("Ethernet");
    case NetworkInterface::cellular:
        return QStringLiteral("Cellular");
    case NetworkInterface::unknown:
        return QStringLiteral("Unknown");
    }
    // Reached only for a value outside the four enumerators.
    return {};
}

std::optional<NetworkMonitor::NetworkInterface> NetworkMonitor::networkInterfaceFromRawValue(const QString& raw)
{
    // An exact, case-sensitive match against the names from rawValue(), so "wifi" gives nullopt
    // while "WiFi" gives wifi.
    for (NetworkInterface k : {NetworkInterface::wifi, NetworkInterface::ethernet, NetworkInterface::cellular,
                               NetworkInterface::unknown}) {
        if (raw == rawValue(k))
            return k;
    }
    return std::nullopt;
}
