/*
 * Runs the presence loop. startTracking writes online, arms the input monitors and starts a
 * repeating timer whose ticks call checkPresence. checkPresence asks the input source for the idle
 * time, if there is a source, before decide picks online or away and merges it without awaiting.
 * recordActivity turns away back into online with an awaited write, and awaited writes are counted
 * until writesSettled. Start and stop both bump m_generation, so idle answers and decisions begun
 * in an earlier session are dropped.
 */
#include "cloud/PresenceManager.h"

#include "cloud/PassiveActivityMonitor.h"
#include "model/UserPreferences.h"
#include "platform/auth/AuthService.h"
#include "platform/cloud/UsersCollection.h"
#include "platform/desktop/InputIdleSources.h"
#include "platform/log/Log.h"

#include <QDateTime>

#include <algorithm>

namespace {

void logWriteError(const CloudError& error)
{
    logLine(QStringLiteral("PresenceManager: Error updating presence - ") + error.localizedDescription());
}

// finished() runs whether or not the write failed, so every write counted by updatePresence is
// uncounted again exactly once.
QCoro::Task<> writePresence(CloudStore* db, CloudDocumentRef ref, CloudMap data, std::function<void()> finished)
{
    auto writing = db->setData(std::move(ref), std::move(data), true);
    const CloudResult<void> result = co_await std::move(writing);
    if (!result)
        logWriteError(result.error());
    finished();
}

} // namespace

// offline breaks out to the shared fallback, so any value outside the three cases also gives
// "offline".
QString PresenceManager::rawValue(UserStatus status)
{
    switch (status) {
    case UserStatus::online:
        return QStringLiteral("online");
    case UserStatus::away:
        return QStringLiteral("away");
    case UserStatus::offline:
        break;
    }
    return QStringLiteral("offline");
}

// Matches exactly against rawValue of each status, so the comparison is case-sensitive: "Online"
// gives none.
std::optional<PresenceManager::UserStatus> PresenceManager::userStatusFromRawValue(const QString& raw)
{
    for (UserStatus s : {UserStatus::online, UserStatus::away, UserStatus::offline}) {
        if (raw == rawValue(s))
            return s;
    }
    return std::nullopt;
}

PresenceManager::Environment PresenceManager::systemEnvironment()
{
    Environment env;
    env.db = CloudStore::shared();
    env.currentUserId = [] { return AuthService::shared()->currentUserId(); };
    env.dndEnabled = [] { return UserPreferences::shared()->dndEnabled(); };
    env.isPassive = [] { return PassiveActivityMonitor::shared()->isPassive(); };
    // Lives as long as the process, like the manager.
    env.input = createUserInputSource().release();
    env.repeatingTimers = qtRepeatingTimers();
    env.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    return env;
}

PresenceManager* PresenceManager::shared()
{
    // A function-local static, built on the first call and never deleted.
    static PresenceManager* manager = new PresenceManager(systemEnvironment());
    return manager;
}

// m_env is declared before m_input, so m_env.input is already set when m_input is initialised from
// it.
PresenceManager::PresenceManager(Environment env, QObject* parent)
    : QObject(parent), m_env(std::move(env)), m_input(m_env.input)
{
    // An Environment may leave the clock or the timer factory empty; filling them in here means
    // now() and startTracking never call an empty function.
    if (!m_env.nowMs)
        m_env.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    if (!m_env.repeatingTimers)
        m_env.repeatingTimers = qtRepeatingTimers();
    // Starting from the construction time keeps a first decide from measuring idleness from the
    // epoch (0).
    m_lastActivityTime = now();
}

PresenceManager::~PresenceManager()
{
    removeActivityMonitors();
}

std::optional<QString> PresenceManager::signedInUser() const
{
    // An empty uid counts as nobody signed in, the same as no uid at all.
    std::optional<QString> uid = m_env.currentUserId ? m_env.currentUserId() : std::nullopt;
    if (uid && uid->isEmpty())
        uid.reset();
    return uid;
}

void PresenceManager::setCurrentStatus(UserStatus status)
{
    // Emits only on a real change, so repeated online decisions raise no signal.
    if (m_currentStatus == status)
        return;
    m_currentStatus = status;
    emit currentStatusChanged(status);
}

void PresenceManager::startTracking()
{
    if (!signedInUser()) {
        logLine(QStringLiteral("PresenceManager: No user signed in, skipping presence start"));
        return;
    }
    logLine(QStringLiteral("PresenceManager: Starting presence tracking"));
    m_lastActivityTime = now();
    setCurrentStatus(UserStatus::online);
    updatePresence(UserStatus::online);

    // Bumping before the new timer starts makes idle answers still pending from an earlier session
    // fail their generation check.
    ++m_generation;
    // The old heartbeat is destroyed first, so two timers never tick at once after a second start.
    m_pingTimer.reset();
    QPointer<PresenceManager> self(this);
    m_pingTimer = m_env.repeatingTimers(m_pingInterval, [self] {
        if (self)
            self->checkPresence();
    });
    installActivityMonitors();
}

