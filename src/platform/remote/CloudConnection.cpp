/*
 * Drives one socket through Idle, Connecting, Binding and Ready. start asks the endpoints for a
 * round of addresses, tryNext opens a fresh socket for each, the server's hello moves to Binding
 * and runs the binder, and bind's end makes the connection Ready. Requests enter m_waiting through
 * submit; pump sends them in order under a local copy of the server's request and byte buckets,
 * and write parks each in m_onWire by id until onText matches its reply. A lost socket lands in
 * onDisconnected, which requeues unanswered reads, fails the rest, and tries the next address or
 * schedules a backoff; replies reach callers queued through finish.
 */
#include "platform/remote/CloudConnection.h"

#include "platform/cloud/CloudClock.h"
#include "platform/cloud/CloudWire.h"
#include "platform/log/Log.h"

#include <cmath>

#include <QFile>
#include <QJsonDocument>
#include <QPromise>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QWebSocket>

#include <qcoro/qcorofuture.h>

#include <algorithm>

namespace {

// Backoff bounds for scheduleReconnect: 250 ms doubled per failure, never above 10 s.
constexpr int kFirstRetryMs = 250;
constexpr int kLongestRetryMs = 10000;
constexpr int kKeepAliveMs = 10000; // a ping after this long without a word
constexpr int kProbeMs = 1000;      // the same while replies are due
// Of the server's burst, what the client leaves unused: the server refills by the time frames
// reach it, which a delay of a first frame can leave behind the client's count.
constexpr double kBurstMarginSeconds = 0.25;

// Microseconds on the local clock, the base that noteServerTime compares the server's time
// against.
qint64 localMicros()
{
    return CloudTimestamp::now().microsSinceEpoch();
}

// Reads are safe to send again after a reconnect; a write may have landed already.
bool resendable(const QString& op)
{
    return op == QLatin1String("get") || op == QLatin1String("query");
}

// Only TLS: the connection carries tokens and passwords.
QList<QUrl> tlsOnly(const QList<QUrl>& urls)
{
    QList<QUrl> kept;
    for (const QUrl& url : urls) {
        // A non-wss URL is dropped with a log line (user info stripped), an empty one silently.
        if (url.scheme() == QLatin1String("wss"))
            kept.append(url);
        else if (!url.isEmpty())
            logLine(QStringLiteral("CloudConnection: The server URL must start with wss://; ignoring ") + url.toString(QUrl::RemoveUserInfo));
    }
    return kept;
}

} // namespace

CloudConnection::CloudConnection(CloudServerSettings settings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_endpoints(tlsOnly(m_settings.urls()))
{
    m_reconnect.setSingleShot(true);
    connect(&m_reconnect, &QTimer::timeout, this, &CloudConnection::start);
    // Polled every half second while requests wait; expireWaiting stops it once the queue empties.
    m_expiry.setInterval(500);
    connect(&m_expiry, &QTimer::timeout, this, &CloudConnection::expireWaiting);
    m_connectTimer.setSingleShot(true);
    // An address that gives no hello within m_connectTimeoutMs is aborted; abortSocket leads into
    // onDisconnected, which moves on to the next address.
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        if (m_state != State::Connecting || !m_socket)
            return;
        if (m_failures == 0) // said once, not again in every round of an outage
            logLine(QStringLiteral("CloudConnection: No answer from ") + m_current->describe() + QStringLiteral(" in time"));
        abortSocket();
    });
    connect(&m_keepAlive, &QTimer::timeout, this, &CloudConnection::keepAlive);
    m_pace.setSingleShot(true);
    connect(&m_pace, &QTimer::timeout, this, &CloudConnection::pump);
    // The timers stay wired, but m_usable false makes start a no-op and submit refuse every
    // request.
    if (m_endpoints.urls().isEmpty()) {
        m_usable = false;
        logLine(QStringLiteral("CloudConnection: The server URL must start with wss://; the cloud is unavailable"));
        return;
    }
    m_ssl = QSslConfiguration::defaultConfiguration();
    m_ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!m_settings.caFile.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(m_settings.caFile, QSsl::Pem);
        if (extra.isEmpty())
            logLine(QStringLiteral("CloudConnection: No certificate could be read from the CA file ") + m_settings.caFile);
        // An unreadable CA file only logs; the default CAs are kept either way.
        m_ssl.setCaCertificates(m_ssl.caCertificates() + extra);
    }
}

