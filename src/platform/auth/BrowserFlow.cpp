/*
 * Runs one browser sign-in per BrowserFlow. The constructor draws the random state, run() opens
 * the page and suspends until finish() records a result, and offer(), replace() or the note's
 * Cancel are the ways finish() is reached. The process-wide opener and presenter are plain
 * pointers, taken only when a flow was not given its own.
 */
#include "platform/auth/BrowserFlow.h"

#include "platform/crypto/Crypto.h"

#include <QUrlQuery>

#include <qcoro/qcorosignal.h>

namespace {
BrowserOpener* g_opener = nullptr;
BrowserWaitPresenter* g_presenter = nullptr;
} // namespace

BrowserOpener* BrowserOpener::shared()
{
    return g_opener;
}

void BrowserOpener::setShared(BrowserOpener* opener)
{
    g_opener = opener;
}

BrowserWaitPresenter* BrowserWaitPresenter::shared()
{
    return g_presenter;
}

void BrowserWaitPresenter::setShared(BrowserWaitPresenter* presenter)
{
    g_presenter = presenter;
}

BrowserFlow::BrowserFlow(QString provider, BrowserOpener* opener, BrowserWaitPresenter* presenter, QObject* parent)
    : QObject(parent)
    , m_provider(std::move(provider))
    , m_opener(opener)
    , m_presenter(presenter)
{
    // Draws 32 random bytes, base64url-encoded. On failure m_state stays empty, and run() ends at
    // once with noRandom.
    if (auto bytes = crypto::randomBytes(32))
        m_state = QString::fromLatin1(crypto::base64UrlEncode(*bytes));
}

BrowserFlow::~BrowserFlow()
{
    if (m_note && m_presenter)
        m_presenter->closeWaiting(*m_note);
}

bool BrowserFlow::stateMatches(const QUrl& callback, const QString& state)
{
    // An empty state never matches, and only the first state item of the query is compared.
    if (state.isEmpty())
        return false;
    const auto items = QUrlQuery(callback).queryItems(QUrl::FullyDecoded);
    for (const auto& [name, value] : items) {
        if (name == QLatin1String("state"))
            return crypto::constantTimeEquals(value.toUtf8(), state.toUtf8());
    }
    return false;
}

QCoro::Task<BrowserCallback> BrowserFlow::run(QUrl page)
{
    if (m_state.isEmpty())
        co_return BrowserCallback{BrowserCallback::Outcome::noRandom, {}};
    BrowserOpener* opener = m_opener ? m_opener : BrowserOpener::shared();
    if (!m_presenter)
        m_presenter = BrowserWaitPresenter::shared();
    m_waiting = true;
    if (!opener || !opener->open(page)) {
        m_waiting = false;
        co_return BrowserCallback{BrowserCallback::Outcome::notOpened, {}};
    }
    QPointer<BrowserFlow> self(this);
    // open() may already have ended the flow; in that case no note is shown.
    if (m_waiting && !m_result && m_presenter) {
        m_note = m_presenter->showWaiting(m_provider, [self] {
            if (self && self->m_waiting)
                self->finish(BrowserCallback{BrowserCallback::Outcome::cancelled, {}});
        });
    }
    // Loops until a result is stored. If the flow is destroyed while waiting, the coroutine
    // returns replaced without touching it.
    while (self && !m_result) {
        auto waiting = qCoro(this, &BrowserFlow::ended);
        co_await std::move(waiting);
    }
    if (!self)
        co_return BrowserCallback{BrowserCallback::Outcome::replaced, {}};
    co_return *m_result;
}

bool BrowserFlow::offer(const QUrl& callback)
{
    if (!m_waiting || !stateMatches(callback, m_state))
        return false;
    finish(BrowserCallback{BrowserCallback::Outcome::received, callback});
    return true;
}

void BrowserFlow::replace()
{
    if (m_waiting)
        finish(BrowserCallback{BrowserCallback::Outcome::replaced, {}});
}

void BrowserFlow::finish(BrowserCallback result)
{
    // Clearing m_waiting first stops a later Cancel or offer() from finishing again. Resetting
    // m_note before closing stops the destructor from closing the note twice.
    m_waiting = false;
    m_result = std::move(result);
    if (m_note && m_presenter) {
        const int note = *m_note;
        m_note.reset();
        m_presenter->closeWaiting(note);
    }
    emit ended();
}
