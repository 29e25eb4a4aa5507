/*
 * Advertises this user's service through a listener and browses for other instances through a
 * backend browser, turning browse results into a map of discovered peers keyed by user id. start()
 * records the user and starts both; stop() cancels both and forgets everything; refresh() restarts
 * only browsing after a delay. The state handlers ignore reports from a replaced listener or
 * browser and retry after failures. They keep the advertising, browsing, port and discovery-down
 * values, each emitting only on change. Every service is tracked under a name, type and domain
 * key: its sightings, its first-seen order and the user id it claims.
 */
#include "lan/LANServiceManager.h"

#include "lan/LANListener.h"
#include "model/AppVersion.h"
#include "platform/dnssd/AvahiBackend.h"
#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTimer>

namespace {

const QString kLog = QStringLiteral("LANServiceManager: ");

// A TXT string is "key=value" of at most 255 bytes; a longer value is shortened.
QByteArray txtValue(const QByteArray& key, const QString& value)
{
    // Room is the TXT limit less the key and its '=' sign; for "userId" that is the limit less 7
    // bytes.
    const int room = dnssd::maxTxtStringBytes - int(key.size()) - 1;
    const QString fitted = dnssd::truncateUtf8(value, room);
    // Truncation only shortens, so a change in length means the value was cut.
    if (fitted.size() != value.size())
        logLine(kLog + QStringLiteral("TXT value \"") + QString::fromLatin1(key)
                + QStringLiteral("\" shortened to fit DNS-SD"));
    return fitted.toUtf8();
}

QString serviceKey(const dnssd::ServiceResult& r)
{
    // The separator keeps name "a" with type "b.c" apart from name "a.b" with type "c".
    return r.name + QLatin1Char('\x1f') + r.type + QLatin1Char('\x1f') + r.domain;
}

} // namespace

LANServiceManager::LANServiceManager(dnssd::Backend* backend, QObject* parent)
    : LANServiceManager(backend, Options(), parent)
{
}

LANServiceManager::LANServiceManager(dnssd::Backend* backend, const Options& options, QObject* parent)
    : QObject(parent), m_backend(backend), m_options(options)
{
}

LANServiceManager::~LANServiceManager()
{
    // Deleting a child removes it from this object's children, so the QObject destructor does not
    // delete it again.
    delete m_listener;
    delete m_browser;
}

namespace {
LANServiceManager* g_sharedServiceManager = nullptr;
}

LANServiceManager* LANServiceManager::shared()
{
    // Same once-only pattern as the registry: existingShared() sees the instance without creating
    // it.
    static LANServiceManager* instance = g_sharedServiceManager = new LANServiceManager(AvahiBackend::shared());
    return instance;
}

LANServiceManager* LANServiceManager::existingShared()
{
    return g_sharedServiceManager;
}

QString LANServiceManager::appVersion()
{
    // The program sets the build's version on the application; a process that sets none
    // still advertises the build's.
    QString v = QCoreApplication::applicationVersion();
    if (v.isEmpty())
        v = applicationVersion();
    // "1.0" is also the version assumed for a peer whose TXT record has none.
    return v.isEmpty() ? QStringLiteral("1.0") : v;
}

QString LANServiceManager::userIdFromServiceName(const QString& name)
{
    // A name without the prefix is used whole as the user id.
    return name.startsWith(serviceNamePrefix) ? name.mid(serviceNamePrefix.size()) : name;
}

QString LANServiceManager::claimedUserId(const QString& userId)
{
    // " #" and one or more digits at the end.
    qsizetype i = userId.size();
    // Walks back over trailing digits. For "u1 #2", i stops after '#', and the space before it
    // gives "u1". "u1#2", "42" and "u1 #" come back unchanged.
    while (i > 0 && userId[i - 1] >= QLatin1Char('0') && userId[i - 1] <= QLatin1Char('9'))
        --i;
    if (i == userId.size() || i < 2 || userId[i - 1] != QLatin1Char('#') || userId[i - 2] != QLatin1Char(' '))
        return userId;
    return userId.left(i - 2);
}

QList<QPair<QHostAddress, quint16>> LANServiceManager::resolvedAddresses(const QString& userId) const
{
    // Whoever took the name first does not hide the others that claim it.
    QList<QPair<QHostAddress, quint16>> out;
    // Visits every service key that claims the id, in first-seen order. Sightings without an
    // address or port are skipped, and duplicate pairs are listed once.
    for (const QString& key : m_claims.value(userId)) {
        for (const dnssd::ServiceResult& s : m_sightings.value(key)) {
            if (s.address.isNull() || s.port == 0)
                continue;
            const QPair<QHostAddress, quint16> entry(s.address, s.port);
            if (!out.contains(entry))
                out.append(entry);
        }
    }
    return out;
}

