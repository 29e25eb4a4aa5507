/*
 * Turns the configured URLs into an ordered list of endpoints for each connection round.
 * beginRound resolves every host name through the resolver, waits for all lookups, and lineUp
 * flattens the results in URL order with the endpoint last marked up moved to the end. next then
 * hands out that list one endpoint at a time until it is used up. A round id behind a shared
 * pointer lets lookups of an older round, or of a destroyed object, end without effect.
 */
#include "platform/remote/CloudEndpoints.h"

#include "platform/log/Log.h"

#include <QHostInfo>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>

QUrl CloudEndpoint::target() const
{
    // With no address the URL is used as it stands, so the socket resolves the name itself.
    if (address.isNull())
        return url;
    QUrl direct = url;
    direct.setHost(address.toString());
    return direct;
}

QString CloudEndpoint::describe() const
{
    const QString where = url.toString(QUrl::RemoveUserInfo);
    return address.isNull() ? where : where + QStringLiteral(" at ") + address.toString();
}

CloudEndpoints::CloudEndpoints(QList<QUrl> urls)
    : m_urls(std::move(urls))
    , m_resolver(systemResolver())
    , m_random([](quint32 bound) { return QRandomGenerator::global()->bounded(bound); })
{
}

CloudEndpoints::Resolver CloudEndpoints::systemResolver()
{
    // A failed lookup reports an empty list, the same as a name with no addresses.
    return [](const QString& host, QObject* context, std::function<void(QList<QHostAddress>)> done) {
        QHostInfo::lookupHost(host, context, [done = std::move(done)](const QHostInfo& info) {
            done(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>{});
        });
    };
}

void CloudEndpoints::beginRound(QObject* context, std::function<void()> done)
{
    const quint64 round = ++*m_roundId;
    const std::weak_ptr<quint64> alive = m_roundId;
    auto perUrl = std::make_shared<QList<QList<CloudEndpoint>>>(m_urls.size());
    // Two names among three URLs make this 3; the loop's own settle and both lookups must each
    // count down before lineUp runs, even if a resolver answers at once.
    auto waiting = std::make_shared<qsizetype>(1); // one for this loop, so `done` runs after it
    auto settle = [this, alive, round, perUrl, waiting, done] {
        if (--*waiting > 0)
            return;
        // A newer round or a destroyed object makes this round's result void.
        const auto id = alive.lock();
        if (!id || *id != round)
            return;
        lineUp(*perUrl);
        done();
    };
    for (qsizetype i = 0; i < m_urls.size(); ++i) {
        const QUrl url = m_urls[i];
        const QHostAddress literal(url.host());
        // A host that is an IP literal needs no lookup and is connected to as written.
        if (!literal.isNull()) {
            (*perUrl)[i].append(CloudEndpoint{url, QHostAddress()});
            continue;
        }
        ++*waiting;
        m_resolver(url.host(), context, [this, alive, url, i, perUrl, settle](QList<QHostAddress> found) {
            // Each address once, in the resolver's order.
            QList<QHostAddress> addresses;
            for (const QHostAddress& a : found)
                if (!a.isNull() && !addresses.contains(a))
                    addresses.append(a);
            // Said once until the name resolves again, not in every round of an outage.
            if (!alive.expired()) {
                // Only while the object is alive, since m_unresolved belongs to it.
                if (addresses.isEmpty() && !m_unresolved.contains(url.host())) {
                    m_unresolved.insert(url.host());
                    logLine(QStringLiteral("CloudConnection: The server name ") + url.host() + QStringLiteral(" cannot be resolved"));
                } else if (!addresses.isEmpty()) {
                    m_unresolved.remove(url.host());
                }
            }
            // One address: the socket connects by the name, as to a single server.
            if (addresses.size() == 1)
                (*perUrl)[i].append(CloudEndpoint{url, QHostAddress()});
            else
                for (const QHostAddress& a : addresses)
                    (*perUrl)[i].append(CloudEndpoint{url, a});
            settle();
        });
    }
    settle();
}

void CloudEndpoints::lineUp(const QList<QList<CloudEndpoint>>& perUrl)
{
    // Without an endpoint marked up, the order is the URLs' order with each name's addresses in
    // turn.
    m_round.clear();
    for (const QList<CloudEndpoint>& endpoints : perUrl)
        m_round += endpoints;
    m_next = 0;
    if (!m_lastUp)
        return;
    const qsizetype up = m_round.indexOf(*m_lastUp);
    if (up < 0)
        return;
    // [A, B, C, D] with B last up becomes [C, D, A, B].
    std::rotate(m_round.begin(), m_round.begin() + up + 1, m_round.end());
    // The others, from a random one on, in their order; the one last up stays last.
    if (m_round.size() > 2) {
        const auto first = qsizetype(m_random(quint32(m_round.size() - 1)));
        // A random start of 2 among the first three turns [C, D, A, B] into [A, C, D, B].
        std::rotate(m_round.begin(), m_round.begin() + first, m_round.end() - 1);
    }
}

std::optional<CloudEndpoint> CloudEndpoints::next()
{
    // Once the round is used up, this stays empty until beginRound lines up a new one.
    if (m_next >= m_round.size())
        return std::nullopt;
    return m_round[m_next++];
}
