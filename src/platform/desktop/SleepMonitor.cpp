/*
 * Follows logind on the system bus. start() subscribes to PrepareForSleep and asks asynchronously
 * for a delay inhibitor, whose file descriptor keeps the pending sleep waiting until
 * releaseSleepDelay() drops it. A sleep announcement emits aboutToSleep; a wake takes a fresh
 * delay and emits resumed. A missing bus or an Inhibit error is logged once through
 * reportUnavailable.
 */
#include "platform/desktop/SleepMonitor.h"

#include "platform/log/Log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kLog = QStringLiteral("SleepMonitor: ");

} // namespace

void LogindSleepMonitor::start()
{
    // A second call would subscribe twice and ask for a second inhibitor.
    if (m_started)
        return;
    m_started = true;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        reportUnavailable(QStringLiteral("No system bus"));
        return;
    }
    bus.connect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
    takeSleepDelay();
}

void LogindSleepMonitor::reportUnavailable(const QString& reason)
{
    // Only the first reason is logged, whichever path fails first.
    if (m_reported)
        return;
    m_reported = true;
    logLine(kLog + reason + QStringLiteral(", sleep and wake are not observed"));
}

void LogindSleepMonitor::takeSleepDelay()
{
    // One inhibitor at a time; a second would keep sleep waiting after the first is released.
    if (m_inhibitor)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Brelvo")
         << QStringLiteral("Telling local-network peers before sleep") << QStringLiteral("delay");
    // Asynchronous, so start() does not block on the bus; the watcher is owned by this object
    // until its reply has been handled.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        if (reply.isError()) {
            reportUnavailable(QStringLiteral("No logind (") + reply.error().name() + QLatin1Char(')'));
            return;
        }
        // An invalid descriptor leaves no delay held, so releaseSleepDelay() then does nothing.
        if (reply.value().isValid())
            m_inhibitor = reply.value();
    });
}

void LogindSleepMonitor::releaseSleepDelay()
{
    if (!m_inhibitor)
        return;
    // The descriptor is closed with its last copy.
    m_inhibitor.reset();
    logLine(kLog + QStringLiteral("Sleep delay released"));
}

void LogindSleepMonitor::onPrepareForSleep(bool sleeping)
{
    if (sleeping) {
        emit aboutToSleep();
        return;
    }
    // A new delay for the next sleep.
    takeSleepDelay();
    // resumed is emitted before the new inhibitor's reply has arrived.
    emit resumed();
}
