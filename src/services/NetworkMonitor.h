#pragma once
// Follows the machine's network path and publishes whether a connection exists, whether
// it runs over a local network (Wi-Fi or wired Ethernet) and over which kind of
// interface. Path updates arrive from the reachability source on the main thread; there
// is no queue of its own.
#include "platform/net/NetworkPath.h"

#include <QObject>
#include <QPointer>
#include <optional>

class ReachabilitySource;
class UserPreferences;

class NetworkMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool isOnLocalNetwork READ isOnLocalNetwork NOTIFY isOnLocalNetworkChanged)
    Q_PROPERTY(NetworkInterface currentInterface READ currentInterface NOTIFY currentInterfaceChanged)

public:
    enum class NetworkInterface { wifi, ethernet, cellular, unknown };
    Q_ENUM(NetworkInterface)

    // Takes ownership of source and starts it; preferences decide whether status lines are
    // logged (UserPreferences::shared() when null).
    explicit NetworkMonitor(ReachabilitySource* source, UserPreferences* preferences = nullptr,
                            QObject* parent = nullptr);
    ~NetworkMonitor() override;

    // The process-wide instance over rtnetlink, created and started on first use.
    static NetworkMonitor* shared();

    bool isConnected() const;       // initially true
    bool isOnLocalNetwork() const;  // initially false
    NetworkInterface currentInterface() const; // initially unknown

    // Applies one path update: writes the three properties, then logs the status.
    void updateConnectionStatus(const NetworkPath& path);
    // With the local-network switch on, logs local-network availability.
    void logNetworkStatus();

    // Stops following the path (done at destruction).
    void stop();

    static QString rawValue(NetworkInterface kind);
    static std::optional<NetworkInterface> networkInterfaceFromRawValue(const QString& raw);

signals:
    void isConnectedChanged(bool connected);
    void isOnLocalNetworkChanged(bool onLocalNetwork);
    void currentInterfaceChanged(NetworkMonitor::NetworkInterface kind);

private:
    ReachabilitySource* m_source;
    QPointer<UserPreferences> m_preferences;
    bool m_isConnected = true;
    bool m_isOnLocalNetwork = false;
    NetworkInterface m_currentInterface = NetworkInterface::unknown;
};
