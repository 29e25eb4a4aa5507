#pragma once
// The limits of brelvo-cloud: what one connection may send (the frame size, a rate bucket of
// requests and of bytes per connection), the front's caps on connections, and the bounds a
// request is refused by before it runs (listeners, resumed ids, writes in a commit). Every
// refusal's error text is made here.
#include "ServerConfig.h"

#include "platform/cloud/CloudTypes.h"

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <optional>

struct FrontLimits;

class ServerLimits {
public:
    // Frames of a connection that is not signed in.
    static constexpr qint64 kSignedOutMessageBytes = 16 * 1024;
    // Writes in one request (commit).
    static constexpr int kMaxBatchWrites = 500;

    // One connection's rate: requests and bytes refilled by the second up to the burst.
    class Bucket {
        friend class ServerLimits;
        double tokens = 0;
        double byteTokens = 0; // of bytes_per_second
        std::chrono::steady_clock::time_point refilled;
    };

    explicit ServerLimits(const ServerConfig& config) : m_config(config) {}

    // The key per-address rules count a client by: an IPv4 address as is, an IPv6 address by its /64.
    static QString clientKey(const QString& address);

    // A new connection's bucket, full.
    Bucket bucket() const;
    // One frame from the bucket, before anything of it is parsed: the refusal (and nothing
    // taken) when it is too large or either bucket is short. A frame too large still counts
    // as a request; its bytes are not taken.
    std::optional<CloudError> admitFrame(Bucket& bucket, const QString& text) const;
    // The limits a client is told in "hello".
    QJsonObject hello() const;
    // The front's caps on connections.
    FrontLimits front() const;
    qint64 maxMessageBytes() const { return m_config.maxMessageBytes; }
    // A signed-in or trusted connection's frames, and a signed-out one's.
    qint64 trustedMessageBytes() const { return m_config.maxMessageBytes * 4; }
    int signInMs() const { return int(m_config.signInSeconds * 1000); }
    int maxQueryDocuments() const { return m_config.maxQueryDocuments; }

    // A new listener on a connection that holds `held` (`replacing` one of them, by its id).
    std::optional<CloudError> admitListener(qsizetype held, bool replacing) const;
    // A resumed listener naming `ids` documents.
    std::optional<CloudError> admitResume(qsizetype ids) const;
    // A commit of `writes` writes.
    static std::optional<CloudError> admitCommit(qsizetype writes);

private:
    bool take(Bucket& bucket, qint64 bytes) const;

    const ServerConfig& m_config;
};
