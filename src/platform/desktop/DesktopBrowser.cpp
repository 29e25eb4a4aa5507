/*
 * Hands the URL to Qt's desktop services and returns whether it opened.
 */
#include "platform/desktop/DesktopBrowser.h"

#include <QDesktopServices>

bool DesktopBrowserOpener::open(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}
