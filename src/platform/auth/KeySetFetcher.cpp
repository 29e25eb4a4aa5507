/*
 * Caches providers' JSON web key sets per URI and fetches them on demand. keys() returns the
 * cached set while it is fresh and holds the wanted kid. Otherwise it fetches at most once per
 * call and at most once per kMinIntervalSeconds per URI. Callers that arrive during a fetch wait
 * for the fetched signal. withFetchedKeys uses keys() to add a provider's keys to the matching
 * policy before a token is verified.
 */
#include "platform/auth/KeySetFetcher.h"

#include "platform/auth/SecureHttp.h"
#include "platform/crypto/Jws.h"
#include "platform/log/Log.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QRegularExpression>

#include <qcoro/qcorosignal.h>

namespace {

AuthError unavailable()
{
    return authServiceError(AuthServiceErrorCode::invalidToken,
                            QStringLiteral("The provider's signing keys cannot be fetched."));
}

// "max-age" of a Cache-Control header, in seconds; 0 when there is none.
qint64 maxAge(const QByteArray& cacheControl)
{
    // For example, "public, max-age=3600" gives 3600. The value allows at most 9 digits, and no
    // match gives 0, which makes fetched keys stale at once.
    static const QRegularExpression re(QStringLiteral("(?:^|[,\\s])max-age\\s*=\\s*\"?(\\d{1,9})"),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(QString::fromLatin1(cacheControl));
    return m.hasMatch() ? m.captured(1).toLongLong() : 0;
}

} // namespace

KeySetFetcher::KeySetFetcher(QSslConfiguration ssl, QObject* parent)
    : QObject(parent)
    , m_ssl(std::move(ssl))
    , m_network(new QNetworkAccessManager(this))
{
}

KeySetFetcher::~KeySetFetcher() = default;

QCoro::Task<AuthResult<KeySetFetcher::Keys>> KeySetFetcher::keys(QString uri, QString kid)
{
    const QUrl url(uri, QUrl::StrictMode);
    // A disallowed URL fails without any network request.
    if (!securehttp::isAllowedUrl(url))
        co_return unavailable();
    QPointer<KeySetFetcher> self(this);
    // Trace for a never-fetched URI: round 0 fetches and continues, round 1 returns the keys if
    // they hold kid. If kid is still missing, round 1 may not fetch and breaks, returning whatever
    // keys exist.
    for (int round = 0; round < 2; ++round) {
        // The reference is taken again each round because the map may change during an await.
        Entry& e = m_entries[uri];
        const QDateTime t = now();
        const bool fresh = e.hasKeys && t < e.freshUntil;
        // Copies: g++ 12 moves from a member named in co_return.
        if (fresh && e.keys.contains(kid)) {
            Keys cached = e.keys;
            co_return cached;
        }
        // fetchedAt is set when a fetch starts, so a failed fetch throttles retries too.
        const bool mayFetch = !e.fetchedAt.isValid() || e.fetchedAt.secsTo(t) >= kMinIntervalSeconds;
        if (e.inFlight) {
            // The signal fires for any URI, so the loop re-checks this entry after waking.
            auto waiting = qCoro(this, &KeySetFetcher::fetched);
            co_await std::move(waiting);
            if (!self)
                co_return unavailable();
            continue;
        }
        if (round == 0 && mayFetch) {
            auto fetching = fetch(uri);
            co_await std::move(fetching);
            if (!self)
                co_return unavailable();
            continue;
        }
        break;
    }
    // After the loop, even stale keys or keys without kid are returned; only an entry that never
    // got keys fails.
    const Entry& e = m_entries[uri];
    if (!e.hasKeys)
        co_return unavailable();
    Keys cached = e.keys;
    co_return cached;
}

QCoro::Task<> KeySetFetcher::fetch(QString uri)
{
    QPointer<KeySetFetcher> self(this);
    {
        Entry& e = m_entries[uri];
        e.inFlight = true;
        // inFlight and fetchedAt are set before the await, so concurrent callers see the fetch at
        // once.
        e.fetchedAt = now();
    }
    ++m_fetches;
    QNetworkRequest request{QUrl(uri)};
    auto sending = securehttp::send(m_network, request, m_ssl, kTimeoutMs, std::nullopt);
    const securehttp::Reply reply = co_await std::move(sending);
    // If the fetcher is gone, no signal is emitted and the entry is not touched.
    if (!self)
        co_return;
    Entry& e = m_entries[uri];
    e.inFlight = false;
    const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
    // A failed or oversized reply keeps the previous keys, and hasKeys is unchanged.
    if (reply.status == 200 && reply.body.size() <= kMaxBytes && doc.isObject()
        && doc.object().value(QLatin1String("keys")).isArray()) {
        e.keys = keysFromJwks(doc.object());
        e.hasKeys = true;
        e.freshUntil = now().addSecs(maxAge(reply.headers.value("cache-control")));
    } else {
        // The log drops the query and user info from the URI.
        logLine(QStringLiteral("KeySetFetcher: The key set at %1 cannot be read (status %2)")
                    .arg(QUrl(uri).toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo))
                    .arg(reply.status));
    }
    // Emitted on failure as well, so waiting callers always wake.
    emit fetched(uri);
}

QCoro::Task<AuthResult<QList<IssuerPolicy>>> withFetchedKeys(std::shared_ptr<KeySetFetcher> fetcher, QByteArray token,
                                                             QList<IssuerPolicy> policies)
{
    const auto jws = crypto::parseCompactJws(token);
    // An unparsable token or a null fetcher returns the policies unchanged.
    if (!jws || !fetcher)
        co_return policies;
    const QString iss = jws->payload.value(QLatin1String("iss")).toString();
    const QString kid = jws->header.value(QLatin1String("kid")).toString();
    for (IssuerPolicy& p : policies) {
        if (!p.issuers.contains(iss))
            continue;
        // Nothing is fetched when the matching policy has no key-set URI or already knows the kid.
        if (p.jwksUri.isEmpty() || p.keys.contains(kid))
            break;
        auto fetching = fetcher->keys(p.jwksUri, kid);
        AuthResult<KeySetFetcher::Keys> fetched = co_await std::move(fetching);
        if (!fetched)
            co_return fetched.error();
        for (auto it = fetched->begin(); it != fetched->end(); ++it) {
            // Keys the policy already has are not overwritten by fetched ones.
            if (!p.keys.contains(it.key()))
                p.keys.insert(it.key(), it.value());
        }
        break;
    }
    QList<IssuerPolicy> out = policies;
    co_return out;
}