void LANServiceManager::start(const QString& userId, const QString& userName)
{
    // The flag becomes true only when the listener reports ready.
    if (m_isAdvertising) {
        logLine(kLog + QStringLiteral("Already started"));
        return;
    }
    m_currentUserId = userId;
    m_currentUserName = userName;
    startAdvertising(userId, userName);
    startBrowsing();
}

void LANServiceManager::stop()
{
    stopAdvertising();
    stopBrowsing();
    // With both stopped, no further report would clear the flag.
    setDiscoveryServiceDown(false);
    forgetPeers();
    // Reset so that a pending listener retry finds no user and does nothing.
    m_currentUserId.reset();
    m_currentUserName.reset();
}

void LANServiceManager::refresh()
{
    // Refresh has no effect before start().
    if (!m_currentUserId || !m_currentUserName)
        return;
    stopBrowsing();
    forgetPeers();
    QTimer::singleShot(m_options.refreshDelayMs, this, [this] { startBrowsing(); });
}

void LANServiceManager::startAdvertising(const QString& userId, const QString& userName)
{
    dnssd::ServiceInfo info;
    const QString wanted = serviceNamePrefix + userId;
    // The name may be cut to the DNS label limit; isOwnService still recognizes it through the
    // listener's registered name.
    info.name = dnssd::truncateUtf8(wanted, dnssd::maxLabelBytes);
    if (info.name != wanted)
        logLine(kLog + QStringLiteral("Service name shortened to fit DNS-SD - ") + info.name);
    info.type = serviceType;
    info.txt = {
        {"userId", txtValue("userId", userId)},
        {"userName", txtValue("userName", userName)},
        {"version", txtValue("version", appVersion())},
    };

    auto* listener = new LANListener(m_backend, info, this);
    QString error;
    // On a failed listen, the current listener, if any, is left running and untouched.
    if (!listener->listen(m_options.listenAddress, m_options.listenPort, &error)) {
        delete listener;
        logLine(kLog + QStringLiteral("Failed to create listener - ") + error);
        return;
    }
    if (m_listener) {
        // A replaced listener is withdrawn, not left running beside the new one.
        m_listener->cancel();
        m_listener->deleteLater();
    }
    m_listener = listener;
    // The listener is captured so the handler can tell reports of the current listener from those
    // of a replaced one.
    connect(listener, &LANListener::stateChanged, this,
            [this, listener](dnssd::State s, const dnssd::Error& e) { handleListenerState(listener, s, e); });
    connect(listener, &LANListener::newConnection, this, &LANServiceManager::handleNewConnection);
    listener->start();
}

void LANServiceManager::handleListenerState(LANListener* from, dnssd::State state, const dnssd::Error& error)
{
    const bool current = from == m_listener;
    switch (state) {
    case dnssd::State::waiting:
        logLine(kLog + QStringLiteral("Listener waiting - ") + error.description());
        // Only the current listener's waiting report sets the down flag, in either direction.
        if (current)
            setDiscoveryServiceDown(error.serviceDown);
        break;
    case dnssd::State::failed:
        if (!current)
            break;
        setAdvertising(false);
        setListenerPort(std::nullopt);
        logLine(kLog + QStringLiteral("Listener failed - ") + error.description());
        // Retries with the stored user; if stop() reset it meanwhile, the timer does nothing.
        QTimer::singleShot(m_options.retryDelayMs, this, [this] {
            if (m_currentUserId && m_currentUserName)
                startAdvertising(*m_currentUserId, *m_currentUserName);
        });
        break;
    case dnssd::State::ready:
        if (!current)
            break;
        // The port is read from the listener that just became ready.
        setListenerPort(m_listener ? m_listener->port() : std::nullopt);
        setAdvertising(true);
        setDiscoveryServiceDown(false);
        logLine(kLog + QStringLiteral("Listening on port ") + QString::number(m_listenerPort.value_or(0)));
        break;
    case dnssd::State::cancelled:
        // Reports of a listener that was replaced change nothing of the current one.
        if (current || !m_listener) {
            setAdvertising(false);
            setListenerPort(std::nullopt);
        }
        logLine(kLog + QStringLiteral("Listener cancelled"));
        break;
    case dnssd::State::setup:
        break;
    }
}

