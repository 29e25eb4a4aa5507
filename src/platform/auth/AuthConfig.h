#pragma once
// The auth configuration: one JSON file, <XDG config home>/brelvo/auth.json, read once at
// start. Every member is optional; what is missing takes the built-in default. The file
// holds no secret: client ids, issuers, endpoints and public key sets only.
//
// {
//   "backend": "embedded",                 // or "remote": a brelvo-cloud server
//   "server_url": "wss://cloud.example.org:8443/v1", // the remote backend's server (wss only),
//                                          // or a list of the same cloud's servers, tried in turn
//   "ca_file": "/path/ca.pem",             // certificates trusted besides the system's
//   "allow_emulated_providers": true,      // default: true for the embedded backend
//   "accounts_file": "/path/accounts.sqlite", // default: beside the embedded cloud's data
//   "providers": {
//     "google": { "client_id": "...", "issuers": [...], "algorithms": ["RS256"],
//                 "jwks_uri": "...", "jwks_file": "/path/keys.json", "jwks": {"keys": [...]},
//                 "authorization_endpoint": "...", "token_endpoint": "..." },
//     "apple":  { ... same members ... },
//     "custom": { ... same members, plus "subject_claim" (default "uid") and
//                 "max_lifetime_seconds" (default 3600) ... },
//     "zoho":   { "client_id": "1000....", "token_exchange_url": "https://host/zohoAuth" }
//   }
// }
// Google's "client_secret" is the secret of an installed application, which the provider
// does not treat as confidential; it still lives here, never in the code.
// Members the auth layer does not read itself (e.g. a provider's own endpoints) stay
// available to the sign-in flows through `raw`.
#include "platform/crypto/Jws.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

struct ProviderConfig {
    QStringList clientIds; // accepted audiences; empty means the provider is not configured
    QStringList issuers;
    QList<crypto::JwsAlgorithm> algorithms;
    QString jwksUri;
    QString jwksFile;
    QJsonObject jwks;
    QString subjectClaim = QStringLiteral("sub");
    qint64 maxLifetimeSeconds = 0; // 0: no limit beyond "exp"
    QJsonObject raw;
    QString clientSecret; // the installed client's secret, where the provider issues one
};

// Sign-in with the real providers through the system browser.
struct ZohoConfig {
    QString clientId;         // empty: the embedded backend's own page stands in
    QString tokenExchangeUrl; // the backend's "/zohoAuth"; empty: the embedded exchange
};

struct AuthConfig {
    QString backend = QStringLiteral("embedded");
    QList<QUrl> serverUrls; // the remote backend's servers, in the order they are tried
    // Extra CA certificates (PEM) trusted besides the system's: for the remote backend's
    // server and the https requests of sign-in (key sets, token endpoints, the token exchange).
    QString caFile;
    bool allowEmulatedProviders = true;
    QString accountsFile; // empty: the default location
    ProviderConfig google;
    ProviderConfig apple;
    ProviderConfig custom;
    QJsonObject raw;
    QStringList problems; // members that were ignored, for the log

    // -- Sign-in with the real providers --
    ZohoConfig zoho;

    static AuthConfig defaults();
    // The defaults overlaid with the file. A missing file gives the defaults; an unreadable
    // or malformed file gives the defaults and a problem.
    static AuthConfig load(const QString& path);
    static AuthConfig fromJson(const QJsonObject& object);
    // <XDG config home>/brelvo/auth.json
    static QString defaultPath();
};
