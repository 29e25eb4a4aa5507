#pragma once
// The "Local Network" card: the switch, the delivery priority with its caption, the LAN badge
// switch, and the live state of the services (discoverable, searching, friends on the network,
// port) with "Refresh". It follows the three objects as they change; the services and the
// registry may come later (setServices), as they do when the local network is turned on.
#include "ui/PanelKit.h"

#include <QPointer>

class LANPeerRegistry;
class LANServiceManager;
class QComboBox;
class QPushButton;
class SwitchRow;
class UserPreferences;

class LANSettingsView : public panel::RoundedBox {
    Q_OBJECT
public:
    // "No friends on network", "1 friend on network", "2 friends on network".
    static QString friendCountText(qsizetype count);
    static QString caption(int priority);

    static inline const QString kServiceDownReason = QStringLiteral("The local discovery service is not running");

    // The three must outlive the card; service and registry may be null (nothing started).
    LANSettingsView(UserPreferences* preferences, LANServiceManager* service, LANPeerRegistry* registry,
                    QWidget* parent = nullptr);

    // Follows these from now on (the shared ones, once the services have started).
    void setServices(LANServiceManager* service, LANPeerRegistry* registry);
    LANServiceManager* service() const;
    LANPeerRegistry* registry() const;

    panel::SwitchRow* enableSwitch() const { return m_enable; }
    // Shown only while local-network messaging is on.
    QWidget* details() const { return m_details; }
    QComboBox* priorityPicker() const { return m_priority; }
    panel::TextLabel* priorityCaption() const { return m_caption; }
    panel::SwitchRow* indicatorSwitch() const { return m_indicator; }
    panel::TextLabel* advertisingText() const { return m_advertisingText; }
    // The second line of the discoverable row: why not, when the card knows.
    panel::TextLabel* advertisingReason() const { return m_advertisingReason; }
    panel::TextLabel* browsingText() const { return m_browsingText; }
    panel::TextLabel* friendsText() const { return m_friendsText; }
    panel::SymbolView* friendsSymbol() const { return m_friendsSymbol; }
    QWidget* portRow() const { return m_portRow; }
    panel::TextLabel* portText() const { return m_portText; }
    QPushButton* refreshButton() const { return m_refresh; }

private:
    void refreshSettings();
    void refreshStatus();

    QPointer<UserPreferences> m_preferences;
    QList<QMetaObject::Connection> m_serviceConnections;
    QPointer<LANServiceManager> m_service;
    QPointer<LANPeerRegistry> m_registry;
    panel::SwitchRow* m_enable;
    QWidget* m_details;
    QComboBox* m_priority;
    panel::TextLabel* m_caption;
    panel::SwitchRow* m_indicator;
    panel::RoundedBox* m_advertisingDot;
    panel::TextLabel* m_advertisingText;
    panel::TextLabel* m_advertisingReason;
    panel::RoundedBox* m_browsingDot;
    panel::TextLabel* m_browsingText;
    panel::SymbolView* m_friendsSymbol;
    panel::TextLabel* m_friendsText;
    QWidget* m_portRow;
    panel::TextLabel* m_portText;
    QPushButton* m_refresh;
};
