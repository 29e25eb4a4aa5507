/*
 * Decides whether the user counts as present without input. A repeating timer calls checkActivity,
 * which asks the media source asynchronously, reads display sleep and lock state directly, and
 * logs the flags. Screensaver and lock signals, wired by the observe methods, update their flags
 * between checks. Every setter emits only on change; the screensaver and lock setters also tell
 * the LockState adapter, which serves those flags and the locker probe as a ScreenLockState. Each
 * callback holds a QPointer to the monitor, so late answers after destruction change nothing.
 */
#include "cloud/PassiveActivityMonitor.h"

#include "platform/desktop/MprisMediaSource.h"
#include "platform/desktop/PresenceSources.h"
#include "platform/desktop/ScreenSources.h"
#include "platform/log/Log.h"

namespace {

QString flag(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

// Adapter parented to the monitor that answers ScreenLockState queries from the monitor's live
// flags, holding no state of its own.
class PassiveActivityMonitor::LockState final : public ScreenLockState {
public:
    explicit LockState(PassiveActivityMonitor* monitor) : ScreenLockState(monitor), m_monitor(monitor) {}
    bool isScreenLocked() const override { return m_monitor->isScreenLocked(); }
    bool isScreensaverActive() const override { return m_monitor->isScreensaverActive(); }
    // With look true the probe is asked now; otherwise its last result is returned. Without a
    // probe the answer is false.
    bool isLockerShown(bool look) const override
    {
        ScreenLockerProbe* probe = m_monitor->m_locker.data();
        return probe && (look ? probe->isLockerShown() : probe->lastFound());
    }
    // Fired by the screensaver and lock setters and by the probe's changed signal.
    void announce() { emit changed(); }

private:
    PassiveActivityMonitor* m_monitor;
};

// The sources are heap objects that are never freed; the repeating timers are the Qt-backed
// factory.
PassiveActivityMonitor::Environment PassiveActivityMonitor::systemEnvironment()
{
    // The sources live as long as the process, like the monitor.
    Environment env;
    env.media = new MprisMediaSource();
    env.displays = new DpmsDisplaySource();
    env.screensaver = new DesktopScreensaverSource();
    env.lock = new LogindScreenLockSource();
    env.locker = new X11ScreenLockerProbe();
    env.repeatingTimers = qtRepeatingTimers();
    return env;
}

PassiveActivityMonitor* PassiveActivityMonitor::shared()
{
    // A function-local static: created on the first call, never deleted.
    static PassiveActivityMonitor* monitor = new PassiveActivityMonitor(systemEnvironment());
    return monitor;
}

void PassiveActivityMonitor::installScreenLockState()
{
    ScreenLockState::setShared(shared()->screenLockState());
}

PassiveActivityMonitor::PassiveActivityMonitor(Environment env, QObject* parent)
    : QObject(parent),
      m_media(env.media),
      m_displays(env.displays),
      m_screensaver(env.screensaver),
      m_lock(env.lock),
      m_locker(env.locker),
      m_repeatingTimers(env.repeatingTimers ? std::move(env.repeatingTimers) : qtRepeatingTimers()),
      m_lockState(new LockState(this))
{
    // Probe changes are forwarded so ScreenLockState listeners hear about lockers that send no
    // lock signal.
    if (m_locker)
        connect(m_locker, &ScreenLockerProbe::changed, m_lockState, &LockState::announce);
    // Media availability is checked only once; if it fails here, every later check reports no
    // video.
    loadMediaSource();
}

PassiveActivityMonitor::~PassiveActivityMonitor()
{
    // The timer goes first so no tick can run a check while the observers are being torn down.
    m_checkTimer.reset();
    removeObservers();
}

ScreenLockState* PassiveActivityMonitor::screenLockState()
{
    return m_lockState;
}

void PassiveActivityMonitor::loadMediaSource()
{
    if (!m_media || !m_media->isAvailable()) {
        logLine(QStringLiteral("PassiveActivityMonitor: Could not load MPRIS media source"));
        return;
    }
    m_mediaLoaded = true;
    logLine(QStringLiteral("PassiveActivityMonitor: MPRIS media source loaded successfully"));
}

// Example: video playing with the screen locked gives true. Without video, an asleep display gives
// false. An awake, unlocked display with no screensaver gives true.
bool PassiveActivityMonitor::isPassive() const
{
    if (m_isVideoPlaying)
        return true;
    if (!m_isDisplayActive)
        return false;
    if (m_isScreensaverActive)
        return false;
    return !m_isScreenLocked;
}

void PassiveActivityMonitor::startMonitoring()
{
    logLine(QStringLiteral("PassiveActivityMonitor: Starting monitoring"));
    observeScreensaver();
    observeScreenLock();
    startCheckTimer();
    // An immediate check sets the flags at once rather than 30 seconds later. The observe calls
    // return early when already connected, so repeated starts add no duplicate connections.
    checkActivity();
}

void PassiveActivityMonitor::stopMonitoring()
{
    logLine(QStringLiteral("PassiveActivityMonitor: Stopping monitoring"));
    m_checkTimer.reset();
    removeObservers();
}

void PassiveActivityMonitor::startCheckTimer()
{
    // Dropping the old timer first keeps one timer running after repeated starts.
    m_checkTimer.reset();
    QPointer<PassiveActivityMonitor> self(this);
    m_checkTimer = m_repeatingTimers(m_checkInterval, [self] {
        if (self)
            self->checkActivity();
    });
}

void PassiveActivityMonitor::checkActivity()
{
    checkMediaPlayback();
    checkDisplayState();
    checkScreenLock();
    // The media answer comes later: the line shows the previous check's media state.
    logLine(QStringLiteral("PassiveActivityMonitor: Check - video:") + flag(m_isVideoPlaying)
            + QStringLiteral(" display:") + flag(m_isDisplayActive) + QStringLiteral(" screensaver:")
            + flag(m_isScreensaverActive) + QStringLiteral(" locked:") + flag(m_isScreenLocked)
            + QStringLiteral(" -> passive:") + flag(isPassive()));
}

void PassiveActivityMonitor::checkMediaPlayback()
{
    QPointer<PassiveActivityMonitor> self(this);
    // Queued, so the unavailable case also updates the flag after this call, just as a real media
    // answer would.
    if (!m_mediaLoaded) {
        QMetaObject::invokeMethod(
            this, [self] { if (self) self->setVideoPlaying(false); }, Qt::QueuedConnection);
        return;
    }
    m_media->queryNowPlaying([self](std::optional<NowPlayingInfo> info) {
        if (!self)
            return;
        // Playing needs a known rate above zero: a paused player (rate 0) or no info at all counts
        // as not playing.
        const bool playing = info && info->playbackRate && *info->playbackRate > 0;
        if (playing && !info->playerIdentifier.isEmpty())
            logLine(QStringLiteral("PassiveActivityMonitor: Media playing from ") + info->playerIdentifier);
        self->setVideoPlaying(playing);
    });
}

void PassiveActivityMonitor::checkDisplayState()
{
    const std::optional<QList<bool>> asleep = m_displays ? m_displays->displaysAsleep() : std::nullopt;
    // No source, no answer or an empty list counts as an awake display, the fallback that keeps
    // presence possible.
    if (!asleep || asleep->isEmpty()) {
        setDisplayActive(true);
        return;
    }
    bool awake = false;
    // Stops at the first awake display among at most kMaxDisplays. Example: [asleep, awake] is
    // active; [asleep, asleep] is not.
    for (int i = 0; i < std::min<int>(int(asleep->size()), kMaxDisplays) && !awake; ++i)
        awake = !asleep->at(i);
    setDisplayActive(awake);
}

void PassiveActivityMonitor::checkScreenLock()
{
    if (!m_lock)
        return;
    // Unreadable: the flag stays as the lock signals last set it.
    if (const std::optional<bool> locked = m_lock->lockedState())
        setScreenLocked(*locked);
    // refresh is called after the read, so this check used the state the source held before it.
    m_lock->refresh();
}

void PassiveActivityMonitor::observeScreensaver()
{
    ScreensaverSource* source = m_screensaver.data();
    if (!source || !m_screensaverObservers.isEmpty())
        return;
    m_screensaverObservers << connect(source, &ScreensaverSource::screensaverStarted, this, [this] {
        logLine(QStringLiteral("PassiveActivityMonitor: Screensaver started"));
        setScreensaverActive(true);
    });
    m_screensaverObservers << connect(source, &ScreensaverSource::screensaverStopped, this, [this] {
        logLine(QStringLiteral("PassiveActivityMonitor: Screensaver stopped"));
        setScreensaverActive(false);
    });
    // Observing starts only after both handlers are connected, so no early signal is lost.
    source->startObserving();
}

void PassiveActivityMonitor::observeScreenLock()
{
    ScreenLockSource* source = m_lock.data();
    if (!source || !m_screenLockObservers.isEmpty())
        return;
    m_screenLockObservers << connect(source, &ScreenLockSource::screenLocked, this, [this] {
        logLine(QStringLiteral("PassiveActivityMonitor: Screen locked"));
        setScreenLocked(true);
    });
    m_screenLockObservers << connect(source, &ScreenLockSource::screenUnlocked, this, [this] {
        logLine(QStringLiteral("PassiveActivityMonitor: Screen unlocked"));
        setScreenLocked(false);
    });
    source->startObserving();
}

void PassiveActivityMonitor::removeObservers()
{
    // stopObserving is sent only to a source that was started (its connection list is non-empty)
    // and still exists.
    if (!m_screensaverObservers.isEmpty() && m_screensaver)
        m_screensaver->stopObserving();
    if (!m_screenLockObservers.isEmpty() && m_lock)
        m_lock->stopObserving();
    for (const QMetaObject::Connection& c : m_screensaverObservers + m_screenLockObservers)
        disconnect(c);
    m_screensaverObservers.clear();
    m_screenLockObservers.clear();
}

void PassiveActivityMonitor::setVideoPlaying(bool value)
{
    if (m_isVideoPlaying == value)
        return;
    m_isVideoPlaying = value;
    emit isVideoPlayingChanged(value);
}

void PassiveActivityMonitor::setDisplayActive(bool value)
{
    if (m_isDisplayActive == value)
        return;
    m_isDisplayActive = value;
    emit isDisplayActiveChanged(value);
}

void PassiveActivityMonitor::setScreensaverActive(bool value)
{
    if (m_isScreensaverActive == value)
        return;
    m_isScreensaverActive = value;
    emit isScreensaverActiveChanged(value);
    // Lock-state listeners are told only of real changes, because of the early return above.
    m_lockState->announce();
}

void PassiveActivityMonitor::setScreenLocked(bool value)
{
    if (m_isScreenLocked == value)
        return;
    m_isScreenLocked = value;
    emit isScreenLockedChanged(value);
    m_lockState->announce();
}
