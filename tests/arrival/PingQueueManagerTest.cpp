/*
 * Tests the queue that holds pings while focus protection is on and later shows them as one flash.
 * FlashRecorder stands in for the flash display. The summary tests call the static summarize
 * directly. The flush tests enqueue and flush by hand with no focus manager. The focus tests drive
 * a FocusFixture through checkProtection and then spin the event loop until the flush arrives. The
 * last test round-trips a QueuedPing through JSON and checks that missing or malformed keys are
 * refused.
 */
#include "FocusFakes.h"

#include "arrival/PingQueueManager.h"
#include "support/TestUtil.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// Mirrors the five arguments of a flash call; duration stays optional so a test can check that a
// flush passes none.
struct Flash {
    QString message;
    QString senderName;
    bool isUrgent;
    PingEffect effect;
    std::optional<double> duration;
};

// The callback captures this, so the recorder must outlive any queue holding it; flashes are
// appended in call order.
struct FlashRecorder {
    QList<Flash> flashes;
    PingQueueManager::ShowFlash function()
    {
        return [this](const QString& m, const QString& s, bool u, PingEffect e, std::optional<double> d) {
            flashes.append({m, s, u, e, d});
        };
    }
};

// An empty message becomes "<sender>'s message", so a one-ping summary can be checked against the
// sender's own text; every ping is marked as coming from the cloud.
QueuedPing ping(const QString& sender, bool urgent = false, const QString& message = {})
{
    return QueuedPing::make(message.isEmpty() ? sender + "'s message" : message, sender, "id-" + sender, urgent,
                            QueuedPing::PingSource::firebase);
}

QList<QueuedPing> pingsFrom(const QStringList& senders)
{
    QList<QueuedPing> out;
    for (const QString& s : senders)
        out.append(ping(s));
    return out;
}

TEST(PingQueueManager, summarizesTheQueue)
{
    struct Case {
        QStringList senders;
        QString message;
        QString senderLine;
    };
    const QString away = QStringLiteral(" pings while you were away");
    // Distinct senders are sorted by code point and the first three are named, with the rest shown
    // as "+N more". For example, Bob, amy, Bob, Carl, Dana gives four distinct senders; uppercase
    // sorts first, so amy is the "+1 more". A single ping shows its own text.
    const QList<Case> cases = {
        {{"Dana"}, "Dana's message", "Dana"},
        {{"Dana", "Dana"}, "2" + away, "Dana"},
        {{"Dana", "Bob", "Carl"}, "3" + away, "Bob, Carl, Dana"},
        {{"Dana", "Bob", "Carl", "Eve"}, "4" + away, "Bob, Carl, Dana +1 more"},
        {{"Bob", "amy", "Bob", "Carl", "Dana"}, "5" + away, "Bob, Carl, Dana +1 more"},
        {{"bob", "Bob"}, "2" + away, "Bob, bob"},
        {{"Zoë", "Zoe", "Ann", "Émile", "Bea", "Cy"}, "6" + away, "Ann, Bea, Cy +3 more"},
        // By code point, not by UTF-16 unit: U+FF21 sorts before U+1F600.
        {{QString::fromUcs4(U"\U0001F600"), QString::fromUcs4(U"\uFF21")}, "2" + away,
         QString::fromUcs4(U"\uFF21, \U0001F600")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.senders.join('|').toStdString());
        const auto s = PingQueueManager::summarize(pingsFrom(c.senders));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->message, c.message);
        EXPECT_EQ(s->senderLine, c.senderLine);
        EXPECT_FALSE(s->isUrgent);
    }
    // An empty queue yields no summary at all, rather than a "0 pings" message.
    EXPECT_EQ(PingQueueManager::summarize({}), std::nullopt);
}

TEST(PingQueueManager, summaryIsUrgentWhenAnyPingIs)
{
    // Urgency is true when any queued ping is urgent, whatever its position.
    EXPECT_TRUE(PingQueueManager::summarize({ping("A"), ping("B", true)})->isUrgent);
    EXPECT_TRUE(PingQueueManager::summarize({ping("A", true)})->isUrgent);
    EXPECT_FALSE(PingQueueManager::summarize({ping("A"), ping("B")})->isUrgent);
}

TEST(PingQueueManager, enqueueKeepsPingsInOrderAndLogs)
{
    FlashRecorder flash;
    // With no focus manager the queue still works, and enqueueing only logs without ever flashing.
    PingQueueManager queue(nullptr, flash.function());
    LogCapture log;
    const QueuedPing a = ping("Ann");
    const QueuedPing b = ping("Bo");
    queue.enqueue(a);
    queue.enqueue(b);
    EXPECT_EQ(queue.queuedPings(), (QList<QueuedPing>{a, b}));
    EXPECT_EQ(queue.queueCount(), 2);
    EXPECT_EQ(log.lines, (QStringList{"PingQueueManager: Enqueued ping from Ann - queue size: 1",
                                      "PingQueueManager: Enqueued ping from Bo - queue size: 2"}));
    EXPECT_TRUE(flash.flashes.isEmpty());
}

