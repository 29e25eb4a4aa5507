/*
 * Routes each URL to be opened through one shared object. open() logs the URL without its query,
 * fragment or user info, calls the handler if one is set, then emits opened either way.
 */
#include "app/UrlHandler.h"

#include "platform/log/Log.h"

#include <QCoreApplication>

UrlHandler* UrlHandler::shared()
{
    static UrlHandler* instance = new UrlHandler(QCoreApplication::instance());
    return instance;
}

QString UrlHandler::loggable(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString();
}

void UrlHandler::open(const QUrl& url)
{
    logLine(QStringLiteral("BrelvoApp: Opening URL ") + loggable(url));
    if (m_handler)
        m_handler(url);
    emit opened(url);
}
