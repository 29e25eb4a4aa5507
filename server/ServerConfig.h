#pragma once
// The server's configuration: one JSON file (see brelvo-cloud.example.json).
#include "platform/auth/AuthConfig.h"

#include <QString>
#include <QStringList>

struct ServerConfig {
    QString listenAddress = QStringLiteral("127.0.0.1");
    quint16 port = 8443;
    QString certFile;
    QString keyFile;
    QString database;  // a libpq connection string
    QString publicUrl; // where verification links point, e.g. https://cloud.example.org:8443
    bool emulatedProviders = false;
    QString issuerKeyFile; // the server's issuer key (made at first start): emulated providers, Zoho
    AuthConfig auth;       // providers: client ids, issuers, key sets, as in auth.json
    // Zoho sign-in's code exchange ("/zohoAuth"); off while the client id is empty. Its custom
    // tokens come from the issuer of `issuerKeyFile`.
    QString zohoClientId;
    QString zohoClientSecret;
    QString zohoAccountsUrl = QStringLiteral("https://accounts.%1"); // "%1": the region's domain
    QString smtpHost;
    quint16 smtpPort = 25;
    QString smtpFrom = QStringLiteral("brelvo-cloud@localhost");
    qint64 maxMessageBytes = 2 << 20;
    double requestsPerSecond = 100;
    double burst = 400;
    double bytesPerSecond = 1 << 20; // of frames per connection, with max_message_bytes as the burst
    int maxConnections = 20000;
    int maxConnectionsPerAddress = 200; // from one client address (an IPv6 /64 counts as one); 0: no cap
    double handshakesPerSecond = 250;   // TLS handshakes begun, the client addresses taken in turn
    int maxHandshakesWaiting = 4096;    // their turn, all together (the listen queue's size)
    int maxHandshakesWaitingPerAddress = 256; // their turn, of one client address
    qint64 maxBufferedBytes = 128 << 20; // held in unfinished frames and messages, all connections together
    qint64 maxBufferedBytesPerClient = 16 << 20; // of one client address
    // Proxies (addresses or subnets) whose connections begin with a PROXY protocol v2 header
    // naming the client: its address then counts in every per-address rule.
    QStringList trustedProxies;
    qint64 signInSeconds = 30;          // a connection not signed in by then is closed
    qint64 frameSeconds = 30;           // an unfinished frame older than this closes the connection
    int maxListeners = 200;             // per connection
    int maxQueryDocuments = 5000;       // in one query answer, one listener, or a resume's ids
    int signUpsAtOnce = 16;             // new accounts being hashed at once, from everyone
    int signUpsAtOncePerAddress = 2;    // of them from one client address
    int mailsPerAddressHour = 3;        // mails to one recipient address in an hour, whoever asks
    qint64 accessTokenSeconds = 900;
    qint64 refreshTokenSeconds = 30 * 24 * 3600;
    qint64 verificationSeconds = 3 * 24 * 3600;
    int passwordIterations = 600000;
    int hashThreads = 0;             // threads that hash passwords (sign-ins first); 0: one per core
    double clockMeasureSeconds = 60; // how often the database's clock is measured
    qint64 changesKept = 100000;
    // Whether a reply waits for the commit to reach the disk. Off still survives a restart of the
    // server or of PostgreSQL; only a crash of the machine can lose the last fraction of a second.
    bool synchronousCommit = true;
    // "/metrics" wants "Authorization: Bearer <token>" when set; empty: answered to clients on
    // this machine (loopback) only.
    QString metricsToken;
    // After SIGTERM, "/readyz" answers 503 this long before the server quits.
    qint64 shutdownDelayMs = 0;
    QString adminToken; // tests only: empty disables the administration operations
    qint64 clockOffsetMs = 0; // tests only: added to the server's clock (server_time and placeholders)
    qint64 localClockSkewMs = 0; // tests only: this machine's clock taken as off by this much

    // Problems make the server refuse to start; each names the member.
    static ServerConfig load(const QString& path, QStringList* problems);
};