void PresenceManager::stopTracking()
{
    logLine(QStringLiteral("PresenceManager: Stopping presence tracking"));
    // Timer first, then the generation bump, so neither a tick nor a late idle answer can write
    // online or away after the offline write.
    m_pingTimer.reset();
    ++m_generation;
    removeActivityMonitors();
    // With nobody signed in (the path from checkPresence) nothing is written, but the status still
    // becomes offline.
    updatePresence(UserStatus::offline);
    setCurrentStatus(UserStatus::offline);
}

void PresenceManager::checkPresence()
{
    if (!signedInUser()) {
        stopTracking();
        return;
    }
    // Captured before the asynchronous query so that an answer arriving after stop or restart is
    // ignored.
    const quint64 generation = m_generation;
    if (!m_input) {
        decide(generation);
        return;
    }
    QPointer<PresenceManager> self(this);
    m_input->queryIdleTime([self, generation](std::optional<qint64> idleMs) {
        if (!self || generation != self->m_generation)
            return;
        // The idle time is turned back into an activity time: now 100000 and idle 45000 give
        // 55000. max keeps a later recordActivity time, and a missing or negative answer leaves
        // the time unchanged.
        if (idleMs && *idleMs >= 0)
            self->m_lastActivityTime = std::max(self->m_lastActivityTime, self->now() - *idleMs);
        self->decide(generation);
    });
}

void PresenceManager::decide(quint64 generation)
{
    if (generation != m_generation)
        return;
    const qint64 idleMs = now() - m_lastActivityTime;
    const bool passive = m_env.isPassive && m_env.isPassive();
    // The threshold of 30.0 s becomes 30000 ms: an idle time of 30000 ms is still online, 30001 ms
    // is away unless the user is passive.
    const UserStatus status =
        (idleMs <= qint64(m_awayThreshold * 1000.0) || passive) ? UserStatus::online : UserStatus::away;
    if (status != m_currentStatus) {
        setCurrentStatus(status);
        logLine(QStringLiteral("PresenceManager: Status changed to ") + rawValue(status));
    }
    // Written on every tick even when the status is unchanged, so last_ping keeps moving.
    writeUnawaited(status);
    // Away: the next input is reported at once.
    if (status == UserStatus::away && m_monitorsInstalled && m_input)
        m_input->watchForActivity();
}

void PresenceManager::installActivityMonitors()
{
    // Removing first makes a second install replace the connection rather than add another one.
    removeActivityMonitors();
    // The flag is set even without an input source, so decide and removal know that tracking wants
    // monitors.
    m_monitorsInstalled = true;
    if (!m_input)
        return;
    m_inputConnection = connect(m_input.data(), &UserInputSource::userActive, this, &PresenceManager::recordActivity);
    // If the user is already away when the monitors go in, the one-shot watch is armed at once.
    if (m_currentStatus == UserStatus::away)
        m_input->watchForActivity();
}

void PresenceManager::removeActivityMonitors()
{
    if (m_inputConnection)
        disconnect(m_inputConnection);
    m_inputConnection = {};
    if (m_monitorsInstalled && m_input)
        m_input->cancelActivityWatch();
    m_monitorsInstalled = false;
}

void PresenceManager::recordActivity()
{
    // Every input moves the activity time, but only a return from away writes at once; online is
    // otherwise refreshed by the heartbeat.
    m_lastActivityTime = now();
    if (m_currentStatus != UserStatus::away)
        return;
    setCurrentStatus(UserStatus::online);
    updatePresence(UserStatus::online);
    logLine(QStringLiteral("PresenceManager: User returned from away"));
}

void PresenceManager::updatePresence(UserStatus status)
{
    const std::optional<QString> uid = signedInUser();
    // A skipped write is never counted, so it can never hold writesSettled back.
    if (!uid || !m_env.db)
        return;
    CloudMap data = userscollection::presence(rawValue(status), m_env.dndEnabled && m_env.dndEnabled());
    // Counted before the coroutine starts, in case its completion runs before control returns
    // here; otherwise the decrement could come first.
    ++m_pendingWrites;
    QPointer<PresenceManager> self(this);
    writePresence(m_env.db, userscollection::document(*uid), std::move(data), [self] {
        if (self)
            self->writeFinished();
    });
}

// Heartbeat writes are neither counted nor awaited; a failure only reaches logWriteError.
void PresenceManager::writeUnawaited(UserStatus status)
{
    const std::optional<QString> uid = signedInUser();
    if (!uid || !m_env.db)
        return;
    m_env.db->setDataUnawaited(userscollection::document(*uid),
                               userscollection::presence(rawValue(status), m_env.dndEnabled && m_env.dndEnabled()),
                               true, logWriteError);
}

void PresenceManager::writeFinished()
{
    // The > 0 guard keeps the count from going negative, and the signal fires only on the step
    // down to zero.
    if (m_pendingWrites > 0 && --m_pendingWrites == 0)
        emit writesSettled();
}
