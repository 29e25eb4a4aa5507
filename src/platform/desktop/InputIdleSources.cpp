/*
 * Three sources of input idle time behind UserInputSource. Each answers queryIdleTime through a
 * callback: at once for the two X sources, after a D-Bus reply for the monitor. Once
 * watchForActivity is armed, a source emits userActive at the next input and disarms itself, so a
 * caller re-arms after each report. cancelActivityWatch disarms without a signal, and isWatching
 * follows each source's own armed state. createUserInputSource tries the D-Bus monitor, then SYNC,
 * then MIT-SCREEN-SAVER, and returns the first one present.
 */
#include "platform/desktop/InputIdleSources.h"

#include "platform/desktop/X11.h"
#include "platform/log/Log.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

#include <xcb/screensaver.h>
#include <xcb/sync.h>

#include <cstdlib>
#include <cstring>

namespace {

// Owns an xcb reply, which libxcb allocates with malloc, and frees it when it leaves scope;
// copying is deleted so no reply is freed twice.
template<class Reply>
struct Freed {
    Reply* p = nullptr;
    explicit Freed(Reply* r) : p(r) {}
    Freed(const Freed&) = delete;
    ~Freed() { std::free(p); }
    Reply* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Joins the signed high word and the unsigned low word; hi 0 and lo 5000 give 5000.
qint64 toInt64(const xcb_sync_int64_t& v)
{
    return (qint64(v.hi) << 32) | qint64(v.lo);
}

// Splits a value into the two words; 1 becomes hi 0, lo 1.
xcb_sync_int64_t fromInt64(qint64 v)
{
    xcb_sync_int64_t out;
    out.hi = int32_t(v >> 32);
    out.lo = uint32_t(v & 0xffffffff);
    return out;
}

} // namespace

// --- the session's idle monitor ---------------------------------------------------------

MutterIdleMonitorSource::MutterIdleMonitorSource(QDBusConnection bus, QObject* parent)
    : UserInputSource(parent), m_bus(std::move(bus))
{
    // WatchFired arrives for every watch of the monitor, and onWatchFired filters by the id this
    // object holds.
    if (m_bus.isConnected())
        m_bus.connect(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface),
                      QStringLiteral("WatchFired"), this, SLOT(onWatchFired(uint)));
}

MutterIdleMonitorSource::~MutterIdleMonitorSource()
{
    // Removes this object's watch on the monitor if one is armed.
    cancelActivityWatch();
}

bool MutterIdleMonitorSource::isPresent(const QDBusConnection& bus)
{
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QDBusReply<bool> owned = bus.interface()->isServiceRegistered(QLatin1String(kService));
    // An error answer from the bus daemon also counts as absent.
    return owned.isValid() && owned.value();
}

void MutterIdleMonitorSource::queryIdleTime(std::function<void(std::optional<qint64>)> done)
{
    if (!m_bus.isConnected()) {
        done(std::nullopt);
        return;
    }
    const QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                                             QLatin1String(kInterface), QStringLiteral("GetIdletime"));
    // The watcher is parented to this object, so if this object is destroyed first the callback
    // never runs; otherwise the watcher deletes itself once finished.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [done = std::move(done)](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<quint64> reply = *w;
        // The monitor answers with an unsigned 64-bit value; one above the qint64 range counts as
        // no answer.
        if (reply.isError() || reply.value() > quint64(std::numeric_limits<qint64>::max()))
            done(std::nullopt);
        else
            done(qint64(reply.value()));
    });
}

void MutterIdleMonitorSource::watchForActivity()
{
    // One watch at a time: a second call while armed does nothing, even before the reply with the
    // id has arrived.
    if (m_armed || !m_bus.isConnected())
        return;
    m_armed = true;
    m_watchId = 0;
    // The generation taken here lets the reply tell whether this request was cancelled or replaced
    // in the meantime.
    const quint64 generation = ++m_generation;
    const QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                                             QLatin1String(kInterface),
                                                             QStringLiteral("AddUserActiveWatch"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            // A failed add disarms only if no newer arm or cancel has happened since.
            if (generation == m_generation)
                m_armed = false;
            return;
        }
        // A reply to a cancelled request still created a watch on the monitor, so that watch is
        // removed at once.
        if (generation != m_generation || !m_armed) {
            removeWatch(reply.value());  // cancelled while it was being added
            return;
        }
        m_watchId = reply.value();
    });
}

void MutterIdleMonitorSource::cancelActivityWatch()
{
    if (!m_armed)
        return;
    m_armed = false;
    // Bumping the generation makes a still-awaited AddUserActiveWatch reply remove its watch when
    // it arrives.
    ++m_generation;
    // With id 0 the add is still in flight, and the reply handler removes that watch instead.
    if (m_watchId)
        removeWatch(m_watchId);
    m_watchId = 0;
}

