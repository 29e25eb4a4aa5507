#pragma once
// Application-wide in-process notifications.
#include "model/MenuTab.h"

#include <QObject>

class AppNotifications : public QObject {
    Q_OBJECT
public:
    explicit AppNotifications(QObject* parent = nullptr);

    // The process-wide instance, created on first use (main thread).
    static AppNotifications* shared();

signals:
    // A panel shortcut has been stored (also when it equals the previous one).
    void panelShortcutDidChange();
    // Command+1/2/3 while the application is active: show that tab.
    void switchToTab(MenuTab tab);
    // The local-network services have just started (their shared instances exist now).
    void lanServicesStarted();
};
