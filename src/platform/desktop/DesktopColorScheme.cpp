#include "platform/desktop/DesktopColorScheme.h"

#include "platform/log/Log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QProcess>

#include <csignal>
#include <sys/prctl.h>

namespace {
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
const QString kGnomeSchema = QStringLiteral("org.gnome.desktop.interface");
constexpr int kPortalTimeoutMs = 3000;

// Read() wraps the value in one more variant than ReadOne(); either is unwrapped here.
QVariant unwrap(QVariant v)
{
    while (v.canConvert<QDBusVariant>() && v.metaType() == QMetaType::fromType<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    return v;
}

// The child ends with us, also when we are killed.
void endWithParent(QProcess* p)
{
    p->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
}
} // namespace

DesktopColorScheme::DesktopColorScheme(QObject* parent) : QObject(parent) {}

DesktopColorScheme::~DesktopColorScheme()
{
    if (m_monitor) {
        m_monitor->disconnect(this);
        m_monitor->kill();
        m_monitor->waitForFinished(1000);
    }
}

DesktopColorScheme::Scheme DesktopColorScheme::fromPortalValue(uint value)
{
    switch (value) {
    case 1:
        return Scheme::dark;
    case 2:
        return Scheme::light;
    default:
        return Scheme::noPreference;
    }
}

DesktopColorScheme::Scheme DesktopColorScheme::fromGnomeValue(const QString& line)
{
    const QString value = line.section(QLatin1Char(':'), -1).trimmed();
    if (value == QLatin1String("'prefer-dark'"))
        return Scheme::dark;
    if (value == QLatin1String("'prefer-light'"))
        return Scheme::light;
    return Scheme::noPreference;
}

void DesktopColorScheme::start()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        startGnome();
        return;
    }
    // The slot's argument type is looked up by name: it must be known before the first use.
    qRegisterMetaType<QDBusVariant>();
    if (!bus.connect(kPortalService, kPortalPath, kSettingsInterface,
                     QStringLiteral("SettingChanged"), this,
                     SLOT(onSettingChanged(QString, QString, QDBusVariant))))
        logLine(QStringLiteral("DesktopColorScheme: Cannot follow the desktop portal's settings"));
    readPortal(QStringLiteral("ReadOne"));
}

void DesktopColorScheme::readPortal(const QString& method)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, method);
    call << kNamespace << kKey;
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(call, kPortalTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, method] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            set(fromPortalValue(unwrap(reply.arguments().constFirst()).toUInt()));
            return;
        }
        // Portals before version 2 only have Read().
        if (method == QLatin1String("ReadOne")
            && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
            readPortal(QStringLiteral("Read"));
            return;
        }
        startGnome();
    });
}

void DesktopColorScheme::onSettingChanged(const QString& ns, const QString& key,
                                          const QDBusVariant& value)
{
    if (ns == kNamespace && key == kKey)
        set(fromPortalValue(unwrap(value.variant()).toUInt()));
}

void DesktopColorScheme::startGnome()
{
    if (m_gnomeStarted)
        return;
    m_gnomeStarted = true;
    // The key's current value first; where the key exists, every change after it.
    auto* get = new QProcess(this);
    get->setStandardErrorFile(QProcess::nullDevice());
    connect(get, &QProcess::finished, this, [this, get](int code, QProcess::ExitStatus status) {
        get->deleteLater();
        if (status != QProcess::NormalExit || code != 0) {
            logLine(QStringLiteral("DesktopColorScheme: No desktop colour scheme available"));
            return;
        }
        set(fromGnomeValue(QString::fromUtf8(get->readAllStandardOutput())));
        m_monitor = new QProcess(this);
        m_monitor->setStandardErrorFile(QProcess::nullDevice());
        endWithParent(m_monitor);
        connect(m_monitor, &QProcess::readyReadStandardOutput, this, [this] {
            while (m_monitor->canReadLine()) {
                const QString line = QString::fromUtf8(m_monitor->readLine()).trimmed();
                if (line.startsWith(kKey + QLatin1Char(':')))
                    set(fromGnomeValue(line));
            }
        });
        m_monitor->start(QStringLiteral("gsettings"), {QStringLiteral("monitor"), kGnomeSchema, kKey});
    });
    connect(get, &QProcess::errorOccurred, this, [get](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            logLine(QStringLiteral("DesktopColorScheme: No desktop colour scheme available"));
            get->deleteLater();
        }
    });
    get->start(QStringLiteral("gsettings"), {QStringLiteral("get"), kGnomeSchema, kKey});
}

void DesktopColorScheme::set(Scheme scheme)
{
    if (scheme == m_scheme)
        return;
    m_scheme = scheme;
    emit changed(scheme);
}