void MutterIdleMonitorSource::removeWatch(uint id)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                                       QLatin1String(kInterface), QStringLiteral("RemoveWatch"));
    call << id;
    // The reply is never read.
    m_bus.asyncCall(call);
}

void MutterIdleMonitorSource::onWatchFired(uint id)
{
    // Id 0 never marks a held watch, and ids of other watches or of cancelled ones are ignored.
    if (!m_armed || id == 0 || id != m_watchId)
        return;
    // A user-active watch fires once and is gone on the monitor's side.
    m_armed = false;
    m_watchId = 0;
    ++m_generation;
    emit userActive();
}

// --- SYNC IDLETIME ----------------------------------------------------------------------

XSyncIdleSource::XSyncIdleSource(QObject* parent) : UserInputSource(parent)
{
    xcb_connection_t* c = x11::connection();
    // The first event code is negative when the server lacks SYNC; in that case, or with no X
    // connection, m_counter stays 0 and isPresent is false.
    const int firstEvent = x11::extensionFirstEvent(&xcb_sync_id);
    if (!c || firstEvent < 0)
        return;
    // The version handshake comes before the other SYNC requests; its reply is only checked for
    // presence.
    Freed init(xcb_sync_initialize_reply(
        c, xcb_sync_initialize(c, XCB_SYNC_MAJOR_VERSION, XCB_SYNC_MINOR_VERSION), nullptr));
    if (!init)
        return;
    Freed list(xcb_sync_list_system_counters_reply(c, xcb_sync_list_system_counters(c), nullptr));
    if (!list)
        return;
    // Walked by hand: libxcb's iterator reads the names two bytes off (its struct is padded).
    // Each entry: CARD32 counter, INT64 resolution, CARD16 name length, name, padding to 4.
    const auto* bytes = reinterpret_cast<const uint8_t*>(list.p + 1);
    // length counts 4-byte units after the 32-byte header, so a length of 3 means 12 bytes of
    // entries.
    const size_t total = size_t(list->length) * 4;  // bytes after the 32-byte reply header
    size_t offset = 0;
    // Stops at the reply's counter count, or when the fixed 14 bytes of the next entry would run
    // past the data.
    for (uint32_t i = 0; i < list->counters_len && offset + 14 <= total; ++i) {
        uint32_t counter = 0;
        uint16_t nameLength = 0;
        std::memcpy(&counter, bytes + offset, 4);
        // The name length sits after the 4-byte counter id and the 8-byte resolution.
        std::memcpy(&nameLength, bytes + offset + 12, 2);
        if (offset + 14 + nameLength > total)
            break;
        if (nameLength == 8 && std::memcmp(bytes + offset + 14, "IDLETIME", 8) == 0) {
            m_counter = counter;
            break;
        }
        // Each entry is padded to a multiple of 4: an 8-byte name gives 14 + 8 = 22, which rounds
        // up to 24.
        offset += (14 + size_t(nameLength) + 3) & ~size_t(3);
    }
    // AlarmNotify arrives as the extension's first event plus its fixed offset, and the watch
    // handler compares against this code.
    m_alarmNotify = firstEvent + XCB_SYNC_ALARM_NOTIFY;
}

XSyncIdleSource::~XSyncIdleSource()
{
    destroyAlarm();
}

void XSyncIdleSource::queryIdleTime(std::function<void(std::optional<qint64>)> done)
{
    xcb_connection_t* c = x11::connection();
    if (!c || !m_counter) {
        done(std::nullopt);
        return;
    }
    Freed reply(xcb_sync_query_counter_reply(c, xcb_sync_query_counter(c, m_counter), nullptr));
    if (!reply) {
        done(std::nullopt);
        return;
    }
    const qint64 idle = toInt64(reply->counter_value);
    // A negative counter value is reported as no answer.
    done(idle >= 0 ? std::optional<qint64>(idle) : std::nullopt);
}

