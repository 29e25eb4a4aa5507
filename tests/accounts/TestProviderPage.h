/*
 * present records each request in asked, ends any page still open, then either returns the next
 * queued answer or parks the coroutine under a fresh id. A parked call waits on the resolved
 * signal in a loop until a result for its own id is stored, so waking for another page's answer
 * just sends it back to waiting. resolveOpen files a result under the open id, clears it and emits
 * resolved, which wakes every parked call at once.
 */
#pragma once
// A provider page for tests: answers from a list, or, while `hold` is set, stays open until
// answerOpen(). Keeps the presenter's rule: a request while a page is open ends that one as
// replaced.
#include "platform/auth/ProviderPage.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <qcoro/qcorosignal.h>

#include <chrono>

class TestProviderPage : public QObject, public ProviderPagePresenter {
    Q_OBJECT
public:
    static ProviderPageResult entered(const QString& email, const QString& name = QString(),
                                      const QString& photo = QString())
    {
        return ProviderPageResult{ProviderPageResult::Outcome::entered, ProviderIdentity{email, name, photo}};
    }
    static ProviderPageResult cancelled() { return ProviderPageResult{ProviderPageResult::Outcome::cancelled, {}}; }

    QCoro::Task<ProviderPageResult> present(QString provider) override
    {
        asked << provider;
        if (m_open >= 0)
            resolveOpen(ProviderPageResult{ProviderPageResult::Outcome::replaced, {}});
        if (!hold && !answers.isEmpty())
            co_return answers.takeFirst();
        const int id = m_next++;
        m_open = id;
        // The page may be destroyed while a call waits; the QPointer stops the loop, and a default
        // result is returned without touching the destroyed object.
        QPointer<TestProviderPage> self(this);
        while (self && !m_results.contains(id)) {
            auto waiting = qCoro(this, &TestProviderPage::resolved, std::chrono::milliseconds{-1});
            co_await std::move(waiting);
        }
        if (!self)
            co_return ProviderPageResult{};
        co_return m_results.take(id);
    }

    void bringForward() override { ++forwarded; }

    bool isOpen() const { return m_open >= 0; }
    void answerOpen(const ProviderPageResult& result) { resolveOpen(result); }

    QList<ProviderPageResult> answers;
    bool hold = false;
    QStringList asked;
    int forwarded = 0; // bringForward() calls

signals:
    void resolved();

private:
    void resolveOpen(const ProviderPageResult& result)
    {
        // Inserted before the emit so that the woken call finds its result on its first check.
        m_results.insert(m_open, result);
        m_open = -1;
        emit resolved();
    }

    // Id of the page awaiting an answer, or -1 when none is open.
    int m_open = -1;
    int m_next = 0;
    QHash<int, ProviderPageResult> m_results;
};