CloudConnection::~CloudConnection()
{
    // Bumping the generation makes any binding still in progress count as stale.
    ++m_generation;
    // Answered now: a request's waiter resumes from its own event loop later.
    CloudReply gone;
    gone.error = CloudError(CloudError::Code::Cancelled, QStringLiteral("The cloud connection was closed."));
    // Called directly, not through finish, since a call queued on this object is dropped once it
    // is destroyed.
    for (Pending& p : m_waiting)
        if (p.done)
            p.done(gone);
    for (auto it = m_onWire.begin(); it != m_onWire.end(); ++it)
        if (it->done)
            it->done(gone);
    m_waiting.clear();
    m_onWire.clear();
    if (m_socket) {
        // Detached first so the abort's state change cannot reach onDisconnected on an object
        // being destroyed.
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void CloudConnection::start()
{
    // A call while connecting, binding or connected does nothing.
    if (!m_usable || m_state != State::Idle)
        return;
    // Stopping the backoff timer keeps a manual start and the scheduled one from both running.
    m_reconnect.stop();
    m_state = State::Connecting;
    m_current.reset();
    m_expiry.start();
    // A new round: the names are looked up again, and the address last up comes last.
    m_endpoints.beginRound(this, [this] {
        // The lookups end later, so the state is checked again before any address is tried.
        if (m_state == State::Connecting && !m_socket)
            tryNext();
    });
}

void CloudConnection::tryNext()
{
    // The previous address's socket and timers go first, so one socket at most is live.
    dropSocket();
    m_current = m_endpoints.next();
    if (!m_current) {
        // Every address of this round failed: the next round after the backoff.
        m_state = State::Idle;
        scheduleReconnect();
        return;
    }
    m_state = State::Connecting;
    open(*m_current);
}

void CloudConnection::open(const CloudEndpoint& endpoint)
{
    // Parented to the connection, so a socket not yet deleted dies with it.
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_socket = socket;
    socket->setSslConfiguration(m_ssl);
    connect(socket, &QWebSocket::connected, this, &CloudConnection::onConnected);
    // A refused connect never reports `disconnected`; the state change covers both.
    connect(socket, &QWebSocket::stateChanged, this, [this](QAbstractSocket::SocketState s) {
        if (s == QAbstractSocket::UnconnectedState)
            onDisconnected();
    });
    connect(socket, &QWebSocket::textMessageReceived, this, &CloudConnection::onText);
    connect(socket, &QWebSocket::pong, this, [this] {
        // A pong counts as hearing from the server and closes the outstanding ping.
        m_lastHeard.restart();
        m_pingSent.invalidate();
    });
    connect(socket, &QWebSocket::sslErrors, this, [](const QList<QSslError>& errors) {
        // Never ignored: the connection fails and the next address is tried.
        logLine(QStringLiteral("CloudConnection: The server's certificate is refused: ") +
                (errors.isEmpty() ? QString() : errors.first().errorString()));
    });
    // Started before open, so an open that hangs is also bounded.
    m_connectTimer.start(m_connectTimeoutMs);
    socket->open(endpoint.target());
    // Nothing more to do when m_socket changed while opening, or when the endpoint connects by
    // name.
    if (m_socket != socket || endpoint.address.isNull())
        return;
    // One address of a name: the certificate must still name the host, not the address.
    if (auto* tls = socket->findChild<QSslSocket*>()) {
        tls->setPeerVerifyName(endpoint.url.host());
        return;
    }
    // Without the TLS child the host name can't be verified against one address, so the same URL
    // is reopened by name; a null address ends the recursion at one level.
    logLine(QStringLiteral("CloudConnection: Cannot pick one address of ") + endpoint.url.host() + QStringLiteral("; connecting by the name"));
    dropSocket();
    open(CloudEndpoint{endpoint.url, QHostAddress()});
}

void CloudConnection::dropSocket()
{
    // Timers stop even with no socket, so no stale keep-alive or connect timeout fires later.
    m_connectTimer.stop();
    m_keepAlive.stop();
    m_pingSent.invalidate();
    if (!m_socket)
        return;
    // Detached before the abort so its state change doesn't run onDisconnected; deleteLater
    // because this may run inside the socket's own signal.
    QWebSocket* socket = std::exchange(m_socket, nullptr);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void CloudConnection::abortSocket()
{
    QWebSocket* socket = m_socket;
    if (!socket)
        return;
    socket->abort();
    // If the abort's state change already ran onDisconnected, the state is Idle or the socket was
    // replaced, and the second call is skipped.
    if (m_socket == socket && m_state != State::Idle)
        onDisconnected(); // in case the socket said nothing
}

void CloudConnection::onConnected()
{
    m_lastHeard.restart();
    m_pingSent.invalidate();
    // The probe period is a quarter of the pong deadline, kept within 50–1000 ms: with the 10 s
    // default, 2500 becomes 1000 ms.
    m_keepAlive.start(std::clamp(m_pongDeadlineMs / 4, 50, kProbeMs));
    // The server speaks first (its hello); binding starts then.
}

void CloudConnection::keepAlive()
{
    if (!m_socket || m_state == State::Idle)
        return;
    // A ping unanswered past the deadline means the server is gone; anything heard meanwhile
    // clears m_pingSent.
    if (m_pingSent.isValid() && m_pingSent.elapsed() > m_pongDeadlineMs) {
        logLine(QStringLiteral("CloudConnection: The server stopped answering; reconnecting"));
        abortSocket();
        return;
    }
    // While replies are due, silence is asked about sooner.
    const int quietMs = m_onWire.isEmpty() && m_state == State::Ready ? kKeepAliveMs : std::min(kProbeMs, m_pongDeadlineMs);
    // One ping at a time: no second ping goes out while one waits.
    if (!m_pingSent.isValid() && m_lastHeard.elapsed() >= quietMs) {
        m_socket->ping();
        m_pingSent.start();
    }
}

void CloudConnection::handleHello(const QJsonObject& hello)
{
    // A hello after Connecting, such as a repeated one, is ignored.
    if (m_state != State::Connecting)
        return;
    m_connectTimer.stop();
    // A limit that is absent or not positive keeps the value from before, the default or an
    // earlier server's.
    const QJsonObject limits = hello.value(QStringLiteral("limits")).toObject();
    const qint64 maxBytes = limits.value(QStringLiteral("max_message_bytes")).toInteger(0);
    if (maxBytes > 0)
        m_maxMessageBytes = maxBytes;
    const double rate = limits.value(QStringLiteral("requests_per_second")).toDouble(0);
    if (rate > 0)
        m_requestsPerSecond = rate;
    const double burst = limits.value(QStringLiteral("burst")).toDouble(0);
    if (burst > 0)
        m_burst = burst;
    const double bytesRate = limits.value(QStringLiteral("bytes_per_second")).toDouble(0);
    if (bytesRate > 0)
        m_bytesPerSecond = bytesRate;
    // A new connection's buckets on the server start full.
    m_tokens = std::max(1.0, m_burst - m_requestsPerSecond * kBurstMarginSeconds);
    m_byteTokens = double(m_maxMessageBytes);
    m_refilled.start();
    // No round trip is known for the hello, so its server_time is taken as of now.
    noteServerTime(hello, -1);
    m_state = State::Binding;
    bind();
}

QCoro::Task<> CloudConnection::bind()
{
    QPointer<CloudConnection> self(this);
    // Captured before the binder runs; any disconnect or new connect bumps m_generation and makes
    // this binding's end a no-op.
    const quint64 generation = ++m_generation;
    // In Binding, pump sends only Binding-phase requests, the binder's own.
    pump();
    // A copy: the binder's captures must outlive this binding even if it is replaced meanwhile.
    if (std::function<QCoro::Task<>()> binder = m_binder) {
        auto binding = binder();
        co_await std::move(binding);
    }
    // The object may be gone, or the connection lost or replaced, while the binder ran.
    if (!self || generation != self->m_generation || self->m_state != State::Binding)
        co_return;
    self->m_state = State::Ready;
    // A bound connection resets the backoff and marks this address up, so the next round tries it
    // last.
    self->m_failures = 0;
    self->m_endpoints.markUp(*self->m_current);
    logLine(QStringLiteral("CloudConnection: Connected to ") + self->m_current->describe());
    // Ready-phase requests held back during binding go out now, before listeners hear ready.
    self->pump();
    emit self->ready();
}

void CloudConnection::onDisconnected()
{
    if (m_state == State::Idle)
        return;
    const State was = m_state;
    // Idle first and a new generation, so a repeated call returns at once and a running bind ends
    // without effect.
    m_state = State::Idle;
    ++m_generation;
    m_connectTimer.stop();
    m_keepAlive.stop();
    // Reads go out again after the reconnect; other requests may have landed, so they end.
    QList<Pending> ended;
    QList<Pending> again;
    for (auto it = m_onWire.begin(); it != m_onWire.end(); ++it)
        (resendable(it->op) && it->phase == Phase::Ready ? again : ended).append(std::move(it.value()));
    m_onWire.clear();
    // Sorted by falling id and pushed to the front one by one, they keep their order ahead of the
    // queue: ids 5, 3, 7 become 7, 5, 3, then 3, 5, 7 at the front.
    std::sort(again.begin(), again.end(), [](const Pending& a, const Pending& b) { return a.id > b.id; });
    for (Pending& p : again)
        m_waiting.push_front(std::move(p));
    CloudReply lost;
    lost.error = CloudError(CloudError::Code::Unavailable, QStringLiteral("The connection to the cloud server was lost."));
    for (Pending& p : ended)
        finish(std::move(p), lost);
    // Requests of the binding phase that never went out belong to the lost connection.
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (it->phase == Phase::Binding) {
            finish(std::move(*it), lost);
            it = m_waiting.erase(it);
        } else {
            ++it;
        }
    }
    // connectionLost is emitted only when the connection had got past Connecting.
    if (was == State::Binding || was == State::Ready) {
        logLine(QStringLiteral("CloudConnection: The connection to the cloud server was lost; reconnecting"));
        emit connectionLost();
    }
    if (was == State::Ready) {
        // Closed for not signing in, with nothing to send: connected again by the next request.
        const bool idleSignedOut = m_socket && m_socket->closeCode() == QWebSocketProtocol::CloseCodePolicyViolated &&
                                   m_sessionUser.uid.isEmpty() && m_waiting.empty();
        dropSocket();
        if (!idleSignedOut)
            scheduleReconnect();
        return;
    }
    // This address never got through: the next one at once.
    if (m_endpoints.hasNext() && m_failures == 0)
        logLine(QStringLiteral("CloudConnection: Cannot reach ") + m_current->describe() + QStringLiteral("; trying the next address"));
    tryNext();
}

void CloudConnection::scheduleReconnect()
{
    // The shift stops at 6, where 250 << 6 = 16000 is capped to 10000; failures 0 gives 250,
    // failures 2 gives 1000.
    const int base = std::min(kLongestRetryMs, kFirstRetryMs << std::min(m_failures, 6));
    ++m_failures;
    const int jitter = int(QRandomGenerator::global()->bounded(base / 2 + 1));
    // Three quarters of the base plus up to half of it: base 1000 waits 750–1250 ms.
    m_reconnect.start(base * 3 / 4 + jitter);
}

void CloudConnection::reconnect()
{
    // Only a Ready connection is aborted; the lost-connection path then reconnects and binds
    // again.
    if (m_socket && m_state == State::Ready)
        abortSocket();
}

void CloudConnection::dropForTest()
{
    // Unlike reconnect, only the socket's own state change reaches onDisconnected.
    if (m_socket)
        m_socket->abort();
}

void CloudConnection::setSessionUser(const CloudUser& user)
{
    // sessionUserChanged is emitted only for a different user.
    if (user == m_sessionUser)
        return;
    m_sessionUser = user;
    emit sessionUserChanged();
}

void CloudConnection::noteServerTime(const QJsonObject& frame, qint64 roundTripMicros)
{
    const QJsonValue st = frame.value(QStringLiteral("server_time"));
    if (!st.isDouble())
        return;
    const qint64 now = localMicros();
    // The reply is placed at the middle of the round trip: with 40000 µs, the server time is
    // compared with now − 20000.
    const qint64 sample = qint64(st.toDouble()) - (roundTripMicros >= 0 ? now - roundTripMicros / 2 : now);
    if (!m_offsetKnown) {
        m_offset = sample;
        m_offsetKnown = true;
    } else {
        // Later samples move the offset an eighth of the way: offset 800 and sample 1600 give 900.
        m_offset += (sample - m_offset) / 8;
    }
    cloudclock::setOffsetMicros(m_offset);
}

void CloudConnection::onText(const QString& text)
{
    // Any frame counts as the server answering, so a pending ping is cleared.
    m_lastHeard.restart();
    m_pingSent.invalidate();
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (!doc.isObject()) {
        logLine(QStringLiteral("CloudConnection: Ignoring a frame that is not a JSON object"));
        return;
    }
    const QJsonObject frame = doc.object();
    const QString type = frame.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("hello")) {
        handleHello(frame);
        return;
    }
    // A frame with a type is an event, not a reply.
    if (!type.isEmpty()) {
        noteServerTime(frame, -1);
        emit event(frame);
        return;
    }
    const QJsonValue idValue = frame.value(QStringLiteral("id"));
    // A frame with neither type nor numeric id is only logged.
    if (!idValue.isDouble()) {
        logLine(QStringLiteral("CloudConnection: The server refused a frame: ") +
                cloudwire::decodeError(frame.value(QStringLiteral("error"))).toString());
        return;
    }
    auto it = m_onWire.find(qint64(idValue.toDouble()));
    // An id not on the wire (e.g. failed already when the connection dropped) is ignored; ids keep
    // rising across connections, so none repeats.
    if (it == m_onWire.end())
        return;
    Pending p = std::move(it.value());
    m_onWire.erase(it);
    // Nanoseconds since sending, in microseconds, for the round trip.
    noteServerTime(frame, p.sentAt.nsecsElapsed() / 1000);
    CloudReply reply;
    reply.frame = frame;
    reply.ok = frame.value(QStringLiteral("ok")).toBool(false);
    if (!reply.ok)
        reply.error = cloudwire::decodeError(frame.value(QStringLiteral("error")));
    if (!reply.ok && reply.error.code() == CloudError::Code::ResourceExhausted &&
        reply.error.message().startsWith(QLatin1String("Too many requests")))
        m_tokens = std::min(m_tokens, 0.0); // the server's bucket is empty: start again from there
    finish(std::move(p), reply);
}

void CloudConnection::submit(Pending p)
{
    // The id is taken even for a refused request, so ids follow submission order.
    p.id = m_nextId++;
    p.queuedAt.start();
    if (!m_usable) {
        CloudReply refused;
        refused.error = CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud server's address is not a wss:// URL."));
        finish(std::move(p), refused);
        return;
    }
    m_waiting.push_back(std::move(p));
    // During a backoff the request waits for the reconnect timer rather than starting early.
    if (m_state == State::Idle && !m_reconnect.isActive())
        start();
    pump();
    if (!m_waiting.empty())
        m_expiry.start();
}

void CloudConnection::pump()
{
    if (m_state != State::Binding && m_state != State::Ready)
        return;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        // While binding, Ready-phase requests are stepped over but keep their place.
        if (m_state != State::Ready && it->phase != Phase::Binding) {
            ++it;
            continue;
        }
        QJsonObject frame = it->args;
        frame.insert(QStringLiteral("id"), it->id);
        frame.insert(QStringLiteral("op"), it->op);
        const QByteArray bytes = QJsonDocument(frame).toJson(QJsonDocument::Compact);
        qint64 waitMs = 0;
        // In order: the first that must wait holds the later ones too.
        if (bytes.size() <= m_maxMessageBytes && !takeTokens(bytes.size(), &waitMs)) {
            if (!m_pace.isActive())
                m_pace.start(int(std::clamp<qint64>(waitMs, 1, 1000)));
            return;
        }
        Pending p = std::move(*it);
        it = m_waiting.erase(it);
        write(p, bytes);
    }
}

