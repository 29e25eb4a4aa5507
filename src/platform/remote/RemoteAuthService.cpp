/*
 * Keeps one signed-in session for the remote auth service and holds it in step with the
 * CloudConnection. Every sign-in goes through start(): it asks the server, saves the returned
 * session in the SessionStore, and only then calls adopt(). adopt() sets the in-memory session,
 * hands the user to the connection, reports the user change and arms the refresh timer. On each
 * connect the binder runs bind(), which either resumes with the stored access token or calls
 * refresh() to get a new one, save it and resume. After each await, a coroutine goes on only if
 * the service still lives and the refresh token it started with is still current.
 */
#include "platform/remote/RemoteAuthService.h"

#include "platform/cloud/CloudClock.h"
#include "platform/log/Log.h"
#include "platform/remote/CloudConnection.h"

#include <QJsonDocument>

namespace {

// The id the session record is stored under; restore() ignores a record with any other id.
constexpr const char* kSessionId = "remote";
// Sixty seconds, in microseconds like accessExpires. Refreshes are timed this long before expiry,
// and bind() treats a token inside this margin as already run out.
constexpr qint64 kRefreshMarginMicros = 60'000'000;

// An absent value becomes an explicit JSON null, so the stored record always has the key.
QJsonValue orNull(const std::optional<QString>& s)
{
    return s ? QJsonValue(*s) : QJsonValue(QJsonValue::Null);
}

std::optional<QString> optionalText(const QJsonValue& v)
{
    // A non-string or empty string counts as absent, so an email of "" becomes nullopt.
    if (!v.isString() || v.toString().isEmpty())
        return std::nullopt;
    return v.toString();
}

User userFrom(const QJsonObject& o)
{
    User u;
    // A missing uid reads as an empty string; callers reject a user with an empty uid.
    u.uid = o.value(QStringLiteral("uid")).toString();
    u.email = optionalText(o.value(QStringLiteral("email")));
    u.displayName = optionalText(o.value(QStringLiteral("display_name")));
    if (auto photo = optionalText(o.value(QStringLiteral("photo_url"))))
        u.photoURL = QUrl(*photo);
    return u;
}

QJsonObject userJson(const User& u)
{
    // The reverse of userFrom() for the stored record; absent fields are written as null, and
    // userFrom() reads them back as nullopt.
    return {{QStringLiteral("uid"), u.uid},
            {QStringLiteral("email"), orNull(u.email)},
            {QStringLiteral("display_name"), orNull(u.displayName)},
            {QStringLiteral("photo_url"), u.photoURL ? QJsonValue(u.photoURL->toString()) : QJsonValue(QJsonValue::Null)}};
}

AuthError unavailable()
{
    // Used when there is no connection, when no server answer came (empty frame), and when an
    // answer lacks a usable session.
    return authServiceError(AuthServiceErrorCode::serverUnavailable, QStringLiteral("The cloud server cannot be reached."));
}

} // namespace

// m_sessions is built from m_options after it was moved in. This works because m_options is
// declared first and so is initialised first.
RemoteAuthService::RemoteAuthService(RemoteAuthOptions options, CloudConnection* connection, QObject* parent)
    : AuthService(parent)
    , m_options(std::move(options))
    , m_connection(connection)
    , m_sessions(std::make_shared<SessionStore>(m_options.profileDir, m_options.keychain))
{
    if (!m_options.config.problems.isEmpty())
        logLine(QStringLiteral("AuthService: Ignoring configuration entries: ") + m_options.config.problems.join(QStringLiteral(", ")));
    m_refreshTimer.setSingleShot(true);
    // The single-shot timer only starts refresh(); the task it returns is not awaited.
    connect(&m_refreshTimer, &QTimer::timeout, this, [this] {
        refresh();
    });
    // The binder holds a QPointer to the service, so a bind the connection starts after the
    // service is gone does nothing. The destructor also clears the binder.
    QPointer<RemoteAuthService> self(this);
    connection->setBinder([self]() -> QCoro::Task<> {
        if (!self)
            co_return;
        auto binding = self->bind();
        co_await std::move(binding);
    });
    // Runs last, once the binder is set; it reads only the local store and makes no network call.
    restore();
}

RemoteAuthService::~RemoteAuthService()
{
    // m_connection is a QPointer, so it is null if the connection was destroyed first.
    if (m_connection)
        m_connection->setBinder({});
}

