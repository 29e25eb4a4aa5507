/*
 * Implements the shared test helpers: two loops that pump the Qt event queue in short slices until
 * a deadline, a guard that points XDG_CONFIG_HOME at its own temporary directory and afterwards
 * restores the old value or unsets it, folder lookups that fall back to the current directory, and
 * a pixel-difference count read from an external compare run.
 */
#include "TestUtil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcess>
#include <QThread>

namespace testutil {

bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        // On timeout the predicate is tested once more, so a state reached during the final slice
        // still counts as success.
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Deferred deletions are delivered explicitly, so objects released with deleteLater are
        // gone before pred() is tested again.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::usleep(500);
    }
    return true;
}

void spin(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(500);
    }
}

ScopedConfigHome::ScopedConfigHome()
{
    // The flag and the value are kept apart so that a variable that was unset is unset again, not
    // restored as an empty string.
    m_hadOld = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    m_old = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", m_dir.path().toUtf8());
}

ScopedConfigHome::~ScopedConfigHome()
{
    if (m_hadOld)
        qputenv("XDG_CONFIG_HOME", m_old);
    else
        qunsetenv("XDG_CONFIG_HOME");
}

QString sourceDir() { return qEnvironmentVariable("BRELVO_SOURCE_DIR", QStringLiteral(".")); }
QString buildDir() { return qEnvironmentVariable("BRELVO_BUILD_DIR", QStringLiteral(".")); }

} // namespace testutil

qint64 testutil::differingPixels(const QString& fileA, const QString& fileB)
{
    QProcess p;
    p.start("compare", {"-metric", "AE", fileA, fileB, "null:"});
    if (!p.waitForFinished(20000))
        return -1;
    // Large counts come as "1.024e+06".
    bool ok = false;
    const double n = QString::fromUtf8(p.readAllStandardError()).trimmed().split(' ').value(0).toDouble(&ok);
    return ok ? qint64(n) : -1;
}
