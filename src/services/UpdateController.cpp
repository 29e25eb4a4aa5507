/*
 * Checks the configured feed once, at construction, and keeps it only as an http or https URL with
 * a host; otherwise it is stored in m_rejected. startUpdater() sets the started flag and logs the
 * outcome. checkForUpdates() opens the feed through the injectable Opener and reports every path
 * through checkFinished.
 */
#include "services/UpdateController.h"

#include "model/SettingsPath.h"
#include "platform/log/Log.h"

#include <QDesktopServices>
#include <QSettings>

namespace {

const QString kLog = QStringLiteral("UpdateController: ");

QString loggable(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

} // namespace

UpdateController::UpdateController(QString feed, Opener opener, QObject* parent)
    : QObject(parent), m_opener(std::move(opener))
{
    feed = feed.trimmed();
    if (!feed.isEmpty()) {
        const QUrl url(feed, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")))
            m_feed = url;
        else
            m_rejected = feed;
    }
    if (!m_opener)
        m_opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

QString UpdateController::configuredFeed()
{
    const QSettings settings(settingsFilePath(), QSettings::IniFormat);
    // A missing key reads as an empty string, which the constructor takes as no feed.
    return settings.value(QLatin1String(kFeedKey)).toString();
}

void UpdateController::startUpdater()
{
    m_started = true;
    // Only the fact of the rejection is logged, never the rejected text.
    if (!m_rejected.isEmpty())
        logLine(kLog + QStringLiteral("Ignoring the update feed setting (not an http or https URL)"));
    if (m_feed)
        logLine(kLog + QStringLiteral("Update feed is ") + loggable(*m_feed));
    else
        logLine(kLog + kNoFeed);
}

void UpdateController::checkForUpdates()
{
    if (!m_feed) {
        logLine(kLog + kNoFeed);
        emit checkFinished(kNoFeedMessage);
        return;
    }
    logLine(kLog + QStringLiteral("Opening the update feed ") + loggable(*m_feed));
    if (!m_opener(*m_feed)) {
        logLine(kLog + QStringLiteral("The update feed could not be opened"));
        emit checkFinished(notOpenedMessage(*m_feed));
        return;
    }
    emit checkFinished(openedMessage(*m_feed));
}

QString UpdateController::openedMessage(const QUrl& feed)
{
    return QStringLiteral("The update feed ") + loggable(feed) + QStringLiteral(" was opened in your browser.");
}

QString UpdateController::notOpenedMessage(const QUrl& feed)
{
    return QStringLiteral("The update feed ") + loggable(feed) + QStringLiteral(" could not be opened: no browser took it.");
}