void RemoteAuthService::restore()
{
    // A record is dropped when it is missing, carries another id, holds JSON that does not parse
    // (the object is then empty and the uid empty), has a uid that differs from the record's own
    // uid, or lacks a refresh token. An empty access token is accepted; bind() then refreshes.
    auto stored = m_sessions->load();
    if (!stored || stored->id != QLatin1String(kSessionId))
        return;
    const QJsonObject o = QJsonDocument::fromJson(stored->secret).object();
    Session s;
    s.user = userFrom(o.value(QStringLiteral("user")).toObject());
    s.emailForRules = o.value(QStringLiteral("email_for_rules")).toString();
    s.accessToken = o.value(QStringLiteral("access_token")).toString();
    // A missing expiry reads as 0, which bind() treats as expired.
    s.accessExpires = o.value(QStringLiteral("access_expires")).toInteger(0);
    s.refreshToken = o.value(QStringLiteral("refresh_token")).toString();
    if (s.user.uid.isEmpty() || s.user.uid != stored->uid || s.refreshToken.isEmpty())
        return;
    m_session = s;
    // The refresh timer is not started here. The first bind() resumes or refreshes, and adopt()
    // schedules the timer.
    restoreCurrentUser(s.user);
    if (m_connection)
        m_connection->setSessionUser(CloudUser{s.user.uid, s.emailForRules, s.user.displayName.value_or(QString())});
}

// The profile's record of a session; the tokens make it a secret.
StoredSession RemoteAuthService::stored(const Session& s)
{
    const QJsonObject record{{QStringLiteral("user"), userJson(s.user)},
                             {QStringLiteral("email_for_rules"), s.emailForRules},
                             {QStringLiteral("access_token"), s.accessToken},
                             {QStringLiteral("access_expires"), s.accessExpires},
                             {QStringLiteral("refresh_token"), s.refreshToken}};
    // The compact JSON is the secret. The uid is also passed on its own so that restore() can
    // check it against the one inside the secret.
    return StoredSession{QString::fromLatin1(kSessionId), s.user.uid, QJsonDocument(record).toJson(QJsonDocument::Compact)};
}

std::optional<RemoteAuthService::Session> RemoteAuthService::sessionFrom(const QJsonObject& frame)
{
    const QJsonObject user = frame.value(QStringLiteral("user")).toObject();
    Session s;
    s.user = userFrom(user);
    // Only a missing uid rejects the frame; the tokens may be empty, and callers check the refresh
    // token where it matters.
    if (s.user.uid.isEmpty())
        return std::nullopt;
    // Unlike user.email, this is the raw field: an empty string rather than nullopt when the field
    // is absent.
    s.emailForRules = user.value(QStringLiteral("email")).toString();
    s.accessToken = frame.value(QStringLiteral("access_token")).toString();
    s.accessExpires = frame.value(QStringLiteral("access_expires")).toInteger(0);
    s.refreshToken = frame.value(QStringLiteral("refresh_token")).toString();
    return s;
}

AuthError RemoteAuthService::errorOf(const CloudReply& reply)
{
    // Checked in this order: no server answer gives unavailable; a positive auth_code from the
    // server passes through in the auth domain with the server's message; a rate refusal gives
    // limitExceeded; anything else gives invalidToken.
    if (reply.frame.isEmpty())
        return unavailable();
    const QJsonObject e = reply.frame.value(QStringLiteral("error")).toObject();
    const int authCode = e.value(QStringLiteral("auth_code")).toInt(0);
    if (authCode > 0)
        return {QString::fromLatin1(kAuthServiceErrorDomain), authCode, e.value(QStringLiteral("message")).toString()};
    if (reply.error.code() == CloudError::Code::ResourceExhausted)
        return authServiceError(AuthServiceErrorCode::limitExceeded, reply.error.message());
    return authServiceError(AuthServiceErrorCode::invalidToken, reply.error.message());
}

void RemoteAuthService::adopt(const Session& session)
{
    m_session = session;
    // The connection gets the user before the change is reported, so it already carries the new
    // user when observers hear of it.
    if (m_connection)
        m_connection->setSessionUser(CloudUser{session.user.uid, session.emailForRules, session.user.displayName.value_or(QString())});
    changeCurrentUser(session.user);
    scheduleRefresh();
}

