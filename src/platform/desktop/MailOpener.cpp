#include "platform/desktop/MailOpener.h"

#include "platform/log/Log.h"

#include <QCoro/QCoroProcess>
#include <QCoro/QCoroSignal>
#include <QProcess>
#include <QStandardPaths>

namespace {

// The desktop id of the default "mailto:" handler; empty when there is none (or no xdg-mime).
QCoro::Task<QString> mailtoHandler()
{
    // A program that is not there would only be found out at the start's timeout.
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty())
        co_return QString();
    QProcess query;
    query.setStandardErrorFile(QProcess::nullDevice());
    auto querying = qCoro(query).start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                                                    QStringLiteral("x-scheme-handler/mailto")});
    if (!co_await std::move(querying))
        co_return QString();
    auto finishing = qCoro(query).waitForFinished(10000);
    if (!co_await std::move(finishing) || query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0)
        co_return QString();
    co_return QString::fromLocal8Bit(query.readAllStandardOutput()).trimmed();
}

// Whether a desktop id names an installed entry ("vendor-app.desktop" may live as vendor/app.desktop).
bool isInstalled(const QString& desktopId)
{
    if (desktopId.isEmpty() || desktopId.contains(QLatin1Char('/')))
        return false;
    QStringList names{desktopId};
    if (const qsizetype dash = desktopId.indexOf(QLatin1Char('-')); dash > 0)
        names << desktopId.left(dash) + QLatin1Char('/') + desktopId.mid(dash + 1);
    for (const QString& name : names) {
        if (!QStandardPaths::locate(QStandardPaths::ApplicationsLocation, name).isEmpty())
            return true;
    }
    return false;
}

class DesktopMailOpener : public MailOpener {
public:
    QCoro::Task<bool> open(QUrl url) override
    {
        auto finding = mailtoHandler();
        const QString handler = co_await std::move(finding);
        if (handler.isEmpty()) {
            logLine(QStringLiteral("MailOpener: No application handles mailto: links"));
            co_return false;
        }
        if (!isInstalled(handler)) {
            logLine(QStringLiteral("MailOpener: The mailto: handler %1 is not installed").arg(handler));
            co_return false;
        }
        // Lives until xdg-open ends, which is when the handler ends.
        auto* opening = new QProcess;
        opening->setStandardOutputFile(QProcess::nullDevice());
        opening->setStandardErrorFile(QProcess::nullDevice());
        opening->start(QStringLiteral("xdg-open"), {QString::fromUtf8(url.toEncoded())});
        if (!opening->waitForStarted(5000)) {
            logLine(QStringLiteral("MailOpener: xdg-open could not be started"));
            delete opening;
            co_return false;
        }
        // Its end is seen by the event loop only, so it cannot have been missed before this.
        auto watching = qCoro(opening, &QProcess::finished, std::chrono::milliseconds(kWatchMs));
        const auto ended = co_await std::move(watching);
        if (!ended) {
            if (opening->state() == QProcess::NotRunning)
                opening->deleteLater();
            else
                QObject::connect(opening, &QProcess::finished, opening, &QObject::deleteLater);
            co_return true;
        }
        opening->deleteLater();
        const auto [code, status] = *ended;
        const bool ok = status == QProcess::NormalExit && code == 0;
        if (!ok)
            logLine(QStringLiteral("MailOpener: The mailto: handler %1 did not take the address").arg(handler));
        co_return ok;
    }
};

MailOpener* installedOpener = nullptr;

} // namespace

MailOpener* MailOpener::shared()
{
    static DesktopMailOpener desktop;
    return installedOpener ? installedOpener : &desktop;
}

void MailOpener::setShared(MailOpener* opener)
{
    installedOpener = opener;
}
