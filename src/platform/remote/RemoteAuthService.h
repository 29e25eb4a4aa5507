#pragma once
// The auth service of a brelvo-cloud server, over the shared CloudConnection.
//
// - The profile keeps the session (the account, a short-lived access token and the refresh
//   token) in the Secret Service or a 0600 file, so the current user is restored at start
//   without the network; the connection binds it once the server answers.
// - Every (re)connect binds the session again (refreshing the access token when it has run
//   out); a session the server no longer knows signs the profile out.
// - Sign-out takes effect locally at once; the server is told when it can be reached.
#include "platform/auth/AuthService.h"
#include "platform/auth/SessionStore.h"

#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include <memory>

class CloudConnection;
struct CloudReply;

struct RemoteAuthOptions {
    QString profileDir; // the profile's folder: <XDG config home>/brelvo
    AuthConfig config;
    std::shared_ptr<SecretStore> keychain; // null: secrets go to 0600 files in profileDir
};

class RemoteAuthService : public AuthService {
    Q_OBJECT
public:
    RemoteAuthService(RemoteAuthOptions options, CloudConnection* connection, QObject* parent = nullptr);
    ~RemoteAuthService() override;

    using AuthService::signIn;
    QCoro::Task<AuthResult<User>> signIn(AuthCredential credential) override;
    QCoro::Task<AuthResult<User>> signInWithCustomToken(QString token) override;
    AuthStatus signOut() override;
    QCoro::Task<AuthStatus> updateDisplayName(QString name) override;
    QCoro::Task<AuthResult<bool>> confirmContactAddress() override;
    QCoro::Task<AuthResult<User>> signInWithEmail(QString email, QString password) override;
    QCoro::Task<AuthResult<User>> createUserWithEmail(QString email, QString password) override;
    QCoro::Task<std::optional<QByteArray>> emulatedToken(QString provider, EmulatedAccount account,
                                                         std::optional<QString> nonceHash) override;
    bool offersEmulatedProviders() const override { return true; }
    const AuthConfig& config() const override { return m_options.config; }
    QString serverHost() const override;

private:
    struct Session {
        User user;
        QString emailForRules; // the verified address; empty when none
        QString accessToken;
        qint64 accessExpires = 0; // server time, microseconds
        QString refreshToken;
    };

    QCoro::Task<AuthResult<User>> start(QString op, QJsonObject args);
    QCoro::Task<> bind();
    QCoro::Task<bool> refresh();
    void restore();
    void adopt(const Session& session);
    void scheduleRefresh();
    void endLocally();
    static std::optional<Session> sessionFrom(const QJsonObject& frame);
    static StoredSession stored(const Session& session);
    static AuthError errorOf(const CloudReply& reply);

    RemoteAuthOptions m_options;
    QPointer<CloudConnection> m_connection;
    std::shared_ptr<SessionStore> m_sessions;
    std::optional<Session> m_session;
    QTimer m_refreshTimer;
};