void RemoteAuthService::scheduleRefresh()
{
    if (!m_session || m_session->accessExpires <= 0) {
        m_refreshTimer.stop();
        return;
    }
    // Example: expiry 10 minutes away gives left = 600 s − 60 s = 540 s, so the timer is set to
    // 540000 ms. The clamp makes a past expiry fire after 1 s rather than at once, and caps the
    // delay at 24 h, which also keeps it within int.
    const qint64 left = m_session->accessExpires - kRefreshMarginMicros - cloudclock::now().microsSinceEpoch();
    m_refreshTimer.start(int(std::clamp<qint64>(left / 1000, 1000, 24 * 3600 * 1000)));
}

QCoro::Task<AuthResult<User>> RemoteAuthService::start(QString op, QJsonObject args)
{
    QPointer<RemoteAuthService> self(this);
    // Every failure below returns before adopt(), so a failed sign-in leaves the current session
    // untouched.
    if (!m_connection)
        co_return unavailable();
    auto asking = m_connection->request(std::move(op), std::move(args));
    CloudReply reply = co_await std::move(asking);
    // The service was destroyed while the request was out; the error uses code 0 in the auth
    // domain.
    if (!self)
        co_return AuthError{QString::fromLatin1(kAuthServiceErrorDomain), 0, QStringLiteral("The sign-in was cancelled.")};
    if (!reply.ok)
        co_return errorOf(reply);
    std::optional<Session> session = sessionFrom(reply.frame);
    // A session without a refresh token could not be restored later, so it is refused.
    if (!session || session->refreshToken.isEmpty())
        co_return unavailable();
    // A local copy keeps the store alive across the await, even if the service is destroyed
    // meanwhile.
    std::shared_ptr<SessionStore> sessions = m_sessions;
    auto saving = sessions->save(stored(*session));
    const bool saved = co_await std::move(saving);
    if (!self)
        co_return AuthError{QString::fromLatin1(kAuthServiceErrorDomain), 0, QStringLiteral("The sign-in was cancelled.")};
    if (!saved) {
        // The server has started a session that cannot be kept locally, so it is told to end it
        // before the error is returned.
        if (self->m_connection)
            self->m_connection->send(QStringLiteral("auth.sign_out"), {});
        co_return authServiceError(AuthServiceErrorCode::storageFailure, QStringLiteral("The session cannot be saved."));
    }
    self->adopt(*session);
    co_return session->user;
}

QCoro::Task<> RemoteAuthService::bind()
{
    QPointer<RemoteAuthService> self(this);
    if (!m_session || !m_connection)
        co_return;
    // The refresh token identifies the session. If it has changed when the reply arrives, the user
    // signed out or in again, and the reply is ignored.
    const QString refreshToken = m_session->refreshToken;
    // An expiry of 0 always counts as expired.
    const bool expired = m_session->accessExpires - kRefreshMarginMicros <= cloudclock::now().microsSinceEpoch();
    if (expired || m_session->accessToken.isEmpty()) {
        // refresh() binds with the new token.
        auto refreshing = refresh();
        co_await std::move(refreshing);
        co_return;
    }
    QPointer<CloudConnection> connection = m_connection;
    auto resuming = connection->request(QStringLiteral("auth.resume"), QJsonObject{{QStringLiteral("access_token"), m_session->accessToken}},
                                        CloudConnection::Phase::Binding);
    CloudReply reply = co_await std::move(resuming);
    if (!self || !self->m_session || self->m_session->refreshToken != refreshToken)
        co_return;
    if (reply.ok) {
        Session s = *self->m_session;
        // A resume reply may carry an updated profile. Only the user and emailForRules are taken
        // from it, so the stored tokens stay as they are.
        if (std::optional<Session> fresh = sessionFrom(reply.frame)) {
            s.user = fresh->user;
            s.emailForRules = fresh->emailForRules;
        }
        self->adopt(s);
        co_return;
    }
    if (reply.frame.isEmpty())
        co_return; // the connection dropped; the next connect binds again
    // The server answered and refused the access token, so a refresh is tried.
    auto refreshing = self->refresh();
    co_await std::move(refreshing);
}

