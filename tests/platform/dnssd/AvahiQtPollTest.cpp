/*
 * Checks AvahiQtPoll, which serves Avahi's AvahiPoll table of watch and timeout callbacks from the
 * Qt event loop, and dnssd::truncateUtf8. The watch tests drive a pipe: a written byte makes the
 * read end readable, and the callback records the event and drains the byte. The timeout tests
 * arm, re-arm, disable and free timeouts, some from inside their own callbacks. waitUntil and spin
 * run the loop that delivers them.
 */
#include "platform/dnssd/AvahiQtPoll.h"
#include "platform/dnssd/DnsSd.h"
#include "support/TestUtil.h"

#include <QElapsedTimer>
#include <avahi-common/timeval.h>
#include <gtest/gtest.h>
#include <unistd.h>

using testutil::spin;
using testutil::waitUntil;

namespace {

// fds[0] is the read end and fds[1] the write end; each write() adds one byte, which drain()
// removes.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void write() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
    // Reading the byte inside the callback keeps the read end from staying readable and firing
    // again.
    void drain()
    {
        char c;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
    }
    int fds[2];
};

struct WatchLog {
    const AvahiPoll* api = nullptr;
    int calls = 0;
    AvahiWatchEvent seen = AvahiWatchEvent(0);
    AvahiWatchEvent duringCallback = AvahiWatchEvent(0);
    bool freeInCallback = false;
    Pipe* pipe = nullptr;
};

void onWatch(AvahiWatch* w, int, AvahiWatchEvent event, void* userdata)
{
    auto* log = static_cast<WatchLog*>(userdata);
    ++log->calls;
    log->seen = event;
    // Read inside the callback, where watch_get_events reports the event being delivered; outside
    // it, the test expects 0.
    log->duringCallback = log->api->watch_get_events(w);
    if (log->pipe)
        log->pipe->drain();
    if (log->freeInCallback)
        log->api->watch_free(w);
}

TEST(AvahiQtPoll, WatchesReportReadinessOnTheEventLoop)
{
    AvahiQtPoll poll;
    const AvahiPoll* api = poll.poll();
    Pipe p;
    WatchLog log;
    log.api = api;
    log.pipe = &p;
    AvahiWatch* w = api->watch_new(api, p.fds[0], AVAHI_WATCH_IN, onWatch, &log);
    ASSERT_TRUE(w);
    spin(20);
    EXPECT_EQ(log.calls, 0);

    p.write();
    ASSERT_TRUE(waitUntil([&] { return log.calls == 1; }, 2000));
    EXPECT_EQ(log.seen, AVAHI_WATCH_IN);
    EXPECT_EQ(log.duringCallback, AVAHI_WATCH_IN);
    EXPECT_EQ(api->watch_get_events(w), AvahiWatchEvent(0)); // only inside the callback

    // Not asked for: not reported.
    api->watch_update(w, AvahiWatchEvent(0));
    // With no events asked for, this byte stays unread and brings no call. Re-enabling IN then
    // reports it as call 2.
    p.write();
    spin(50);
    EXPECT_EQ(log.calls, 1);
    api->watch_update(w, AVAHI_WATCH_IN);
    ASSERT_TRUE(waitUntil([&] { return log.calls == 2; }, 2000));

    // Freed from inside its own callback: no crash, no further calls.
    log.freeInCallback = true;
    p.write();
    // Call 3 frees the watch, so the byte written after it must bring no call.
    ASSERT_TRUE(waitUntil([&] { return log.calls == 3; }, 2000));
    p.write();
    spin(50);
    EXPECT_EQ(log.calls, 3);
}

TEST(AvahiQtPoll, WatchReportsWritability)
{
    AvahiQtPoll poll;
    const AvahiPoll* api = poll.poll();
    Pipe p;
    WatchLog log;
    log.api = api;
    // A pipe's write end is writable at once and stays so, so the callback frees the watch after
    // the first report. pipe is null, so nothing is drained.
    log.freeInCallback = true;
    api->watch_new(api, p.fds[1], AVAHI_WATCH_OUT, onWatch, &log);
    ASSERT_TRUE(waitUntil([&] { return log.calls == 1; }, 2000));
    EXPECT_EQ(log.seen, AVAHI_WATCH_OUT);
}