TEST(PingQueueManager, flushShowsOneFlashAndEmptiesTheQueue)
{
    FlashRecorder flash;
    PingQueueManager queue(nullptr, flash.function());
    QueuedPing hearts = ping("Dana", true, "Love you");  // queued pings keep no effect
    queue.enqueue(hearts);
    LogCapture log;
    // Flushing a single ping shows its own text and sender, keeps its urgency, and drops any
    // effect and duration.
    queue.flushQueue();
    EXPECT_EQ(log.lines, QStringList{"PingQueueManager: Flushing 1 queued pings"});
    ASSERT_EQ(flash.flashes.size(), 1);
    EXPECT_EQ(flash.flashes[0].message, "Love you");
    EXPECT_EQ(flash.flashes[0].senderName, "Dana");
    EXPECT_TRUE(flash.flashes[0].isUrgent);
    EXPECT_EQ(flash.flashes[0].effect, PingEffect::none);
    EXPECT_EQ(flash.flashes[0].duration, std::nullopt);
    EXPECT_TRUE(queue.queuedPings().isEmpty());
    EXPECT_EQ(queue.queueCount(), 0);

    log.lines.clear();
    // Flushing an empty queue only logs and shows nothing.
    queue.flushQueue();
    EXPECT_EQ(log.lines, QStringList{"PingQueueManager: No pings to flush"});
    EXPECT_EQ(flash.flashes.size(), 1);

    // The sender is P0 to P6 (i % 7), so the summary names P0, P1 and P2 and adds "+4 more". The
    // message still counts all 1000 pings, not the 7 senders.
    for (int i = 0; i < 1000; ++i)
        queue.enqueue(ping("P" + QString::number(i % 7)));
    queue.flushQueue();
    ASSERT_EQ(flash.flashes.size(), 2);
    EXPECT_EQ(flash.flashes[1].message, "1000 pings while you were away");
    EXPECT_EQ(flash.flashes[1].senderName, "P0, P1, P2 +4 more");
}

TEST(PingQueueManager, theEndOfProtectionFlushesOnTheNextTurnOfTheLoop)
{
    FocusFixture focus;
    FlashRecorder flash;
    PingQueueManager queue(focus.manager.get(), flash.function());
    // Staging an assertions file that names the Do Not Disturb mode makes checkProtection turn
    // queueing on.
    focus.stage(assertionsNaming({FocusProtectionManager::rawValue(FocusProtectionManager::FocusMode::dnd)}));
    focus.manager->checkProtection();
    ASSERT_TRUE(focus.manager->shouldQueue());
    for (const char* s : {"Dana", "Bob", "Carl"})
        queue.enqueue(ping(s));

    focus.unstage();
    LogCapture log;
    focus.manager->checkProtection();
    EXPECT_TRUE(flash.flashes.isEmpty());  // not inside the check
    EXPECT_EQ(log.lines.mid(0, 2),
              (QStringList{"FocusProtectionManager: Protection ended, posting notification",
                           "PingQueueManager: Focus protection ended, flushing queue"}));
    // The flush is posted to a later turn of the event loop, so the test spins until a flash
    // appears.
    ASSERT_TRUE(testutil::waitUntil([&] { return !flash.flashes.isEmpty(); }));
    EXPECT_EQ(log.lines.last(), "PingQueueManager: Flushing 3 queued pings");
    EXPECT_EQ(flash.flashes[0].message, "3 pings while you were away");
    EXPECT_EQ(flash.flashes[0].senderName, "Bob, Carl, Dana");
    EXPECT_EQ(queue.queueCount(), 0);
}

TEST(PingQueueManager, turningFocusProtectionOffReleasesTheQueue)
{
    FocusFixture focus;
    FlashRecorder flash;
    PingQueueManager queue(focus.manager.get(), flash.function());
    focus.windows.activate(window("zoom", "zoom"));
    focus.manager->checkProtection();
    queue.enqueue(ping("Dana"));
    queue.enqueue(ping("Bob", true));

    // Turning the setting off must release the queue just as the end of protection does.
    focus.focusProtectionEnabled = false;
    focus.manager->checkProtection();  // Zoom is still frontmost
    ASSERT_TRUE(testutil::waitUntil([&] { return !flash.flashes.isEmpty(); }));
    EXPECT_EQ(flash.flashes[0].message, "2 pings while you were away");
    EXPECT_TRUE(flash.flashes[0].isUrgent);
    EXPECT_EQ(queue.queueCount(), 0);
}

TEST(QueuedPing, codesAsJson)
{
    // An empty sender id is accepted. Each make draws a fresh id and stamps the current time, so
    // two identical calls differ by id.
    const QueuedPing p = QueuedPing::make("Hi", "Dana", "", true, QueuedPing::PingSource::lan);
    EXPECT_FALSE(p.id.isNull());
    EXPECT_NE(p.id, QueuedPing::make("Hi", "Dana", "", true, QueuedPing::PingSource::lan).id);
    EXPECT_LE(qAbs(p.timestamp.msecsTo(QDateTime::currentDateTimeUtc())), 60000);

    const QJsonObject json = p.toJson();
    // QJsonObject keeps its keys sorted, so this list is in alphabetical order.
    EXPECT_EQ(json.keys(), (QStringList{"id", "isUrgent", "message", "senderId", "senderName", "source", "timestamp"}));
    EXPECT_EQ(json["source"].toString(), "lan");
    const auto back = QueuedPing::fromJson(json);
    ASSERT_TRUE(back) << back.error().toStdString();
    EXPECT_EQ(*back, p);

    // Each of the seven keys is required; dropping any one makes fromJson fail.
    for (const char* key : {"id", "message", "senderName", "senderId", "isUrgent", "timestamp", "source"}) {
        QJsonObject broken = json;
        broken.remove(key);
        EXPECT_FALSE(QueuedPing::fromJson(broken)) << key;
    }
    QJsonObject badSource = json;
    // An unknown source name, an id that is not a UUID, and a value that is not an object are all
    // refused.
    badSource["source"] = "cloud";
    EXPECT_FALSE(QueuedPing::fromJson(badSource));
    QJsonObject badId = json;
    badId["id"] = "not-a-uuid";
    EXPECT_FALSE(QueuedPing::fromJson(badId));
    EXPECT_FALSE(QueuedPing::fromJson(QJsonValue(3)));
}

} // namespace
