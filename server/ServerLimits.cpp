/*
 * Turns the configuration into admission decisions and writes the error text each refusal carries.
 * Every connection keeps a Bucket from bucket(), and admitFrame refills and debits it once per
 * incoming frame. The other admit methods compare a count against a configured or fixed cap. They
 * return a CloudError on refusal, or nothing when the request may go on. front() and hello() copy
 * the same numbers out, to the HTTP front and to the client's greeting.
 */
#include "ServerLimits.h"

#include "FrameScan.h"
#include "HttpFront.h"

#include <QHostAddress>

#include <algorithm>

namespace {

CloudError tooMuch(const QString& what)
{
    return CloudError(CloudError::Code::ResourceExhausted, what);
}

} // namespace

QString ServerLimits::clientKey(const QString& address)
{
    QHostAddress a(address);
    bool mapped = false;
    const quint32 v4 = a.toIPv4Address(&mapped); // also an IPv4 address mapped into IPv6
    if (mapped)
        return QHostAddress(v4).toString();
    if (a.protocol() != QAbstractSocket::IPv6Protocol)
        return address;
    Q_IPV6ADDR bytes = a.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

// Starts full: the whole request burst and max_message_bytes of byte credit, with the refill clock
// set to now.
ServerLimits::Bucket ServerLimits::bucket() const
{
    Bucket b;
    b.tokens = m_config.burst;
    b.byteTokens = double(m_config.maxMessageBytes);
    b.refilled = std::chrono::steady_clock::now();
    return b;
}

bool ServerLimits::take(Bucket& b, qint64 bytes) const
{
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - b.refilled).count();
    b.refilled = now;
    b.tokens = std::min(m_config.burst, b.tokens + seconds * m_config.requestsPerSecond);
    b.byteTokens = std::min(double(m_config.maxMessageBytes), b.byteTokens + seconds * m_config.bytesPerSecond);
    if (b.tokens < 1 || b.byteTokens < double(bytes))
        return false;
    b.tokens -= 1;
    b.byteTokens -= double(bytes);
    return true;
}

std::optional<CloudError> ServerLimits::admitFrame(Bucket& b, const QString& text) const
{
    // The size is counted in UTF-8 bytes, as sent on the wire, not in QString's UTF-16 units.
    const qint64 bytes = framescan::utf8Length(text);
    const bool tooLarge = bytes > m_config.maxMessageBytes;
    // A too-large frame is debited as a request with zero bytes, so a flood of oversized frames
    // still drains the request count. When the bucket is short, the rate error is returned instead
    // of the size error.
    if (!take(b, tooLarge ? 0 : bytes))
        return tooMuch(QStringLiteral("Too many requests: at most %1 a second and %2 bytes a second")
                           .arg(m_config.requestsPerSecond)
                           .arg(qint64(m_config.bytesPerSecond)));
    if (tooLarge)
        return tooMuch(QStringLiteral("The message is larger than %1 bytes").arg(m_config.maxMessageBytes));
    return std::nullopt;
}

QJsonObject ServerLimits::hello() const
{
    return QJsonObject{{QStringLiteral("max_message_bytes"), double(m_config.maxMessageBytes)},
                       {QStringLiteral("requests_per_second"), m_config.requestsPerSecond},
                       {QStringLiteral("bytes_per_second"), m_config.bytesPerSecond},
                       {QStringLiteral("burst"), m_config.burst}};
}

FrontLimits ServerLimits::front() const
{
    FrontLimits limits;
    limits.maxConnections = m_config.maxConnections;
    limits.maxPerAddress = m_config.maxConnectionsPerAddress;
    limits.frameMs = int(m_config.frameSeconds * 1000);
    limits.handshakesPerSecond = m_config.handshakesPerSecond;
    limits.maxHandshakesWaiting = m_config.maxHandshakesWaiting;
    limits.maxHandshakesWaitingPerClient = m_config.maxHandshakesWaitingPerAddress;
    limits.maxBufferedBytes = m_config.maxBufferedBytes;
    limits.maxBufferedBytesPerClient = m_config.maxBufferedBytesPerClient;
    // The connection's bytes are read at its rate, with the same burst as the frames' bucket.
    limits.bytesPerSecond = m_config.bytesPerSecond;
    // Setting the byte burst to max_message_bytes lets one full-size message be read at once after
    // an idle spell.
    limits.byteBurst = m_config.maxMessageBytes;
    limits.trustedProxies = m_config.trustedProxies;
    return limits;
}

// Replacing an existing id does not grow the count, so it passes even at the cap. Example: with a
// limit of 200 and 200 held, a new id is refused but a reused id is accepted.
std::optional<CloudError> ServerLimits::admitListener(qsizetype held, bool replacing) const
{
    if (!replacing && held >= m_config.maxListeners)
        return tooMuch(QStringLiteral("At most %1 listeners on one connection").arg(m_config.maxListeners));
    return std::nullopt;
}

// The refusal is InvalidArgument, unlike the ResourceExhausted used for the rate and listener
// refusals.
std::optional<CloudError> ServerLimits::admitResume(qsizetype ids) const
{
    if (ids > m_config.maxQueryDocuments)
        return CloudError(CloudError::Code::InvalidArgument,
                          QStringLiteral("A resume names at most %1 documents").arg(m_config.maxQueryDocuments));
    return std::nullopt;
}

std::optional<CloudError> ServerLimits::admitCommit(qsizetype writes)
{
    if (writes > kMaxBatchWrites)
        return CloudError(CloudError::Code::InvalidArgument, QStringLiteral("A commit holds at most %1 writes").arg(kMaxBatchWrites));
    return std::nullopt;
}