struct TimeoutLog {
    const AvahiPoll* api = nullptr;
    int calls = 0;
    bool rearm = false;
    bool freeInCallback = false;
};

void onTimeout(AvahiTimeout* t, void* userdata)
{
    auto* log = static_cast<TimeoutLog*>(userdata);
    ++log->calls;
    if (log->rearm) {
        log->rearm = false;
        struct timeval tv;
        log->api->timeout_update(t, avahi_elapse_time(&tv, 10, 0));
    } else if (log->freeInCallback) {
        log->api->timeout_free(t);
    }
}

TEST(AvahiQtPoll, TimeoutsFireOnceAtTheirTimeAndCanBeRearmedOrDisabled)
{
    AvahiQtPoll poll;
    const AvahiPoll* api = poll.poll();
    TimeoutLog log;
    log.api = api;
    struct timeval tv;
    QElapsedTimer clock;
    clock.start();
    AvahiTimeout* t = api->timeout_new(api, avahi_elapse_time(&tv, 80, 0), onTimeout, &log);
    ASSERT_TRUE(waitUntil([&] { return log.calls == 1; }, 2000));
    EXPECT_GE(clock.elapsed(), 79);
    spin(100);
    EXPECT_EQ(log.calls, 1); // single shot

    // Re-armed from inside the callback, then freed from inside it.
    log.rearm = true;
    log.freeInCallback = true;
    // Trace: an elapse of 0 fires at once (call 2), which re-arms for 10 ms and clears rearm. That
    // firing (call 3) takes the free branch, and nothing follows.
    api->timeout_update(t, avahi_elapse_time(&tv, 0, 0));
    ASSERT_TRUE(waitUntil([&] { return log.calls == 3; }, 2000));
    spin(50);
    EXPECT_EQ(log.calls, 3);

    // A null time disables; a time in the past fires at once.
    TimeoutLog other;
    other.api = api;
    // A null time gives a timeout that stays idle until timeout_update supplies a time.
    AvahiTimeout* idle = api->timeout_new(api, nullptr, onTimeout, &other);
    spin(50);
    EXPECT_EQ(other.calls, 0);
    struct timeval past;
    gettimeofday(&past, nullptr);
    // Ten seconds in the past, so it must fire on the next loop turn rather than be dropped.
    past.tv_sec -= 10;
    api->timeout_update(idle, &past);
    ASSERT_TRUE(waitUntil([&] { return other.calls == 1; }, 2000));
    api->timeout_free(idle);
}

TEST(DnsSdLimits, TruncatesAtCharacterBoundaries)
{
    struct Case {
        QString text;
        int max;
        QString expected;
    } cases[] = {
        {"talvek-abc", 63, "talvek-abc"},
        {QString(70, 'a'), 63, QString(63, 'a')},
        {"ab" + QString::fromUtf8("é"), 3, "ab"},            // é is 2 bytes
        {"ab" + QString::fromUtf8("€"), 4, "ab"},            // € is 3 bytes
        {"a" + QString::fromUtf8("😀") + "b", 5, "a" + QString::fromUtf8("😀")},
        {"a" + QString::fromUtf8("😀"), 4, "a"},             // the 4-byte emoji does not fit
        {QString(), 0, QString()},
    };
    for (const Case& c : cases) {
        // The cases expect a prefix whose UTF-8 form fits in max bytes without splitting a
        // character. For example, 'a😀b' is 1+4+1 bytes, so max 5 keeps 'a😀'. With max 4 only 'a'
        // remains, not half of the emoji's surrogate pair.
        const QString got = dnssd::truncateUtf8(c.text, c.max);
        EXPECT_EQ(got, c.expected) << c.text.toStdString();
        EXPECT_LE(got.toUtf8().size(), c.max);
    }
}

} // namespace