bool CloudConnection::takeTokens(qint64 bytes, qint64* waitMs)
{
    // Both buckets refill for the time since the last call, each up to its cap.
    const double seconds = m_refilled.isValid() ? double(m_refilled.nsecsElapsed()) / 1e9 : 0;
    m_refilled.start();
    const double burst = std::max(1.0, m_burst - m_requestsPerSecond * kBurstMarginSeconds);
    m_tokens = std::min(burst, m_tokens + seconds * m_requestsPerSecond);
    // The byte bucket holds at most one full message, so any frame within the limit can eventually
    // fit.
    m_byteTokens = std::min(double(m_maxMessageBytes), m_byteTokens + seconds * m_bytesPerSecond);
    if (m_tokens >= 1 && m_byteTokens >= double(bytes)) {
        m_tokens -= 1;
        m_byteTokens -= double(bytes);
        return true;
    }
    // Tokens 0.4 at 100 a second wait (1 − 0.4) / 100 = 6 ms; 3000 bytes with 1000 held at 1048576
    // a second wait about 2 ms; the longer, 6 ms, is returned.
    const double forRequest = m_tokens >= 1 ? 0 : (1 - m_tokens) / m_requestsPerSecond;
    const double forBytes = m_byteTokens >= double(bytes) ? 0 : (double(bytes) - m_byteTokens) / m_bytesPerSecond;
    *waitMs = qint64(std::ceil(std::max(forRequest, forBytes) * 1000));
    return false;
}