void LANServiceManager::handleNewConnection(QTcpSocket* socket)
{
    // Goes through hostPort(), so an IPv4-mapped peer address prints as plain IPv4.
    const LANEndpoint remote = LANEndpoint::hostPort(socket->peerAddress(), socket->peerPort());
    logLine(kLog + QStringLiteral("New connection from ") + remote.description());
    // The socket tells only the remote address, so every other identity field holds "unknown".
    LANPeer placeholder;
    placeholder.id = QStringLiteral("unknown");
    placeholder.userId = QStringLiteral("unknown");
    placeholder.serviceName = QStringLiteral("unknown");
    placeholder.endpoint = remote;
    placeholder.appVersion = appVersion();
    placeholder.lastSeen = QDateTime::currentDateTimeUtc();
    placeholder.isConnected = false;
    if (!onConnectionAccepted) {
        // Nobody to take it: closed rather than left open and unread.
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Detached from its current parent so that parent's deletion does not take the socket with it;
    // the callback receives it.
    socket->setParent(nullptr);
    onConnectionAccepted(socket, placeholder);
}

void LANServiceManager::stopAdvertising()
{
    if (m_listener) {
        m_listener->cancel();
        m_listener->deleteLater();
        m_listener = nullptr;
    }
    setAdvertising(false);
    setListenerPort(std::nullopt);
}

void LANServiceManager::startBrowsing()
{
    std::unique_ptr<dnssd::Browser> created = m_backend->createBrowser(serviceType);
    // The browser's lifetime moves from the unique_ptr to Qt parenting under this object.
    dnssd::Browser* browser = created.release();
    browser->setParent(this);
    if (m_browser) {
        // A replaced browser is cancelled, not left running beside the new one.
        m_browser->cancel();
        m_browser->deleteLater();
    }
    m_browser = browser;
    connect(browser, &dnssd::Browser::stateChanged, this,
            [this, browser](dnssd::State s, const dnssd::Error& e) { handleBrowserState(browser, s, e); });
    // Results from a replaced browser are dropped.
    connect(browser, &dnssd::Browser::resultsChanged, this, [this, browser](const QList<dnssd::BrowseChange>& c) {
        if (browser == m_browser)
            handleBrowseResultsChanged(c);
    });
    browser->start();
}

void LANServiceManager::handleBrowserState(dnssd::Browser* from, dnssd::State state, const dnssd::Error& error)
{
    const bool current = from == m_browser;
    switch (state) {
    case dnssd::State::failed:
        if (!current)
            break;
        setBrowsing(false);
        logLine(kLog + QStringLiteral("Browser failed - ") + error.description());
        // Unlike the listener retry, this one does not depend on a stored user.
        QTimer::singleShot(m_options.retryDelayMs, this, [this] { startBrowsing(); });
        break;
    case dnssd::State::waiting:
        logLine(kLog + QStringLiteral("Browser waiting - ") + error.description());
        // Only sets the flag. The browser clears it when it reports ready, not when it stops
        // waiting.
        if (current && error.serviceDown)
            setDiscoveryServiceDown(true);
        break;
    case dnssd::State::ready:
        if (!current)
            break;
        setBrowsing(true);
        setDiscoveryServiceDown(false);
        logLine(kLog + QStringLiteral("Browser ready"));
        break;
    case dnssd::State::cancelled:
        if (current || !m_browser)
            setBrowsing(false);
        logLine(kLog + QStringLiteral("Browser cancelled"));
        break;
    case dnssd::State::setup:
        break;
    }
}

void LANServiceManager::handleBrowseResultsChanged(const QList<dnssd::BrowseChange>& changes)
{
    for (const dnssd::BrowseChange& c : changes) {
        switch (c.kind) {
        // The flag lets a changed result always update the peer; an added result may be skipped as
        // a repeat sighting.
        case dnssd::BrowseChange::Kind::added: handlePeerFound(c.result, false); break;
        case dnssd::BrowseChange::Kind::changed: handlePeerFound(c.result, true); break;
        case dnssd::BrowseChange::Kind::removed: handlePeerRemoved(c.result); break;
        }
    }
}

bool LANServiceManager::isOwnService(const dnssd::ServiceResult& result) const
{
    // The backend's own marker, then the plain service name, then the name as the network
    // registered it.
    if (result.isOwn)
        return true;
    if (m_currentUserId && result.name == serviceNamePrefix + *m_currentUserId)
        return true;
    // After the network renamed it ("talvek-u1 #2"), or after it had to be shortened.
    return m_listener && !m_listener->registeredName().isEmpty() && result.name == m_listener->registeredName();
}

void LANServiceManager::handlePeerFound(const dnssd::ServiceResult& result, bool changed)
{
    if (isOwnService(result))
        return;
    const QString userId = userIdFromServiceName(result.name);
    const QString key = serviceKey(result);
    // On a key's first sighting, its order and claim are recorded: "u1 #2" claims "u1", beside any
    // "u1" service.
    if (!m_firstSeen.contains(key)) {
        m_firstSeen.insert(key, ++m_seenCount);
        m_claims[claimedUserId(userId)].append(key);
    }
    QList<dnssd::ServiceResult>& sightings = m_sightings[key];
    bool known = false;
    for (dnssd::ServiceResult& s : sightings) {
        // Every stored sighting that matches is replaced; a new one is appended.
        if (s.sameSighting(result)) {
            s = result;
            known = true;
        }
    }
    if (!known)
        sightings.append(result);
    // Emitted for every sighting, including ones that go on to change nothing.
    emit peerSighted(userId);

    QString version = QStringLiteral("1.0");
    if (const auto v = result.txtValue("version"))
        version = QString::fromUtf8(*v);
    // A further sighting of a service already stored (another interface or protocol)
    // is the same peer: it changes nothing unless it tells something new.
    const auto existing = m_discoveredPeers.constFind(userId);
    // A repeat sighting with an unchanged version is skipped. For example, the same service seen
    // over IPv4 and then over IPv6 with version 1.0 stores the peer once.
    if (!changed && sightings.size() > 1 && existing != m_discoveredPeers.constEnd()
        && existing->appVersion == version)
        return;

    LANPeer peer;
    peer.id = userId;
    peer.userId = userId;
    peer.serviceName = result.name;
    peer.endpoint = LANEndpoint::service(result.name, result.type, result.domain, result.interfaceName);
    peer.appVersion = version;
    peer.lastSeen = QDateTime::currentDateTimeUtc();
    peer.isConnected = false;
    // In place: one more service costs one insertion, not a copy of all seen.
    m_discoveredPeers.insert(userId, peer);
    emit discoveredPeerChanged(userId);
    emit discoveredPeersChanged(m_discoveredPeers);
    logLine(kLog + QStringLiteral("Discovered peer ") + userId);
}

void LANServiceManager::handlePeerRemoved(const dnssd::ServiceResult& result)
{
    const QString userId = userIdFromServiceName(result.name);
    const QString key = serviceKey(result);
    auto it = m_sightings.find(key);
    if (it != m_sightings.end()) {
        // Only matching sightings are removed. While others remain, the peer stays.
        it->removeIf([&](const dnssd::ServiceResult& s) { return s.sameSighting(result); });
        if (!it->isEmpty())
            return; // still seen elsewhere
        m_sightings.erase(it);
        m_firstSeen.remove(key);
        // The claim is found the same way it was made, by stripping any " #n".
        const QString claimed = claimedUserId(userId);
        auto claim = m_claims.find(claimed);
        if (claim != m_claims.end()) {
            claim->removeOne(key);
            if (claim->isEmpty())
                m_claims.erase(claim);
        }
    }
    // Runs for an unknown key as well; signals go out only if the user id was present.
    if (m_discoveredPeers.remove(userId)) {
        emit discoveredPeerChanged(userId);
        emit discoveredPeersChanged(m_discoveredPeers);
    }
    logLine(kLog + QStringLiteral("Peer removed ") + userId);
}

void LANServiceManager::stopBrowsing()
{
    if (m_browser) {
        m_browser->cancel();
        m_browser->deleteLater();
        m_browser = nullptr;
    }
    setBrowsing(false);
}

void LANServiceManager::forgetPeers()
{
    // All tracking is cleared together, then an empty map is published, which the registry takes
    // as everything gone.
    m_sightings.clear();
    m_firstSeen.clear();
    m_claims.clear();
    setDiscoveredPeers({});
}

void LANServiceManager::setAdvertising(bool on)
{
    // Like the other setters, this one emits only on a real change.
    if (m_isAdvertising == on)
        return;
    m_isAdvertising = on;
    emit isAdvertisingChanged(on);
}

void LANServiceManager::setBrowsing(bool on)
{
    if (m_isBrowsing == on)
        return;
    m_isBrowsing = on;
    emit isBrowsingChanged(on);
}

void LANServiceManager::setListenerPort(std::optional<quint16> port)
{
    if (m_listenerPort == port)
        return;
    m_listenerPort = port;
    emit listenerPortChanged();
}

void LANServiceManager::setDiscoveryServiceDown(bool down)
{
    if (m_discoveryServiceDown == down)
        return;
    m_discoveryServiceDown = down;
    // Once per outage, however often the listener and browser report waiting.
    if (down)
        logLine(kLog + QStringLiteral("The local discovery service is not running"));
    emit discoveryServiceDownChanged(down);
}

void LANServiceManager::setDiscoveredPeers(const LANPeerMap& peers)
{
    // Used only to publish the empty map of forgetPeers(); the other changes insert or remove in
    // place.
    m_discoveredPeers = peers;
    emit discoveredPeersChanged(m_discoveredPeers);
}