void XSyncIdleSource::watchForActivity()
{
    xcb_connection_t* c = x11::connection();
    // One alarm at a time, and none without the IDLETIME counter.
    if (m_alarm || !c || !m_counter)
        return;
    // IDLETIME falls back to zero at the next input: an alarm on its fall below 1 ms.
    xcb_sync_create_alarm_value_list_t values{};
    values.counter = m_counter;
    values.valueType = XCB_SYNC_VALUETYPE_ABSOLUTE;
    values.value = fromInt64(1);
    values.testType = XCB_SYNC_TESTTYPE_NEGATIVE_TRANSITION;
    values.delta = fromInt64(0);
    // events = 1 asks the server to send AlarmNotify to this client when the alarm triggers.
    values.events = 1;
    m_alarm = xcb_generate_id(c);
    const uint32_t mask = XCB_SYNC_CA_COUNTER | XCB_SYNC_CA_VALUE_TYPE | XCB_SYNC_CA_VALUE | XCB_SYNC_CA_TEST_TYPE
        | XCB_SYNC_CA_DELTA | XCB_SYNC_CA_EVENTS;
    // The checked request waits for the server's answer, so a refused alarm clears the id and
    // isWatching stays false.
    xcb_generic_error_t* error = xcb_request_check(c, xcb_sync_create_alarm_aux_checked(c, m_alarm, mask, &values));
    if (error) {
        std::free(error);
        m_alarm = 0;
        return;
    }
    m_eventHandler = x11::addEventHandler([this](const xcb_generic_event_t* ev) {
        // Masking with 0x7f drops the bit the server sets on events sent by a client, so such
        // copies match too.
        if ((ev->response_type & 0x7f) != m_alarmNotify)
            return;
        const auto* notify = reinterpret_cast<const xcb_sync_alarm_notify_event_t*>(ev);
        if (!m_alarm || notify->alarm != m_alarm)
            return;
        // Out of Qt's dispatch before anyone reacts.
        destroyAlarm();
        // Queued, so listeners get userActive from the event loop after this handler has returned.
        QMetaObject::invokeMethod(this, &UserInputSource::userActive, Qt::QueuedConnection);
    });
}

void XSyncIdleSource::cancelActivityWatch()
{
    destroyAlarm();
}

void XSyncIdleSource::destroyAlarm()
{
    // The handler and the alarm are cleared separately; when both are already zero the call does
    // nothing.
    if (m_eventHandler) {
        x11::removeEventHandler(m_eventHandler);
        m_eventHandler = 0;
    }
    if (!m_alarm)
        return;
    if (xcb_connection_t* c = x11::connection()) {
        xcb_sync_destroy_alarm(c, m_alarm);
        // Flushed because no reply is awaited that would push the request out.
        xcb_flush(c);
    }
    m_alarm = 0;
}

// --- MIT-SCREEN-SAVER idle time ---------------------------------------------------------

XScreenSaverIdleSource::XScreenSaverIdleSource(QObject* parent) : UserInputSource(parent)
{
    // Present when an X connection, a root window and the extension all exist; no version
    // handshake is made.
    m_present = x11::connection() && x11::rootWindow() && x11::extensionFirstEvent(&xcb_screensaver_id) >= 0;
    m_poll.setInterval(1000);
    connect(&m_poll, &QTimer::timeout, this, &XScreenSaverIdleSource::poll);
}

std::optional<qint64> XScreenSaverIdleSource::idleNow() const
{
    xcb_connection_t* c = x11::connection();
    if (!m_present || !c)
        return std::nullopt;
    Freed info(xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, x11::rootWindow()), nullptr));
    if (!info)
        return std::nullopt;
    return qint64(info->ms_since_user_input);
}

void XScreenSaverIdleSource::queryIdleTime(std::function<void(std::optional<qint64>)> done)
{
    done(idleNow());
}

void XScreenSaverIdleSource::watchForActivity()
{
    if (m_poll.isActive() || !m_present)
        return;
    // A failed read counts as 0 idle, so at the first poll activity is reported only if the idle
    // time is then more than 250 ms below the elapsed time.
    m_lastIdle = idleNow().value_or(0);
    m_sinceLastIdle.start();
    m_poll.start();
}

void XScreenSaverIdleSource::cancelActivityWatch()
{
    m_poll.stop();
}

void XScreenSaverIdleSource::poll()
{
    const std::optional<qint64> idle = idleNow();
    if (!idle)
        return;
    // Without input the idle time grows with the clock; an input sets it back below that.
    const qint64 expected = m_lastIdle + m_sinceLastIdle.restart();
    // Example: m_lastIdle 5000 and 1000 ms elapsed give an expected 6000. A reading of 6010 stays
    // and is stored, while a reading of 300 after an input gives 300 + 250 < 6000 and reports
    // activity.
    if (*idle + kTolerance < expected) {
        m_poll.stop();
        emit userActive();
        return;
    }
    m_lastIdle = *idle;
}

// --- choice -----------------------------------------------------------------------------

std::unique_ptr<UserInputSource> createUserInputSource(QDBusConnection sessionBus)
{
    // Only the monitor needs the bus to probe; each X source probes in its constructor, and an
    // absent one is destroyed when its unique_ptr goes out of scope.
    if (MutterIdleMonitorSource::isPresent(sessionBus))
        return std::make_unique<MutterIdleMonitorSource>(sessionBus);
    auto sync = std::make_unique<XSyncIdleSource>();
    if (sync->isPresent())
        return sync;
    auto saver = std::make_unique<XScreenSaverIdleSource>();
    if (saver->isPresent())
        return saver;
    logLine(QStringLiteral("PresenceManager: No input idle source (no session idle monitor, no X server); "
                           "idle time counts from the start of tracking"));
    return nullptr;
}
