#include "platform/desktop/DesktopDoNotDisturb.h"

#include "platform/log/Log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QProcess>
#include <QTimer>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {
// A tool that has not answered by then is stopped.
constexpr int kToolTimeoutMs = 10000;
// More than any real schema list; the rest is not read.
constexpr qint64 kMaxToolOutput = 4 * 1024 * 1024;
constexpr int kDBusTimeoutMs = 3000;

// The tool ends with this process, also when the process ends without cleaning up.
void endWithParent(QProcess* process)
{
    const pid_t parent = getpid();
    process->setChildProcessModifier([parent] {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
    });
}
} // namespace

GnomeBannersDoNotDisturb::GnomeBannersDoNotDisturb(QString program, QObject* parent)
    : DoNotDisturbSource(parent), m_program(std::move(program))
{
}

GnomeBannersDoNotDisturb::~GnomeBannersDoNotDisturb()
{
    for (QProcess* p : {m_running.data(), m_monitor.data()}) {
        if (!p)
            continue;
        p->disconnect(this);
        p->kill();
        p->waitForFinished(1000);
        delete p;
    }
}

void GnomeBannersDoNotDisturb::setActive(bool on)
{
    if (m_active == on)
        return;
    m_active = on;
    emit changed(on);
}

void GnomeBannersDoNotDisturb::run(const QStringList& args,
                                   std::function<void(bool ok, const QByteArray& out)> done)
{
    auto* process = new QProcess(this);
    m_running = process;
    process->setProgram(m_program);
    process->setArguments(args);
    endWithParent(process);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    auto* timeout = new QTimer(process);
    timeout->setSingleShot(true);
    connect(timeout, &QTimer::timeout, process, [process] { process->kill(); });
    auto finish = [this, process, done = std::move(done)](bool ok) {
        if (m_running != process)
            return;
        m_running = nullptr;
        QByteArray out = process->read(kMaxToolOutput);
        process->deleteLater();
        done(ok, out);
    };
    connect(process, &QProcess::finished, this, [finish](int code, QProcess::ExitStatus status) {
        finish(status == QProcess::NormalExit && code == 0);
    });
    connect(process, &QProcess::errorOccurred, this, [finish](QProcess::ProcessError error) {
        // A tool that cannot be started never sends finished.
        if (error == QProcess::FailedToStart)
            finish(false);
    });
    timeout->start(kToolTimeoutMs);
    process->start(QIODevice::ReadOnly);
}

void GnomeBannersDoNotDisturb::startMonitor()
{
    if (m_monitor)
        return;
    auto* process = new QProcess(this);
    m_monitor = process;
    process->setProgram(m_program);
    process->setArguments({QStringLiteral("monitor"), QString::fromLatin1(kSchema), QString::fromLatin1(kKey)});
    endWithParent(process);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    connect(process, &QProcess::readyReadStandardOutput, this, &GnomeBannersDoNotDisturb::readMonitor);
    auto gone = [this, process] {
        // The next refresh reads the value again and starts a new monitor.
        if (m_monitor == process)
            m_monitor = nullptr;
        process->deleteLater();
    };
    connect(process, &QProcess::finished, this, gone);
    connect(process, &QProcess::errorOccurred, this, [gone](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            gone();
    });
    process->start(QIODevice::ReadOnly);
}

void GnomeBannersDoNotDisturb::readMonitor()
{
    QProcess* process = m_monitor;
    if (!process)
        return;
    // Lines read "show-banners: false".
    const QByteArray prefix = QByteArray(kKey) + ':';
    while (process->canReadLine()) {
        const QByteArray line = process->readLine(4096).trimmed();
        if (line.startsWith(prefix))
            setActive(line.mid(prefix.size()).trimmed() == "false");
    }
    if (process->bytesAvailable() > 4096)
        process->kill();  // not the tool's output
}

void GnomeBannersDoNotDisturb::refresh()
{
    if (m_running || m_monitor || m_schema == Schema::absent)
        return;
    if (m_schema == Schema::unknown) {
        run({QStringLiteral("list-schemas")}, [this](bool ok, const QByteArray& out) {
            bool found = false;
            if (ok) {
                for (const QByteArray& line : out.split('\n')) {
                    if (line.trimmed() == kSchema) {
                        found = true;
                        break;
                    }
                }
            }
            m_schema = found ? Schema::present : Schema::absent;
            if (found)
                refresh();
        });
        return;
    }
    // Changes from now on come from the monitor; the value now from one read.
    startMonitor();
    run({QStringLiteral("get"), QString::fromLatin1(kSchema), QString::fromLatin1(kKey)},
        [this](bool ok, const QByteArray& out) {
            // Banners off is the desktop's do-not-disturb; anything unreadable counts as on.
            setActive(ok && out.trimmed() == "false");
        });
}

NotificationsInhibitedDoNotDisturb::NotificationsInhibitedDoNotDisturb(QDBusConnection bus, QObject* parent)
    : DoNotDisturbSource(parent), m_bus(std::move(bus))
{
}

void NotificationsInhibitedDoNotDisturb::setActive(bool on)
{
    if (m_active == on)
        return;
    m_active = on;
    emit changed(on);
}

void NotificationsInhibitedDoNotDisturb::refresh()
{
    if (m_pending)
        return;
    if (!m_bus.isConnected()) {
        if (!m_reportedNoBus) {
            m_reportedNoBus = true;
            logLine(QStringLiteral("NotificationsInhibitedDoNotDisturb: No session bus, notification inhibition not read"));
        }
        setActive(false);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.Notifications") << QStringLiteral("Inhibited");
    // A notification daemon that is not running is not started for this.
    call.setAutoStartService(false);
    m_pending = true;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kDBusTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        m_pending = false;
        QDBusPendingReply<QDBusVariant> reply = *w;
        w->deleteLater();
        bool inhibited = false;
        if (!reply.isError()) {
            const QVariant v = reply.value().variant();
            inhibited = v.typeId() == QMetaType::Bool && v.toBool();
        }
        setActive(inhibited);
    });
}
