#include "model/AppNotifications.h"

AppNotifications::AppNotifications(QObject* parent)
    : QObject(parent)
{
}

AppNotifications* AppNotifications::shared()
{
    // Created on the first call with no parent and never freed here.
    static AppNotifications* instance = new AppNotifications;
    return instance;
}
