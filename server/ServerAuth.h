#pragma once
// The account operations of brelvo-cloud: sign-in with provider, custom and emulated tokens,
// e-mail and password accounts (with the delays after wrong passwords), sessions with
// short-lived access tokens bound to connections, the profile's name and proven contact address,
// and the HTTP routes of sign-in ("/verify" for mailed links, "/zohoAuth"). Passwords are hashed
// on threads of its own, sign-ins ahead of sign-ups. A connection is
// bound to an account only through `bind` and unbound only through `unbind`.
#include "MailLinks.h"
#include "Pg.h"
#include "PgAccounts.h"
#include "PgDocStore.h"
#include "ServerConfig.h"
#include "ServerListeners.h"
#include "ServerSessions.h"
#include "ServerStore.h"

#include "platform/auth/KeySetFetcher.h"
#include "platform/auth/LocalIssuer.h"
#include "platform/auth/TokenVerifier.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class HttpFront;
struct HttpRequest;
struct HttpResponse;
class ZohoCodeExchange;

class ServerAuth : public QObject {
public:
    using Id = ServerSessions::Id;

    ServerAuth(const ServerConfig& config, Pg& pg, PgDocStore& docs, PgAccounts& accounts, ServerSessions& sessions,
               ServerListeners& listeners, ServerStore& store, MailLinks& mail, QObject* parent = nullptr);
    ~ServerAuth() override;

    // Opens the issuer's key where tokens are issued here; false when it cannot be read or made.
    bool start(QString* error);
    void addRoutes(HttpFront& front);

    void opAuth(ServerSession& s, const Id& id, const QString& op, const QJsonObject& req);
    // Answers a sign-in: the session bound to the account, or the error.
    void signedIn(ServerSession& s, const Id& id, const AuthResult<Account>& account);
    void failAuth(ServerSession& s, const Id& id, const AuthError& error);
    // A session ended (here or on another server): its connections are told and unbound.
    void sessionEnded(const QString& key);

private:
    // Verifies a provider or custom token (its key set fetched first where needed) and signs in.
    QCoro::Task<> signInWithToken(QPointer<QWebSocket> socket, Id id, QByteArray token,
                                  QList<IssuerPolicy> policies, VerifyOptions verify, QString fullName);
    void signInWithPassword(ServerSession& s, const Id& id, bool create, const QString& email, const QString& password);
    // PBKDF2 on the hashing threads, sign-ins ahead of sign-ups; `done` runs on this thread.
    void hash(bool signUp, QByteArray secret, QByteArray salt, int iterations, int length,
              std::function<void(std::optional<QByteArray>)> done);
    // "/verify": a GET shows the link's page, only its POST uses the token up.
    HttpResponse verifyLink(const HttpRequest& req);
    void bind(ServerSession& s, const Account& account, const SessionTokens& tokens);
    // Back to signed out: listeners end, small frames, the deadline runs again.
    void unbind(ServerSession& s);
    QJsonObject sessionJson(const ServerSession& s, const std::optional<SessionTokens>& tokens) const;
    QList<IssuerPolicy> policiesFor(const QString& provider) const;
    // auth.confirm_contact: the profile's contact address proven, or a link to prove it mailed.
    void confirmContact(ServerSession& s, const Id& id);
    // Records in the users document the contact address its owner proved.
    std::optional<CloudError> recordProvenContact(const QString& uid, const QString& address);

    const ServerConfig& m_config;
    Pg& m_pg;
    PgDocStore& m_docs;
    PgAccounts& m_accounts;
    ServerSessions& m_sessions;
    ServerListeners& m_listeners;
    ServerStore& m_store;
    MailLinks& m_mail;
    // Signs emulated providers' tokens (when on) and the custom tokens of Zoho sign-in.
    std::optional<LocalIssuer> m_issuer;
    std::shared_ptr<KeySetFetcher> m_keySets;
    QSslConfiguration m_outgoing;
    ZohoCodeExchange* m_zoho = nullptr;
    static constexpr qsizetype kMaxVerifyBodyBytes = 1024;
    QThreadPool m_hashing;
    int m_signUps = 0;                 // being hashed or waiting for it
    QHash<QString, int> m_signUpsFrom; // by client key
};
