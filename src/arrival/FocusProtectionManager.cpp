/*
 * Decides whether arriving pings are held back, and emits focusProtectionEnded when that answer
 * turns from yes to no. Each pass is run by checkProtection. First checkFocusMode reads the Focus
 * assertions JSON file and, if it names no counted mode, asks the desktop do-not-disturb sources.
 * Then checkScreenSharing scans the window list for meeting applications and screen-capture tools,
 * and computeShouldQueue combines both results with the screen lock and the user's settings.
 * startMonitoring connects the window, lock and do-not-disturb signals to checkProtection and
 * starts a repeating timer; stopMonitoring and the destructor undo both.
 */
#include "arrival/FocusProtectionManager.h"

#include "model/SettingsPath.h"
#include "model/UserPreferences.h"
#include "platform/desktop/ActiveWindowMonitor.h"
#include "platform/desktop/DesktopDoNotDisturb.h"
#include "platform/desktop/FocusSources.h"
#include "platform/desktop/ScreenLockState.h"
#include "platform/log/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>

namespace {

QString boolText(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// Only a bare "~" or a leading "~/" is expanded; "~name/..." and every other path come back
// unchanged.
QString expandTilde(const QString& path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

// The value as a list of objects; none when it is no array or holds anything else.
std::optional<QJsonArray> arrayOfObjects(const QJsonValue& value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    // An empty array has no element to reject, so it passes and yields an empty list.
    for (const QJsonValue& v : array) {
        if (!v.isObject())
            return std::nullopt;
    }
    return array;
}

} // namespace

// Every mode other than sleep maps to the default do-not-disturb identifier; focusModeFromRawValue
// reverses exactly these two strings.
QString FocusProtectionManager::rawValue(FocusMode mode)
{
    return mode == FocusMode::sleep ? QStringLiteral("com.apple.sleep.mode")
                                    : QStringLiteral("com.apple.donotdisturb.mode.default");
}

QString FocusProtectionManager::label(FocusMode mode)
{
    return mode == FocusMode::sleep ? QStringLiteral("Sleep") : QStringLiteral("Do Not Disturb");
}

// The comparison is exact and case-sensitive. Any other identifier, including other Focus modes,
// yields none, so that mode is not counted as protection.
std::optional<FocusProtectionManager::FocusMode> FocusProtectionManager::focusModeFromRawValue(const QString& raw)
{
    if (raw == rawValue(FocusMode::dnd))
        return FocusMode::dnd;
    if (raw == rawValue(FocusMode::sleep))
        return FocusMode::sleep;
    return std::nullopt;
}

// In shared(), a non-blank value under kAssertionsPathKey in the settings file replaces this path.
QString FocusProtectionManager::defaultAssertionsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/brelvo/focus-assertions.json");
}

const QStringList& FocusProtectionManager::defaultScreenCaptureTools()
{
    // isScreenCaptureWindowVisible compares each entry, ignoring case, with a window's instance or
    // class name. A valid JSON list under kScreenCaptureToolsKey replaces this whole list instead
    // of extending it.
    static const QStringList tools = {
        QStringLiteral("obs"),
        QStringLiteral("com.obsproject.Studio"),
        QStringLiteral("simplescreenrecorder"),
        QStringLiteral("kazam"),
        QStringLiteral("peek"),
        QStringLiteral("vokoscreen"),
        QStringLiteral("vokoscreenNG"),
        QStringLiteral("kooha"),
        QStringLiteral("gpu-screen-recorder-gtk"),
        QStringLiteral("recordmydesktop"),
        QStringLiteral("gtk-recordMyDesktop"),
    };
    return tools;
}

const QStringList& FocusProtectionManager::defaultScreenSharingApps()
{
    // The constructor copies this list into m_screenSharingApps. Only membership matters:
    // checkScreenSharing walks the running applications in client-list order, not this list.
    static const QStringList apps = {
        QStringLiteral("us.zoom.xos"),
        QStringLiteral("com.microsoft.teams"),
        QStringLiteral("com.microsoft.teams2"),
        QStringLiteral("com.google.meet"),
        QStringLiteral("com.apple.FaceTime"),
        QStringLiteral("com.cisco.webexmeetingsapp"),
        QStringLiteral("com.discord.Discord"),
        QStringLiteral("com.slack.Slack"),
        QStringLiteral("com.gotomeeting.Mac"),
        QStringLiteral("com.ringcentral.RingCentral"),
        QStringLiteral("com.loom.desktop"),
        QStringLiteral("com.crowdcast.Crowdcast"),
        QStringLiteral("com.whereby.app"),
    };
    return apps;
}

const QStringList& FocusProtectionManager::sharingTitleKeywords()
{
    // Matched as substrings of the lower-cased window title, so a title such as "Presentation
    // Mode" hits "present".
    static const QStringList keywords = {
        QStringLiteral("share"),        QStringLiteral("sharing"),     QStringLiteral("present"),
        QStringLiteral("screen share"), QStringLiteral("screenshare"), QStringLiteral("broadcast"),
    };
    return keywords;
}

const QList<std::pair<QString, QString>>& FocusProtectionManager::meetingApplicationTable()
{
    // Keys are compared for exact equality with a lower-cased instance or class name, never as
    // prefixes. Several keys can map to one identifier, so different packagings of one application
    // count as the same application.
    static const QList<std::pair<QString, QString>> table = {
        {QStringLiteral("zoom"), QStringLiteral("us.zoom.xos")},
        {QStringLiteral("teams-for-linux"), QStringLiteral("com.microsoft.teams")},
        {QStringLiteral("microsoft teams"), QStringLiteral("com.microsoft.teams")},
        {QStringLiteral("microsoft teams - preview"), QStringLiteral("com.microsoft.teams")},
        {QStringLiteral("teams"), QStringLiteral("com.microsoft.teams")},
        // Google Meet installed as a Chrome web app.
        {QStringLiteral("crx_kjgfgldnnfoeklkmfkjfagphfepbbdan"), QStringLiteral("com.google.meet")},
        {QStringLiteral("webex"), QStringLiteral("com.cisco.webexmeetingsapp")},
        {QStringLiteral("ciscocollabhost"), QStringLiteral("com.cisco.webexmeetingsapp")},
        {QStringLiteral("discord"), QStringLiteral("com.discord.Discord")},
        {QStringLiteral("slack"), QStringLiteral("com.slack.Slack")},
        {QStringLiteral("gotomeeting"), QStringLiteral("com.gotomeeting.Mac")},
        {QStringLiteral("goto"), QStringLiteral("com.gotomeeting.Mac")},
        {QStringLiteral("ringcentral"), QStringLiteral("com.ringcentral.RingCentral")},
        {QStringLiteral("loom"), QStringLiteral("com.loom.desktop")},
        {QStringLiteral("crowdcast"), QStringLiteral("com.crowdcast.Crowdcast")},
        {QStringLiteral("whereby"), QStringLiteral("com.whereby.app")},
    };
    return table;
}

std::optional<QString> FocusProtectionManager::meetingApplicationId(const DesktopWindow& window)
{
    // The application's own windows never stand for a meeting application.
    if (window.ownWindow)
        return std::nullopt;
    // The instance name is tried before the class name, and the first one whose lower-cased form
    // is a table key wins. Example: instance "Zoom" lowers to "zoom" and gives its identifier,
    // whatever the class says.
    for (const QString& name : {window.instanceName, window.className}) {
        const QString key = name.toLower();
        if (key.isEmpty())
            continue;
        for (const auto& [wmClass, id] : meetingApplicationTable()) {
            if (wmClass == key)
                return id;
        }
    }
    return std::nullopt;
}

FocusProtectionManager* FocusProtectionManager::shared()
{
    // The lambda runs once, guarded by the language rules for function-local statics. Settings
    // changed later do not reach this instance.
    static FocusProtectionManager* manager = [] {
        // Optional overrides in the settings file, read once.
        QSettings settings(settingsFilePath(), QSettings::IniFormat);
        // A blank or whitespace-only value falls back to defaultAssertionsPath().
        QString path = settings.value(QLatin1String(kAssertionsPathKey)).toString().trimmed();
        if (path.isEmpty())
            path = defaultAssertionsPath();
        QStringList tools = defaultScreenCaptureTools();
        const QVariant toolsValue = settings.value(QLatin1String(kScreenCaptureToolsKey));
        if (toolsValue.isValid()) {
            const QJsonDocument doc = QJsonDocument::fromJson(toolsValue.toString().toUtf8());
            QStringList custom;
            // Example: '["obs",3]' is an array, but 3 is not a string, so ok turns false and the
            // defaults stay. Text that is not JSON gives a non-array document and is ignored the
            // same way. An empty '[]' is accepted and leaves no capture tools at all.
            bool ok = doc.isArray();
            for (const QJsonValue& v : doc.array()) {
                ok = ok && v.isString();
                custom.append(v.toString());
            }
            if (ok)
                tools = custom;
            else
                logLine(QStringLiteral("FocusProtectionManager: Ignoring ") + QLatin1String(kScreenCaptureToolsKey)
                        + QStringLiteral(", not a JSON list of texts"));
        }

        // These sources start without a parent and are reparented to the manager below, so they
        // live exactly as long as it does. The Environment only points at them.
        auto* windows = new ActiveWindowMonitor();
        auto* banners = new GnomeBannersDoNotDisturb();
        auto* inhibited = new NotificationsInhibitedDoNotDisturb();
        Environment env;
        env.assertionsPath = [path] { return path; };
        env.windows = windows;
        env.doNotDisturb = {banners, inhibited};
        env.repeatingTimers = qtRepeatingTimers();
        env.focusProtectionEnabled = [] { return UserPreferences::shared()->focusProtectionEnabled(); };
        env.queueDuringScreenShare = [] { return UserPreferences::shared()->queueDuringScreenShare(); };
        env.screenCaptureTools = tools;
        auto* m = new FocusProtectionManager(std::move(env));
        windows->setParent(m);
        banners->setParent(m);
        inhibited->setParent(m);
        return m;
    }();
    return manager;
}

FocusProtectionManager::FocusProtectionManager(Environment env, QObject* parent)
    : QObject(parent), m_env(std::move(env)), m_screenSharingApps(defaultScreenSharingApps())
{
    // Missing callbacks default to protection on, queueing during screen share on, and the shared
    // lock state, so later code calls these three without checking. assertionsPath, windows and
    // repeatingTimers are instead checked wherever they are used.
    if (!m_env.focusProtectionEnabled)
        m_env.focusProtectionEnabled = [] { return true; };
    if (!m_env.queueDuringScreenShare)
        m_env.queueDuringScreenShare = [] { return true; };
    if (!m_env.screenLock)
        m_env.screenLock = [] { return ScreenLockState::shared(); };
}

FocusProtectionManager::~FocusProtectionManager()
{
    // Destroying the timer stops the periodic checks. The observer removal then cuts every signal
    // connection and stops window watching.
    m_checkTimer.reset();
    removeAppActivationObserver();
}

bool FocusProtectionManager::shouldQueue() const
{
    // With the default look=true, each call asks the lock state to look again, so even an
    // unannounced locker holds pings. The focus and sharing flags come from the last check.
    return computeShouldQueue();
}

bool FocusProtectionManager::isScreenObscured(bool look) const
{
    const ScreenLockState* lock = m_env.screenLock();
    // No lock state counts as not obscured.
    return lock && (look ? lock->isObscured() : lock->wasObscured());
}

// The order of the tests sets precedence: an obscured screen beats everything, then the master
// setting, then an active Focus mode, and only then screen sharing, which queues only if
// queueDuringScreenShare allows it. Example: protection disabled with sharing active and the
// screen unlocked gives false.
bool FocusProtectionManager::computeShouldQueue(bool look) const
{
    // A locked screen holds every ping, whatever the settings.
    if (isScreenObscured(look))
        return true;
    if (!m_env.focusProtectionEnabled())
        return false;
    if (m_isFocusModeActive)
        return true;
    if (m_isScreenSharingActive)
        return m_env.queueDuringScreenShare();
    return false;
}

void FocusProtectionManager::startMonitoring()
{
    logLine(QStringLiteral("FocusProtectionManager: Starting monitoring"));
    // The check at the end gives an answer at once rather than after the first timer interval.
    m_monitoring = true;
    observeAppActivation();
    startCheckTimer();
    checkProtection();
}

void FocusProtectionManager::stopMonitoring()
{
    logLine(QStringLiteral("FocusProtectionManager: Stopping monitoring"));
    m_monitoring = false;
    // The flags keep their last values, so shouldQueue still answers from the last check after
    // monitoring stops.
    m_checkTimer.reset();
    removeAppActivationObserver();
}

void FocusProtectionManager::setFocus(bool active, std::optional<FocusMode> mode)
{
    // Each signal fires only on a real change. A switch from Sleep straight to Do Not Disturb
    // emits activeFocusModeChanged but not isFocusModeActiveChanged.
    const bool modeChanged = m_activeFocusMode != mode;
    m_activeFocusMode = mode;
    if (m_isFocusModeActive != active) {
        m_isFocusModeActive = active;
        emit isFocusModeActiveChanged(active);
    }
    if (modeChanged)
        emit activeFocusModeChanged();
}

void FocusProtectionManager::setScreenSharing(bool active)
{
    if (m_isScreenSharingActive == active)
        return;
    m_isScreenSharingActive = active;
    emit isScreenSharingActiveChanged(active);
}

std::optional<FocusProtectionManager::FocusMode> FocusProtectionManager::readAssertionsFile() const
{
    // A missing callback, an empty path or an absent file means no mode and is not logged. Only a
    // file that exists but cannot be used is reported as an error.
    const QString path = expandTilde(m_env.assertionsPath ? m_env.assertionsPath() : QString());
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists())
        return std::nullopt;
    auto fail = [](const QString& description) -> std::optional<FocusMode> {
        logLine(QStringLiteral("FocusProtectionManager: Error reading Focus mode: ") + description);
        return std::nullopt;
    };
    // Only a regular file is opened: a pipe or device could block or never end.
    if (!info.isFile())
        return fail(QStringLiteral("not a regular file"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    // Reading one byte past the limit tells a too-long file apart from one of exactly the limit:
    // 1,048,576 bytes are parsed, and 1,048,577 are refused.
    const QByteArray data = file.read(kMaxAssertionsFileSize + 1);
    if (data.size() > kMaxAssertionsFileSize)
        return fail(QStringLiteral("file is larger than %1 bytes").arg(kMaxAssertionsFileSize));
    if (file.error() != QFileDevice::NoError)
        return fail(file.errorString());
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        return fail(error.errorString() + QStringLiteral(" at offset ") + QString::number(error.offset));
    // Valid JSON that is not an object is treated as no mode, with no log line.
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject top = doc.object();
    if (const auto entries = arrayOfObjects(top.value(QLatin1String("data")))) {
        // The top-level records are not looked at when there is a usable "data".
        for (const QJsonValue& entry : *entries) {
            // An entry whose records are missing or not all objects is skipped. The first entry
            // whose records name a counted mode decides.
            const auto records = arrayOfObjects(entry.toObject().value(QLatin1String("storeAssertionRecords")));
            if (!records)
                continue;
            if (const auto mode = parseAssertionRecords(*records))
                return mode;
        }
        return std::nullopt;
    }
    // Fallback layout: the records sit directly on the top-level object.
    const auto records = arrayOfObjects(top.value(QLatin1String("storeAssertionRecords")));
    if (records && !records->isEmpty())
        return parseAssertionRecords(*records);
    return std::nullopt;
}

void FocusProtectionManager::checkFocusMode()
{
    std::optional<FocusMode> mode = readAssertionsFile();
    // The desktop's own do-not-disturb counts as the Do Not Disturb mode; each switch is
    // asked again for the next check.
    if (!mode) {
        for (DoNotDisturbSource* source : std::as_const(m_env.doNotDisturb)) {
            if (source->isActive()) {
                mode = FocusMode::dnd;
                break;
            }
        }
    }
    // Focus is active exactly when some mode was found, and a mode from the file takes precedence
    // over the desktop sources.
    setFocus(mode.has_value(), mode);
    for (DoNotDisturbSource* source : std::as_const(m_env.doNotDisturb))
        source->refresh();
}

std::optional<FocusProtectionManager::FocusMode> FocusProtectionManager::parseAssertionRecords(const QJsonArray& records)
{
    // Records that are not objects, or that lack the detail fields, are skipped without failing
    // the rest of the list.
    for (const QJsonValue& record : records) {
        const QJsonValue details = record.toObject().value(QLatin1String("assertionDetails"));
        if (!details.isObject())
            continue;
        const QJsonValue identifier = details.toObject().value(QLatin1String("assertionDetailsModeIdentifier"));
        if (!identifier.isString())
            continue;
        if (const auto mode = focusModeFromRawValue(identifier.toString()))
            return mode;
    }
    return std::nullopt;
}

void FocusProtectionManager::checkScreenSharing()
{
    // Without a window source the list is empty, so sharing is found off.
    const DesktopWindowList list = m_env.windows ? m_env.windows->windows() : DesktopWindowList{};
    std::optional<QString> activeApp;
    // activeIndex is range-checked, so -1 or a stale index leaves activeApp as none.
    if (list.activeIndex >= 0 && list.activeIndex < list.windows.size())
        activeApp = meetingApplicationId(list.windows.at(list.activeIndex));

    // The running applications: each one once, in the order of the client list.
    QList<QString> running;
    for (const DesktopWindow& w : list.windows) {
        const auto id = meetingApplicationId(w);
        if (id && !running.contains(*id))
            running.append(*id);
    }
    std::optional<bool> titleMatched;
    // A running meeting application counts as sharing if it is the active application, or if any
    // visible window's title holds a sharing keyword. The title scan runs at most once per check
    // and is cached in titleMatched. Example: a meeting application in the background, plus an
    // on-screen window titled "Screen share", gives true.
    for (const QString& app : std::as_const(running)) {
        if (!m_screenSharingApps.contains(app))
            continue;
        if (activeApp == app) {
            setScreenSharing(true);
            return;
        }
        if (!titleMatched)
            titleMatched = hasSharingWindowTitle(list);
        if (*titleMatched) {
            setScreenSharing(true);
            return;
        }
    }
    // Otherwise the capture-tool scan alone decides, and it also switches sharing off when it
    // finds nothing.
    setScreenSharing(isScreenCaptureWindowVisible(list));
}

bool FocusProtectionManager::hasSharingWindowTitle(const DesktopWindowList& list) const
{
    for (const DesktopWindow& w : list.windows) {
        // Our own windows show other people's text: they never count.
        if (!w.onScreen || w.ownWindow || w.title.isEmpty())
            continue;
        // Any visible window's title counts here, not only the meeting application's own windows.
        const QString title = w.title.toLower();
        for (const QString& keyword : sharingTitleKeywords()) {
            if (title.contains(keyword))
                return true;
        }
    }
    return false;
}

bool FocusProtectionManager::isScreenCaptureWindowVisible(const DesktopWindowList& list) const
{
    for (const DesktopWindow& w : list.windows) {
        if (!w.onScreen || w.ownWindow)
            continue;
        for (const QString& tool : m_env.screenCaptureTools) {
            // Empty tool names are skipped; otherwise they would match windows with an empty
            // instance or class name.
            if (!tool.isEmpty()
                && (w.instanceName.compare(tool, Qt::CaseInsensitive) == 0
                    || w.className.compare(tool, Qt::CaseInsensitive) == 0))
                return true;
        }
    }
    return false;
}

void FocusProtectionManager::checkProtection()
{
    // Compared with what the last check found under the settings of that moment, so that
    // protection ended by a settings change also releases the queue.
    const bool was = m_lastShouldQueue;
    checkFocusMode();
    checkScreenSharing();
    // The periodic check does not look for lockers itself: a look goes with every ping, and
    // the lock state says when a locker it found has gone.
    const bool now = computeShouldQueue(false);
    // The new value is stored before the signal fires, so a slot that starts another check sees
    // was equal to now and does not emit a second time.
    m_lastShouldQueue = now;
    if (was && !now) {
        logLine(QStringLiteral("FocusProtectionManager: Protection ended, posting notification"));
        emit focusProtectionEnded();
    }
    logLine(QStringLiteral("FocusProtectionManager: Check - focus:") + boolText(m_isFocusModeActive) + QStringLiteral(" (")
            + (m_activeFocusMode ? label(*m_activeFocusMode) : QStringLiteral("none")) + QStringLiteral(") screenShare:")
            + boolText(m_isScreenSharingActive) + QStringLiteral(" -> shouldQueue:") + boolText(now));
}

void FocusProtectionManager::startCheckTimer()
{
    // Any earlier timer is destroyed first, so repeated starts never leave two timers running.
    // Without a factory, only signal-driven checks run.
    m_checkTimer.reset();
    if (!m_env.repeatingTimers)
        return;
    // The callback holds a QPointer, so a tick that comes after the manager is gone does nothing.
    QPointer<FocusProtectionManager> self(this);
    m_checkTimer = m_env.repeatingTimers(m_checkInterval, [self] {
        if (self)
            self->checkProtection();
    });
}

void FocusProtectionManager::observeAppActivation()
{
    // Earlier connections are cleared first, so calling startMonitoring twice never connects
    // checkProtection twice.
    removeAppActivationObserver();
    if (m_env.windows) {
        m_activationObserver = connect(m_env.windows, &DesktopWindowSource::activeApplicationChanged, this,
                                       &FocusProtectionManager::checkProtection);
        m_env.windows->startWatching();
    }
    // So is the end of a screen lock: the pings it held are shown.
    if (ScreenLockState* lock = m_env.screenLock())
        m_lockObserver = connect(lock, &ScreenLockState::changed, this, &FocusProtectionManager::checkProtection);
    // A do-not-disturb switch that turns over is acted on at once as well.
    for (DoNotDisturbSource* source : std::as_const(m_env.doNotDisturb))
        m_doNotDisturbObservers.append(
            connect(source, &DoNotDisturbSource::changed, this, &FocusProtectionManager::checkProtection));
}

void FocusProtectionManager::removeAppActivationObserver()
{
    // stopWatching runs only when the window connection exists, which pairs it with the
    // startWatching in observeAppActivation.
    if (m_activationObserver) {
        disconnect(m_activationObserver);
        m_activationObserver = {};
        if (m_env.windows)
            m_env.windows->stopWatching();
    }
    for (const auto& c : std::as_const(m_doNotDisturbObservers))
        disconnect(c);
    m_doNotDisturbObservers.clear();
    // Disconnecting a default-constructed Connection only returns false, so this is also correct
    // when no lock state was observed.
    disconnect(m_lockObserver);
    m_lockObserver = {};
}
