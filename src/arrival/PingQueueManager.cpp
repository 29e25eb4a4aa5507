/*
 * Holds pings while focus protection holds and releases them as one flash when it ends. enqueue
 * appends and signals. The focusProtectionEnded connection schedules flushQueue, which takes the
 * whole list, empties the queue through setQueue and hands the list to showQueuedSummary.
 * summarize turns a list into one message and sender line: a single ping as itself, several as a
 * count with up to three distinct sender names.
 */
#include "arrival/PingQueueManager.h"

#include "arrival/FlashPanelManager.h"
#include "arrival/FocusProtectionManager.h"
#include "platform/log/Log.h"

#include <QSet>

#include <algorithm>
#include <string>

namespace {
// How many distinct sender names the line lists before "+N more".
constexpr int kNamedSenders = 3;
} // namespace

std::optional<PingQueueManager::Summary> PingQueueManager::summarize(const QList<QueuedPing>& pings)
{
    if (pings.isEmpty())
        return std::nullopt;
    Summary s;
    // The summary is urgent if any one of its pings is.
    s.isUrgent = std::any_of(pings.begin(), pings.end(), [](const QueuedPing& p) { return p.isUrgent; });
    if (pings.size() == 1) {
        s.message = pings.first().message;
        s.senderLine = pings.first().senderName;
        return s;
    }
    // For example, pings from "x", "B", "C", "D" and "B" give "5 pings while you were away" and
    // "B, C, D +1 more", since upper case sorts before lower case.
    s.message = QString::number(pings.size()) + QStringLiteral(" pings while you were away");

    // Distinct names by exact text, ordered by code point (not by locale, case-sensitive).
    QSet<QString> seen;
    // Each name is paired with its UTF-32 form so std::sort compares whole code points; UTF-16
    // units would put characters beyond the basic plane before some inside it.
    std::vector<std::pair<std::u32string, QString>> names;
    for (const QueuedPing& p : pings) {
        if (!seen.contains(p.senderName)) {
            seen.insert(p.senderName);
            names.emplace_back(p.senderName.toStdU32String(), p.senderName);
        }
    }
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList shown;
    for (size_t i = 0; i < names.size() && i < size_t(kNamedSenders); ++i)
        shown.append(names[i].second);
    s.senderLine = shown.join(QStringLiteral(", "));
    if (names.size() > size_t(kNamedSenders))
        s.senderLine += QStringLiteral(" +") + QString::number(names.size() - kNamedSenders) + QStringLiteral(" more");
    return s;
}

PingQueueManager* PingQueueManager::shared()
{
    // Created by the first queued ping and kept for the life of the process.
    static PingQueueManager* manager = new PingQueueManager(
        FocusProtectionManager::shared(),
        [](const QString& message, const QString& senderName, bool isUrgent, PingEffect effect,
           std::optional<double> duration) {
            FlashPanelManager::shared()->show(message, senderName, isUrgent, effect, duration);
        });
    return manager;
}

PingQueueManager::PingQueueManager(FocusProtectionManager* focus, ShowFlash showFlash, QObject* parent)
    : QObject(parent), m_showFlash(std::move(showFlash))
{
    if (focus)
        connect(focus, &FocusProtectionManager::focusProtectionEnded, this,
                &PingQueueManager::handleFocusProtectionEnded);
}

void PingQueueManager::setQueue(QList<QueuedPing> pings)
{
    m_queuedPings = std::move(pings);
    emit queuedPingsChanged();
    // queuedPingsChanged always fires, queueCountChanged only when the size really changes.
    if (m_queueCount != m_queuedPings.size()) {
        m_queueCount = int(m_queuedPings.size());
        emit queueCountChanged(m_queueCount);
    }
}

void PingQueueManager::enqueue(const QueuedPing& ping)
{
    m_queuedPings.append(ping);
    emit queuedPingsChanged();
    m_queueCount = int(m_queuedPings.size());
    emit queueCountChanged(m_queueCount);
    logLine(QStringLiteral("PingQueueManager: Enqueued ping from ") + ping.senderName
            + QStringLiteral(" - queue size: ") + QString::number(m_queueCount));
}

void PingQueueManager::handleFocusProtectionEnded()
{
    logLine(QStringLiteral("PingQueueManager: Focus protection ended, flushing queue"));
    // The lambda is bound to this, so it is dropped if the manager is destroyed before the next
    // event-loop turn.
    QMetaObject::invokeMethod(this, [this] { flushQueue(); }, Qt::QueuedConnection);
}

void PingQueueManager::flushQueue()
{
    if (m_queuedPings.isEmpty()) {
        logLine(QStringLiteral("PingQueueManager: No pings to flush"));
        return;
    }
    // The list is copied before the queue is cleared, so observers see an empty queue while the
    // copy is shown.
    const QList<QueuedPing> taken = m_queuedPings;
    setQueue({});
    logLine(QStringLiteral("PingQueueManager: Flushing ") + QString::number(taken.size())
            + QStringLiteral(" queued pings"));
    showQueuedSummary(taken);
}

void PingQueueManager::showQueuedSummary(const QList<QueuedPing>& pings)
{
    const auto summary = summarize(pings);
    // With no show callback the summary is dropped; the queue is already empty by then.
    if (!summary || !m_showFlash)
        return;
    // The flash manager's show itself runs later on the main thread. No queued ping's
    // effect or source is shown.
    m_showFlash(summary->message, summary->senderLine, summary->isUrgent, PingEffect::none, std::nullopt);
}
