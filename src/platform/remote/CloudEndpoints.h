#pragma once
// The addresses a CloudConnection tries, in rounds: every configured URL in order, and a
// host name that resolves to several addresses once per address. Once a connection has been
// up, the endpoint it was up on comes last and the round starts at a random one of the others,
// so the clients of a server that died spread over the rest instead of all moving to its next.
//
// The rule it keeps: a connection to one address of a name still verifies TLS against the
// name (the URL's host), never against the address.
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

struct CloudEndpoint {
    QUrl url;             // as configured; its host is the name TLS verifies
    QHostAddress address; // null: the socket looks the URL's host up itself

    // What the socket opens: the URL, with the address in place of the name when there is one.
    QUrl target() const;
    QString describe() const; // for the log
    bool operator==(const CloudEndpoint& other) const { return url == other.url && address == other.address; }
};

class CloudEndpoints {
public:
    // Looks `host` up and calls `done` with its addresses (none when it cannot be resolved),
    // later, never inside the call, and only while `context` lives.
    using Resolver = std::function<void(const QString& host, QObject* context, std::function<void(QList<QHostAddress>)> done)>;

    explicit CloudEndpoints(QList<QUrl> urls);

    const QList<QUrl>& urls() const { return m_urls; }
    void setResolver(Resolver resolver) { m_resolver = std::move(resolver); }
    // A whole number below `bound` (tests make it fixed).
    void setRandom(std::function<quint32(quint32 bound)> random) { m_random = std::move(random); }
    static Resolver systemResolver();

    // Resolves every name and lines the round up; `done` runs once that is known (at once
    // when no URL needs a look-up). A round begun meanwhile makes the older one's `done` void.
    void beginRound(QObject* context, std::function<void()> done);
    // The next endpoint of this round; none once every one was tried.
    std::optional<CloudEndpoint> next();
    bool hasNext() const { return m_next < m_round.size(); }
    // The endpoint a connection is now bound on: the next round starts after it.
    void markUp(const CloudEndpoint& endpoint) { m_lastUp = endpoint; }
    const QList<CloudEndpoint>& round() const { return m_round; }

private:
    void lineUp(const QList<QList<CloudEndpoint>>& perUrl);

    QList<QUrl> m_urls;
    Resolver m_resolver;
    std::function<quint32(quint32)> m_random;
    QList<CloudEndpoint> m_round;
    qsizetype m_next = 0;
    std::optional<CloudEndpoint> m_lastUp;
    QSet<QString> m_unresolved; // names already reported as not resolving
    std::shared_ptr<quint64> m_roundId = std::make_shared<quint64>(0);
};