QCoro::Task<bool> RemoteAuthService::refresh()
{
    QPointer<RemoteAuthService> self(this);
    if (!m_session || !m_connection)
        co_return false;
    const QString refreshToken = m_session->refreshToken;
    // A refresh from the timer on a live connection goes out in the Ready phase. One started by
    // bind() goes out in the Binding phase.
    const CloudConnection::Phase phase = m_connection->isReady() ? CloudConnection::Phase::Ready : CloudConnection::Phase::Binding;
    QPointer<CloudConnection> connection = m_connection;
    auto refreshing = connection->request(QStringLiteral("auth.refresh"), QJsonObject{{QStringLiteral("refresh_token"), refreshToken}}, phase);
    CloudReply reply = co_await std::move(refreshing);
    // The connection is checked too, because the resume below goes out on it.
    if (!self || !self->m_session || self->m_session->refreshToken != refreshToken || !connection)
        co_return false;
    if (!reply.ok) {
        // No answer, a rate refusal or an unavailable server is treated as passing: the timer
        // retries. With an expired token the retry comes after the 1 s minimum. Any other refusal
        // ends the session.
        if (reply.frame.isEmpty() || reply.error.code() == CloudError::Code::ResourceExhausted ||
            reply.error.code() == CloudError::Code::Unavailable) {
            self->scheduleRefresh();
            co_return false;
        }
        // The server no longer knows the session (ended elsewhere, or run out).
        logLine(QStringLiteral("AuthService: The cloud session has ended; signing out"));
        self->endLocally();
        co_return false;
    }
    Session s = *self->m_session;
    if (std::optional<Session> fresh = sessionFrom(reply.frame)) {
        s.user = fresh->user;
        s.emailForRules = fresh->emailForRules;
    }
    // Both tokens' fields come straight from the reply, even when sessionFrom() found no user. The
    // refresh token stays the old one, which the checks below still compare against.
    s.accessToken = reply.frame.value(QStringLiteral("access_token")).toString();
    s.accessExpires = reply.frame.value(QStringLiteral("access_expires")).toInteger(0);
    std::shared_ptr<SessionStore> sessions = self->m_sessions;
    auto saving = sessions->save(stored(s));
    co_await std::move(saving);
    if (!self || !self->m_session || self->m_session->refreshToken != refreshToken || !connection)
        co_return false;
    auto resuming = connection->request(QStringLiteral("auth.resume"), QJsonObject{{QStringLiteral("access_token"), s.accessToken}}, phase);
    CloudReply resumed = co_await std::move(resuming);
    if (!self || !self->m_session || self->m_session->refreshToken != refreshToken)
        co_return false;
    // The new access token is kept even when the resume fails, so the rescheduled refresh is timed
    // from the new expiry.
    self->m_session = s;
    if (resumed.ok)
        self->adopt(s);
    else
        self->scheduleRefresh();
    // True only when the new token was accepted for this connection.
    co_return resumed.ok;
}

void RemoteAuthService::endLocally()
{
    // Clears the store, the session, the timer and the user together; the connection is left with
    // an empty user.
    m_sessions->clear();
    m_session.reset();
    m_refreshTimer.stop();
    if (m_connection)
        m_connection->setSessionUser(CloudUser{});
    changeCurrentUser(std::nullopt);
}

AuthStatus RemoteAuthService::signOut()
{
    // The store is cleared first. If that fails, nothing else changes and an error is returned.
    if (!m_sessions->clear())
        return authServiceError(AuthServiceErrorCode::storageFailure, QStringLiteral("The session cannot be ended."));
    const bool had = m_session.has_value();
    endLocally();
    // The server is told only when a session existed and the connection is ready. The request
    // carries no arguments.
    if (had && m_connection && m_connection->isReady())
        m_connection->send(QStringLiteral("auth.sign_out"), {});
    return std::nullopt;
}

QCoro::Task<AuthResult<User>> RemoteAuthService::signIn(AuthCredential credential)
{
    // Any provider other than google is sent as "apple". Apple also adds the raw nonce and, when
    // given, the full name.
    QJsonObject args{{QStringLiteral("provider"), credential.provider() == AuthCredential::Provider::google
                                                       ? QStringLiteral("google") : QStringLiteral("apple")},
                     {QStringLiteral("id_token"), credential.idToken()}};
    if (credential.provider() == AuthCredential::Provider::apple) {
        args.insert(QStringLiteral("raw_nonce"), credential.rawNonce());
        if (credential.fullName())
            args.insert(QStringLiteral("full_name"), *credential.fullName());
    }
    auto signingIn = start(QStringLiteral("auth.sign_in"), std::move(args));
    AuthResult<User> result = co_await std::move(signingIn);
    co_return result;
}

QCoro::Task<AuthResult<User>> RemoteAuthService::signInWithCustomToken(QString token)
{
    auto signingIn = start(QStringLiteral("auth.sign_in_custom"), QJsonObject{{QStringLiteral("token"), token}});
    AuthResult<User> result = co_await std::move(signingIn);
    co_return result;
}