void CloudConnection::write(Pending& p, const QByteArray& bytes)
{
    // Too large for the server: failed ResourceExhausted without being sent.
    if (bytes.size() > m_maxMessageBytes) {
        CloudReply tooLarge;
        tooLarge.error = CloudError(CloudError::Code::ResourceExhausted,
                                    QStringLiteral("The request is larger than the cloud server accepts (%1 bytes at most).")
                                        .arg(m_maxMessageBytes));
        finish(std::move(p), tooLarge);
        return;
    }
    p.sentAt.start();
    // The id is read before the move empties p.
    const qint64 id = p.id;
    m_onWire.insert(id, std::move(p));
    m_socket->sendTextMessage(QString::fromUtf8(bytes));
}

void CloudConnection::expireWaiting()
{
    CloudReply late;
    late.error = CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud server cannot be reached."));
    // Connected, a request that still waits was held by the rate, not by the connection.
    if (m_state == State::Ready) // connected: what waited, waited for the server's rate
        late.error = CloudError(
            CloudError::Code::ResourceExhausted,
            QStringLiteral("Too many requests at once: the cloud server takes %1 a second.").arg(m_requestsPerSecond));
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        // Only requests not yet sent expire; those on the wire wait for their reply or a
        // disconnect.
        if (it->queuedAt.elapsed() > m_waitLimitMs) {
            finish(std::move(*it), late);
            it = m_waiting.erase(it);
        } else {
            ++it;
        }
    }
    if (m_waiting.empty())
        m_expiry.stop();
}

void CloudConnection::finish(Pending p, const CloudReply& reply)
{
    // send gives no callback, so its reply and errors are dropped here.
    if (!p.done)
        return;
    // Always queued, never inside the call that asked.
    QMetaObject::invokeMethod(this, [done = std::move(p.done), reply] { done(reply); }, Qt::QueuedConnection);
}

QCoro::Task<CloudReply> CloudConnection::request(QString op, QJsonObject args, Phase phase)
{
    // Shared, because the callback must be copyable and outlive this frame; the coroutine resumes
    // once done fills the future.
    auto promise = std::make_shared<QPromise<CloudReply>>();
    QFuture<CloudReply> future = promise->future();
    promise->start();
    Pending p;
    p.op = std::move(op);
    p.args = std::move(args);
    p.phase = phase;
    p.done = [promise](const CloudReply& reply) {
        promise->addResult(reply);
        promise->finish();
    };
    submit(std::move(p));
    CloudReply reply = co_await future;
    co_return reply;
}

void CloudConnection::send(QString op, QJsonObject args, Phase phase)
{
    Pending p;
    p.op = std::move(op);
    p.args = std::move(args);
    p.phase = phase;
    submit(std::move(p));
}