QCoro::Task<AuthResult<bool>> RemoteAuthService::confirmContactAddress()
{
    if (!m_session)
        co_return authServiceError(AuthServiceErrorCode::notSignedIn, QStringLiteral("Nobody is signed in."));
    if (!m_connection)
        co_return unavailable();
    QPointer<RemoteAuthService> self(this);
    QPointer<CloudConnection> connection = m_connection;
    auto asking = connection->request(QStringLiteral("auth.confirm_contact"), QJsonObject{});
    CloudReply reply = co_await std::move(asking);
    if (!self)
        co_return unavailable();
    if (!reply.ok)
        co_return errorOf(reply);
    // The server's confirmed flag; a missing flag reads as false. The local session is not
    // changed.
    co_return reply.frame.value(QStringLiteral("confirmed")).toBool();
}

QCoro::Task<AuthStatus> RemoteAuthService::updateDisplayName(QString name)
{
    // Checked in this order: signed in, then the name itself, then the connection.
    if (!m_session)
        co_return authServiceError(AuthServiceErrorCode::notSignedIn, QStringLiteral("Nobody is signed in."));
    if (AuthStatus refused = checkDisplayName(name))
        co_return refused;
    if (!m_connection)
        co_return unavailable();
    QPointer<RemoteAuthService> self(this);
    const QString refreshToken = m_session->refreshToken;
    QPointer<CloudConnection> connection = m_connection;
    auto asking = connection->request(QStringLiteral("auth.update_profile"), QJsonObject{{QStringLiteral("display_name"), name}});
    CloudReply reply = co_await std::move(asking);
    if (!self)
        co_return unavailable();
    if (!reply.ok)
        co_return errorOf(reply);
    // Signed out or in again meanwhile: the answer is for a session that has gone.
    if (!self->m_session || self->m_session->refreshToken != refreshToken)
        co_return std::nullopt;
    Session s = *self->m_session;
    // The profile from the reply is taken only if it belongs to the same uid as the current
    // session.
    if (std::optional<Session> fresh = sessionFrom(reply.frame); fresh && fresh->user.uid == s.user.uid) {
        s.user = fresh->user;
        s.emailForRules = fresh->emailForRules;
    }
    std::shared_ptr<SessionStore> sessions = self->m_sessions;
    auto saving = sessions->save(stored(s));
    co_await std::move(saving);
    if (!self || !self->m_session || self->m_session->refreshToken != refreshToken)
        co_return std::nullopt;
    self->adopt(s);
    co_return std::nullopt;
}

QCoro::Task<AuthResult<User>> RemoteAuthService::signInWithEmail(QString email, QString password)
{
    auto signingIn = start(QStringLiteral("auth.sign_in_password"),
                           QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}});
    AuthResult<User> result = co_await std::move(signingIn);
    co_return result;
}

QCoro::Task<AuthResult<User>> RemoteAuthService::createUserWithEmail(QString email, QString password)
{
    auto creating = start(QStringLiteral("auth.create_account"),
                          QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}});
    AuthResult<User> result = co_await std::move(creating);
    co_return result;
}

QString RemoteAuthService::serverHost() const
{
    // The host of the connection's configured URL; empty without a connection.
    return m_connection ? m_connection->settings().url.host() : QString();
}

QCoro::Task<std::optional<QByteArray>> RemoteAuthService::emulatedToken(QString provider, EmulatedAccount account,
                                                                        std::optional<QString> nonceHash)
{
    if (!m_connection)
        co_return std::nullopt;
    // Every ".com" is removed from the provider id, so "google.com" is sent as "google".
    QString name = provider;
    name.remove(QStringLiteral(".com"));
    QJsonObject args{{QStringLiteral("provider"), name},
                     {QStringLiteral("email"), account.email},
                     {QStringLiteral("display_name"), account.displayName},
                     {QStringLiteral("photo_url"), account.photoURL}};
    if (nonceHash)
        args.insert(QStringLiteral("nonce_hash"), *nonceHash);
    QPointer<CloudConnection> connection = m_connection;
    auto asking = connection->request(QStringLiteral("auth.emulated_token"), std::move(args));
    CloudReply reply = co_await std::move(asking);
    // Only the reply is used after the await, so the service need not still exist. A failed
    // request or an empty token gives nullopt; otherwise the token is returned as UTF-8 bytes.
    const QString token = reply.frame.value(QStringLiteral("token")).toString();
    if (!reply.ok || token.isEmpty())
        co_return std::nullopt;
    co_return token.toUtf8();
}
