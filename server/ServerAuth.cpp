/*
 * Serves the sign-in and account operations of connected sessions, plus the HTTP routes that
 * mailed links and the code exchange use. opAuth dispatches each websocket operation. Token
 * sign-ins are verified in a coroutine once the issuers' key sets are fetched, and password
 * sign-ins hash on a prioritized thread pool. Each success goes through signedIn, which creates
 * session tokens and attaches them to the session with bind. Sign-out and sessionEnded detach
 * sessions with unbind, and sign-out tells other servers through PostgreSQL. start() must run
 * before addRoutes, which uses the issuer and TLS configuration that start() sets up.
 */
#include "ServerAuth.h"

#include "HttpFront.h"
#include "ServerClock.h"

#include "platform/auth/AuthService.h"
#include "platform/auth/SecureHttp.h"
#include "platform/auth/SignInRules.h"
#include "platform/auth/ZohoCodeExchange.h"
#include "platform/cloud/CloudWire.h"
#include "platform/cloud/UsersCollection.h"
#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>
#include <QWebSocket>

namespace {

// Checked only when an account is created; a sign-in accepts any password, up to the byte cut-off
// used for hashing.
constexpr int kMinPasswordLength = 6;

CloudError sessionEndedError()
{
    return CloudError(CloudError::Code::Unauthenticated, QStringLiteral("The session has ended. Sign in again."));
}

AuthError tooManyMails(qint64 retrySeconds)
{
    // Rounds up to whole minutes: 61 seconds gives 2, and 60 gives 1, which also selects the
    // singular word.
    const qint64 minutes = (retrySeconds + 59) / 60;
    return authServiceError(AuthServiceErrorCode::limitExceeded,
                            QStringLiteral("Too many mails went to this address in the last hour. Try again in %1 %2.")
                                .arg(minutes)
                                .arg(minutes == 1 ? QStringLiteral("minute") : QStringLiteral("minutes")));
}

CloudError::Code cloudCodeFor(const AuthError& e)
{
    // Codes not listed here, such as randomSourceFailure, map to Internal.
    switch (AuthServiceErrorCode(e.code)) {
    case AuthServiceErrorCode::invalidToken:
    case AuthServiceErrorCode::wrongCredentials: return CloudError::Code::Unauthenticated;
    case AuthServiceErrorCode::providerNotConfigured: return CloudError::Code::FailedPrecondition;
    case AuthServiceErrorCode::notSignedIn: return CloudError::Code::Unauthenticated;
    case AuthServiceErrorCode::invalidEmail:
    case AuthServiceErrorCode::invalidDisplayName:
    case AuthServiceErrorCode::weakPassword: return CloudError::Code::InvalidArgument;
    case AuthServiceErrorCode::emailAlreadyInUse: return CloudError::Code::AlreadyExists;
    case AuthServiceErrorCode::storageFailure: return CloudError::Code::Unavailable;
    case AuthServiceErrorCode::limitExceeded: return CloudError::Code::ResourceExhausted;
    case AuthServiceErrorCode::mailUnavailable:
    case AuthServiceErrorCode::noContactAddress: return CloudError::Code::FailedPrecondition;
    default: return CloudError::Code::Internal;
    }
}

// Apple sends "true" as a text.
bool claimTrue(const QJsonValue& v)
{
    // True for a JSON true or the exact text "true"; any other text, including "True", counts as
    // false.
    return v.toBool() || v.toString() == QLatin1String("true");
}

// The server's own key files: no size limit, no mode asked for (they hold public keys).
std::optional<QByteArray> readKeyFile(const QString& path)
{
    // Reads the whole file. A file that cannot be opened gives nullopt.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

IssuerPolicy policyOf(const ProviderConfig& config, const QString& providerId, const QString& displayName, bool nonce)
{
    // The provider policy loads its key files through readKeyFile.
    return signin::providerPolicy(config, providerId, displayName, nonce, readKeyFile);
}

// "/zohoAuth": the exchange's reply as the HTTP answer.
QCoro::Task<> answerZoho(ZohoCodeExchange* exchange, QByteArray body, HttpFront::Respond respond)
{
    // The exchange can be destroyed while its reply is awaited, so the guard is checked after the
    // await, and nothing is answered if the exchange is gone.
    QPointer<ZohoCodeExchange> alive(exchange);
    auto handling = exchange->handle(std::move(body));
    const ZohoCodeExchange::Reply reply = co_await std::move(handling);
    if (alive)
        respond(HttpResponse{reply.status, "application/json", QJsonDocument(reply.body).toJson(QJsonDocument::Compact)});
}

// The page a mailed link opens: nothing is confirmed until its one button is pressed, so mail
// scanners and link previews that fetch every link prove nothing.
HttpResponse confirmPage(const QString& token)
{
    // The page only carries the token into a POST form aimed at /verify. The POST branch of
    // verifyLink is the one that acts on it.
    const QByteArray page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
        "<meta name=\"referrer\" content=\"no-referrer\"><title>Confirm your address for Brelvo</title></head>\n"
        "<body><h1>Confirm your address for Brelvo</h1>\n"
        "<p>Press the button to confirm that this e-mail address is yours. If you did not ask for this, close this "
        "page.</p>\n"
        "<form method=\"post\" action=\"/verify\"><input type=\"hidden\" name=\"token\" value=\""
        + token.toLatin1()
        + "\">"
          "<button type=\"submit\">Confirm</button></form>\n</body></html>\n";
    return HttpResponse{200, "text/html; charset=utf-8", page};
}

// A token as the links carry it (and nothing else).
bool wellFormedToken(const QString& token)
{
    // Anchored at both ends: the whole token must be 16 to 128 letters, digits, '_' or '-'. The
    // pattern is compiled once and shared by every call.
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9_-]{16,128}$"));
    return shape.match(token).hasMatch();
}

} // namespace

ServerAuth::ServerAuth(const ServerConfig& config, Pg& pg, PgDocStore& docs, PgAccounts& accounts, ServerSessions& sessions,
                       ServerListeners& listeners, ServerStore& store, MailLinks& mail, QObject* parent)
    : QObject(parent), m_config(config), m_pg(pg), m_docs(docs), m_accounts(accounts), m_sessions(sessions),
      m_listeners(listeners), m_store(store), m_mail(mail)
{
    // A configured count above 0 is used as-is; otherwise the machine's ideal thread count, and
    // never fewer than one thread.
    m_hashing.setMaxThreadCount(config.hashThreads > 0 ? config.hashThreads : std::max(1, QThread::idealThreadCount()));
}

ServerAuth::~ServerAuth()
{
    // Queued hashes that have not started are dropped, and running ones are waited for, before the
    // members their callbacks use are destroyed.
    m_hashing.clear();
    m_hashing.waitForDone();
}

bool ServerAuth::start(QString* error)
{
    // The local issuer is needed for emulated providers and also for the code-exchange route,
    // which signs custom tokens with it. Without a readable or creatable key file, start fails.
    if (m_config.emulatedProviders || !m_config.zohoClientId.isEmpty()) {
        m_issuer = LocalIssuer::open(m_config.issuerKeyFile);
        if (!m_issuer) {
            *error = QStringLiteral("the issuer's key file cannot be read or made");
            return false;
        }
    }
    m_outgoing = securehttp::sslConfiguration(m_config.auth.caFile);
    // The key-set fetcher uses the same outgoing TLS configuration as the code exchange and is
    // shared by every token sign-in.
    m_keySets = std::make_shared<KeySetFetcher>(m_outgoing);
    return true;
}

void ServerAuth::addRoutes(HttpFront& front)
{
    front.addAsyncRoute(QStringLiteral("/verify"), kMaxVerifyBodyBytes,
                        [this](const HttpRequest& req, HttpFront::Respond respond) { respond(verifyLink(req)); });
    if (!m_config.zohoClientId.isEmpty()) {
        ZohoExchangeConfig zoho;
        zoho.clientId = m_config.zohoClientId;
        zoho.clientSecret = m_config.zohoClientSecret;
        zoho.accountsUrlTemplate = m_config.zohoAccountsUrl;
        zoho.ssl = m_outgoing;
        // The exchange signs its custom tokens with m_issuer, which start() opened because the
        // client id is set. addRoutes therefore relies on start() having succeeded first.
        m_zoho = new ZohoCodeExchange(zoho, [this](const EmulatedAccount& a) { return m_issuer->issueCustomToken(a, serverclock::nowDateTime()); }, this);
        front.addAsyncRoute(QStringLiteral("/zohoAuth"), ZohoCodeExchange::kMaxRequestBytes,
                            [this](const HttpRequest& req, HttpFront::Respond respond) {
            // Only POST reaches the exchange; any other method gets a 405 JSON answer.
            if (req.method != "POST")
                return respond(HttpResponse{405, "application/json", R"({"error":"Method not allowed"})"});
            answerZoho(m_zoho, req.body, std::move(respond));
        });
    }
}

HttpResponse ServerAuth::verifyLink(const HttpRequest& req)
{
    const HttpResponse invalid{400, "text/plain; charset=utf-8", "This link is not valid (any more).\n"};
    // Fetching the link only shows the confirm page and verifies nothing, so previews that fetch
    // every link change no state.
    if (req.method == "GET" || req.method == "HEAD") {
        const QString token = req.query.queryItemValue(QStringLiteral("token"));
        return wellFormedToken(token) ? confirmPage(token) : invalid;
    }
    if (req.method != "POST")
        return HttpResponse{405, "text/plain; charset=utf-8", "Method not allowed\n"};
    // The form posts url-encoded fields; the token is read fully decoded from the body.
    const QString token =
        QUrlQuery(QString::fromLatin1(req.body)).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    std::optional<Verification> used;
    // A malformed token is refused before m_accounts.verify is asked, with the same 400 as a token
    // that verify does not accept.
    if (!wellFormedToken(token) || !(used = m_accounts.verify(token)))
        return invalid;
    // Contact-address links must also match the current profile; links of any other kind verify
    // the account's login address.
    if (used->kind == QLatin1String(kContactVerification)) {
        // Only while the profile still gives that address.
        CloudResult<CloudDocumentSnapshot> own =
            m_docs.get(CloudDocumentRef::fromPath(userscollection::path(used->uid)), nullptr);
        // A failed read, or a profile whose contact address has changed since the mail, makes the
        // link invalid.
        if (!own || own->field<QString>(userscollection::fields::contactEmail, QString()) != used->email)
            return invalid;
        // recordProvenContact returns an error only when the write fails, and that case answers
        // 503 rather than 400.
        if (recordProvenContact(used->uid, used->email))
            return HttpResponse{503, "text/plain; charset=utf-8",
                                "The address cannot be recorded now. Open the link again later.\n"};
        logLine(QStringLiteral("brelvo-cloud: a contact address was confirmed"));
        return HttpResponse{
            200, "text/plain; charset=utf-8",
            "Your contact address is confirmed: friends can now find you by it. You can close this page.\n"};
    }
    // The account's connected sessions learn their address at once: the account read once, and
    // only its own sessions touched.
    int told = 0;
    if (std::optional<Account> a = m_accounts.account(used->uid))
        m_sessions.forAccount(used->uid, [&](ServerSession& s) {
            m_sessions.setAccount(s, *a);
            ++told;
        });
    logLine(
        QStringLiteral("brelvo-cloud: an e-mail address was verified (%1 connections of its account told)").arg(told));
    return HttpResponse{200, "text/plain; charset=utf-8",
                        "Your e-mail address is verified. You can close this page.\n"};
}

void ServerAuth::failAuth(ServerSession& s, const Id& id, const AuthError& error)
{
    // The client gets the cloud error code derived by cloudCodeFor, plus the auth service's own
    // code under "auth_code".
    QJsonObject e = cloudwire::encodeError(CloudError(cloudCodeFor(error), error.message));
    e.insert(QStringLiteral("auth_code"), error.code);
    m_sessions.answered(s, id, CloudError::codeName(cloudCodeFor(error)));
    m_sessions.send(s, {{QStringLiteral("id"), id}, {QStringLiteral("ok"), false}, {QStringLiteral("error"), e}});
}

QList<IssuerPolicy> ServerAuth::policiesFor(const QString& provider) const
{
    QList<IssuerPolicy> out;
    // Each provider collects the policies a token may match: the configured real clients first,
    // then the local issuer's emulated one. An unknown provider gets an empty list, which opAuth
    // refuses as not configured.
    if (provider == QLatin1String("google")) {
        if (!m_config.auth.google.clientIds.isEmpty())
            out << policyOf(m_config.auth.google, QStringLiteral("google.com"), QStringLiteral("Google"), false);
        if (m_issuer && m_config.emulatedProviders)
            out << m_issuer->policy(QStringLiteral("google.com"));
    } else if (provider == QLatin1String("apple")) {
        if (!m_config.auth.apple.clientIds.isEmpty())
            out << policyOf(m_config.auth.apple, QStringLiteral("apple.com"), QStringLiteral("Apple"), true);
        if (m_issuer && m_config.emulatedProviders)
            out << m_issuer->policy(QStringLiteral("apple.com"));
    } else if (provider == QLatin1String("custom")) {
        if (!m_config.auth.custom.clientIds.isEmpty())
            out << policyOf(m_config.auth.custom, QStringLiteral("custom"), QStringLiteral("Custom token"), false);
        // Custom tokens from the local issuer are accepted whenever the issuer is open, even with
        // emulated providers off, because the code exchange issues them too.
        if (m_issuer) // emulated custom tokens and those of Zoho sign-in
            out << m_issuer->policy(QStringLiteral("custom"));
    }
    return out;
}

QJsonObject ServerAuth::sessionJson(const ServerSession& s, const std::optional<SessionTokens>& tokens) const
{
    // Requires s.account to be set: every caller runs this after bind or setAccount.
    const Account& a = *s.account;
    // Empty texts go out as JSON null rather than "".
    auto orNull = [](const QString& v) { return v.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(v); };
    QJsonObject out{{QStringLiteral("user"), QJsonObject{{QStringLiteral("uid"), a.uid},
                                                         {QStringLiteral("email"), orNull(a.verifiedEmail())},
                                                         {QStringLiteral("display_name"), orNull(a.displayName)},
                                                         {QStringLiteral("photo_url"), orNull(a.photoURL)},
                                                         {QStringLiteral("email_verified"), a.emailVerified}}}};
    if (tokens) {
        out.insert(QStringLiteral("access_token"), tokens->accessToken);
        out.insert(QStringLiteral("refresh_token"), tokens->refreshToken);
        // Sent as a JSON number (a double), which holds microsecond times exactly up to 2^53.
        out.insert(QStringLiteral("access_expires"), double(tokens->accessExpiresMicros));
    }
    return out;
}

void ServerAuth::bind(ServerSession& s, const Account& account, const SessionTokens& tokens)
{
    if (s.account && s.account->uid != account.uid)
        m_listeners.unwatchAll(s); // another account: nothing of the old one's view goes on
    m_sessions.setAccount(s, account);
    // The sign-in is noted with the client key derived from the peer address.
    m_accounts.noteSignIn(account.uid, ServerLimits::clientKey(s.peerAddress));
    // These fields drive later checks: confirmContact and auth.update_profile compare
    // accessExpires, auth.sign_out uses accessToken, and sessionEnded matches sessionKey.
    s.accessToken = tokens.accessToken;
    s.accessExpires = tokens.accessExpiresMicros;
    s.sessionKey = tokens.key;
    m_sessions.trust(s);
}

void ServerAuth::signedIn(ServerSession& s, const Id& id, const AuthResult<Account>& account)
{
    if (!account)
        return failAuth(s, id, account.error());
    // Creates new access and refresh tokens with the configured lifetimes. If they cannot be
    // created, the sign-in fails even though the account is valid.
    AuthResult<SessionTokens> tokens = m_accounts.createSession(account->uid, m_config.accessTokenSeconds, m_config.refreshTokenSeconds);
    if (!tokens)
        return failAuth(s, id, tokens.error());
    bind(s, account.value(), tokens.value());
    m_sessions.reply(s, id, sessionJson(s, tokens.value()));
}

void ServerAuth::confirmContact(ServerSession& s, const Id& id)
{
    // Performs the same signed-in and expiry checks as auth.update_profile. Expiry answers with a
    // plain Unauthenticated cloud error, not an auth error, so the client refreshes.
    if (!s.account)
        return failAuth(s, id, authServiceError(AuthServiceErrorCode::notSignedIn, QStringLiteral("Nobody is signed in.")));
    if (serverclock::nowMicros() > s.accessExpires)
        return m_sessions.fail(s, id, CloudError(CloudError::Code::Unauthenticated, QStringLiteral("The session has expired. Refresh it.")));
    const QString uid = s.account->uid;
    const CloudDocumentRef ref = CloudDocumentRef::fromPath(userscollection::path(uid));
    // A trusted read of the user's own document, with no rules applied.
    CloudResult<CloudDocumentSnapshot> own = m_docs.get(ref, nullptr);
    if (!own)
        return m_sessions.fail(s, id, own.error());
    // A missing field gives an empty text, which is refused as noContactAddress.
    const QString contact = own->field<QString>(userscollection::fields::contactEmail, QString());
    if (contact.isEmpty())
        return failAuth(s, id, authServiceError(AuthServiceErrorCode::noContactAddress,
                                                QStringLiteral("The profile holds no contact address.")));
    // If the contact address is already recorded as verified, the reply confirms it at once and no
    // mail is sent.
    if (own->optionalField<QString>(userscollection::fields::verifiedContactEmail) == contact)
        return m_sessions.reply(s, id, {{QStringLiteral("confirmed"), true}});
    // The verified login address needs no second proof.
    if (contact == s.account->verifiedEmail().toLower()) {
        if (std::optional<CloudError> e = recordProvenContact(uid, contact))
            return m_sessions.fail(s, id, *e);
        return m_sessions.reply(s, id, {{QStringLiteral("confirmed"), true}});
    }
    // The checks run in order of cost: the address format, then whether mail is configured, then
    // the per-account rate, and finally the sending.
    std::optional<AuthError> bad = signin::checkEmail(contact);
    if (!bad && contact.trimmed() != contact) // a line break at the end passes the pattern
        bad = authServiceError(AuthServiceErrorCode::invalidEmail, QStringLiteral("The e-mail address is badly formatted."));
    if (bad)
        return failAuth(s, id, *bad);
    if (!m_mail.available())
        return failAuth(s, id, authServiceError(AuthServiceErrorCode::mailUnavailable,
                                                QStringLiteral("This server sends no mail, so the address cannot be confirmed.")));
    // One mail per account in a while: a contact address is anyone's to type.
    if (m_mail.contactMailedRecently(uid))
        return failAuth(s, id, authServiceError(AuthServiceErrorCode::limitExceeded,
                                                QStringLiteral("A link was mailed a short while ago. Try again in a few minutes.")));
    // sendContactLink may refuse with a wait in retrySeconds (the limit for the address), or fail
    // to create the link.
    const MailSent mailed = m_mail.sendContactLink(uid, contact);
    if (mailed.retrySeconds > 0)
        return failAuth(s, id, tooManyMails(mailed.retrySeconds));
    if (!mailed.sent)
        return m_sessions.fail(s, id, CloudError(CloudError::Code::Unavailable, QStringLiteral("The link cannot be made.")));
    // confirmed false tells the client that a link was mailed and the address is not yet proven.
    m_sessions.reply(s, id, {{QStringLiteral("confirmed"), false}});
}

std::optional<CloudError> ServerAuth::recordProvenContact(const QString& uid, const QString& address)
{
    CloudWriteBatch::Write w;
    // A merge set changes only the verified-contact field and keeps the others. It is written with
    // no user, so the access rules do not apply.
    w.kind = CloudWriteBatch::Write::Kind::Set;
    w.ref = CloudDocumentRef::fromPath(userscollection::path(uid));
    w.data = CloudMap{{userscollection::fields::verifiedContactEmail, CloudValue(address)}};
    w.merge = true;
    CloudResult<qint64> r = m_docs.write({w}, nullptr);
    if (!r)
        return r.error();
    // The commit's position is passed to m_store.written.
    m_store.written(r.value());
    return std::nullopt;
}

QCoro::Task<> ServerAuth::signInWithToken(QPointer<QWebSocket> socket, Id id, QByteArray token,
                                           QList<IssuerPolicy> policies, VerifyOptions verify, QString fullName)
{
    // Both this object and the socket may be gone after the await, so both are guarded before
    // anything else.
    QPointer<ServerAuth> self(this);
    auto fetching = withFetchedKeys(m_keySets, token, std::move(policies));
    AuthResult<QList<IssuerPolicy>> withKeys = co_await std::move(fetching);
    if (!self || !socket)
        co_return;
    // The session is looked up again by its socket after the await rather than kept as a reference
    // across it.
    ServerSession* found = m_sessions.find(socket.data());
    if (!found)
        co_return;
    ServerSession& s = *found;
    // If the key sets cannot be fetched, the sign-in fails with that error.
    if (!withKeys)
        co_return failAuth(s, id, withKeys.error());
    AuthResult<VerifiedToken> verified = verifyToken(token, withKeys.value(), verify);
    if (!verified)
        co_return failAuth(s, id, verified.error());
    // The email, display name and photo come from the profile built from the claims and the
    // client's full name. email_verified is read from the raw claims.
    const IdentityProfile profile = signin::profileFromClaims(verified->claims, fullName);
    IdentityClaims claims;
    claims.email = profile.email;
    claims.emailVerified = claimTrue(verified->claims.value(QLatin1String("email_verified")));
    claims.displayName = profile.displayName;
    // A photo URL is re-serialized through QUrl; an empty one leaves the claim unset.
    if (!profile.photoURL.isEmpty())
        claims.photoURL = QUrl(profile.photoURL).toString();
    signedIn(s, id, m_accounts.accountForIdentity(verified->providerId, verified->subject, claims));
}

void ServerAuth::hash(bool signUp, QByteArray secret, QByteArray salt, int iterations, int length,
                      std::function<void(std::optional<QByteArray>)> done)
{
    // Off the event loop; sign-ins go ahead of every sign-up still waiting for a thread.
    m_hashing.start(
        [this, secret, salt, iterations, length, done] {
        // Gives nullopt when hashing fails; the callback reports that as randomSourceFailure.
        const std::optional<QByteArray> out = crypto::pbkdf2Sha256(secret, salt, iterations, length);
        QMetaObject::invokeMethod(
            this, [done, out] { done(out); }, Qt::QueuedConnection);
        },
        signUp ? 0 : 1);
}

void ServerAuth::signInWithPassword(ServerSession& s, const Id& id, bool create, const QString& email, const QString& password)
{
    // The email format is checked for both operations; password strength is checked only for new
    // accounts.
    if (std::optional<AuthError> e = signin::checkEmail(email))
        return failAuth(s, id, *e);
    if (std::optional<AuthError> e = create ? signin::checkNewPassword(password, kMinPasswordLength) : std::nullopt)
        return failAuth(s, id, *e);
    const QString source = ServerLimits::clientKey(s.peerAddress);
    std::optional<PasswordCredential> record;
    std::optional<QByteArray> salt;
    if (create) {
        // New accounts wait for hashing threads only up to a bound, from one address and in all.
        if (m_signUps >= m_config.signUpsAtOnce || m_signUpsFrom.value(source) >= m_config.signUpsAtOncePerAddress)
            return failAuth(
                s, id,
                authServiceError(
                    AuthServiceErrorCode::limitExceeded,
                    QStringLiteral("Too many accounts are being made right now. Try again in a few seconds.")));
        // A new account gets a fresh random salt; if the random source fails, the request is
        // refused.
        salt = crypto::randomBytes(signin::kSaltBytes);
        if (!salt)
            return failAuth(s, id, randomSourceError());
    } else {
        // reserveGuess is told whether the address has a password record and whose it is, so
        // unknown addresses are counted too.
        record = m_accounts.passwordCredential(email);
        // Counted before the hash, so tries sent at once gain nothing; refused unheard while a
        // delay runs, so they cost the server no hashing either.
        const GuessCheck guess =
            m_accounts.reserveGuess(email, record.has_value(), record ? record->uid : QString(), source);
        if (!guess.allowed)
            return failAuth(
                s, id,
                authServiceError(
                    AuthServiceErrorCode::limitExceeded,
                    guess.newPlace
                        ? QStringLiteral("This account is getting many wrong passwords, so a sign-in from a new "
                                         "place waits a little. Try again in %1 seconds.")
                              .arg(guess.waitSeconds)
                        : QStringLiteral("Too many wrong passwords. Try again in %1 seconds.").arg(guess.waitSeconds)));
    }
    // Without a record (an unknown address or a new account), the configured iteration count and
    // kHashBytes length are used, so an unknown address costs the same hashing work as a known
    // one.
    const int iterations = record ? record->iterations : m_config.passwordIterations;
    const QByteArray useSalt = create ? *salt : record ? record->salt : QByteArray(signin::kSaltBytes, '\0');
    const int length = record ? int(record->hash.size()) : signin::kHashBytes;
    // Only the first kMaxPasswordBytes bytes are hashed. A longer password still costs a full
    // hash, but tooLong makes the sign-in fail.
    const QByteArray secret = password.toUtf8().left(signin::kMaxPasswordBytes);
    const bool tooLong = password.toUtf8().size() > signin::kMaxPasswordBytes;
    // Counted only after every refusal above has passed, so each increment has exactly one
    // matching decrement in the callback.
    if (create) {
        ++m_signUps;
        ++m_signUpsFrom[source];
    }
    // The same work for unknown addresses, so timing tells nothing.
    QPointer<QWebSocket> socket = s.socket;
    hash(create, secret, useSalt, iterations, length,
         [this, socket, id, create, email, source, record, useSalt, iterations,
          tooLong](std::optional<QByteArray> hashed) {
        // Entries that reach zero are removed, so the per-address map keeps no idle keys.
        if (create) {
            --m_signUps;
            if (--m_signUpsFrom[source] <= 0)
                m_signUpsFrom.remove(source);
        }
        // A sign-in is right only when there is a hash, an existing record and a password within
        // the byte limit, and the hashes compare equal in constant time.
        const bool right = !create && hashed && record && !tooLong && crypto::constantTimeEquals(*hashed, record->hash);
        // Settled before the session lookup, so the reservation is settled even if the connection
        // closed meanwhile. A failed hash leaves it unsettled.
        if (!create && hashed)
            m_accounts.settleGuess(email, record.has_value(), source, right);
        ServerSession* found = m_sessions.find(socket.data());
        if (!socket || !found)
            return;
        ServerSession& s = *found;
        // Reported as randomSourceFailure, which cloudCodeFor maps to Internal.
        if (!hashed)
            return failAuth(s, id, authServiceError(AuthServiceErrorCode::randomSourceFailure, QStringLiteral("The password could not be hashed.")));
        if (create) {
            // The credential's uid is left empty. A verification mail is sent only when the
            // account was created, and signedIn answers in either case.
            AuthResult<Account> made =
                m_accounts.createPasswordAccount(email, PasswordCredential{QString(), useSalt, iterations, *hashed});
            if (made)
                m_mail.sendVerification(made.value());
            return signedIn(s, id, made);
        }
        if (!right)
            return failAuth(s, id, signin::wrongCredentials());
        // The account is read again after the hash; if it no longer exists, the answer is wrong
        // credentials.
        std::optional<Account> a = m_accounts.account(record->uid);
        if (!a)
            return failAuth(s, id, signin::wrongCredentials());
        signedIn(s, id, *a);
    });
}

void ServerAuth::opAuth(ServerSession& s, const Id& id, const QString& op, const QJsonObject& req)
{
    // A missing or non-string field gives an empty text.
    auto str = [&](const char* key) { return req.value(QLatin1String(key)).toString(); };
    if (op == QLatin1String("auth.sign_in") || op == QLatin1String("auth.sign_in_custom")) {
        const bool custom = op == QLatin1String("auth.sign_in_custom");
        // auth.sign_in_custom always uses the custom policies, while auth.sign_in takes the
        // provider from the request.
        const QString provider = custom ? QStringLiteral("custom") : str("provider");
        const QList<IssuerPolicy> policies = policiesFor(provider);
        if (policies.isEmpty())
            return failAuth(s, id, authServiceError(AuthServiceErrorCode::providerNotConfigured,
                                                    QStringLiteral("This sign-in provider is not configured on the server.")));
        VerifyOptions verify;
        verify.now = serverclock::nowDateTime(); // the tokens' times against the one clock, with the verifier's skew
        // Only this provider checks a nonce, which is hashed from the client's raw_nonce.
        if (provider == QLatin1String("apple"))
            verify.nonceHash = signin::nonceHash(str("raw_nonce"));
        // Runs on by itself: the reply goes out when the key set and the account are there.
        signInWithToken(s.socket, id, (custom ? str("token") : str("id_token")).toUtf8(), policies, verify,
                        str("full_name"));
        return;
    }
    if (op == QLatin1String("auth.emulated_token")) {
        // Requires both the local issuer and emulated providers to be on.
        if (!m_issuer || !m_config.emulatedProviders)
            return failAuth(s, id, authServiceError(AuthServiceErrorCode::providerNotConfigured,
                                                    QStringLiteral("Emulated providers are off on this server.")));
        const QString provider = str("provider");
        const EmulatedAccount account{str("email").trimmed(), str("display_name").trimmed(), str("photo_url").trimmed(), {}};
        std::optional<QByteArray> token;
        // custom gets a custom token and the two named providers get id tokens. Any other provider
        // leaves token empty, which is answered as malformed.
        if (provider == QLatin1String("custom"))
            token = m_issuer->issueCustomToken(account, serverclock::nowDateTime());
        else if (provider == QLatin1String("google") || provider == QLatin1String("apple"))
            token = m_issuer->issueIdToken(provider + QStringLiteral(".com"), account,
                                           req.contains(QLatin1String("nonce_hash")) ? std::optional<QString>(str("nonce_hash")) : std::nullopt,
                                           serverclock::nowDateTime());
        if (!token)
            return m_sessions.fail(s, id, cloudwire::malformed(QStringLiteral("emulated account")));
        return m_sessions.reply(s, id, {{QStringLiteral("token"), QString::fromLatin1(*token)}});
    }
    if (op == QLatin1String("auth.sign_in_password") || op == QLatin1String("auth.create_account"))
        return signInWithPassword(s, id, op == QLatin1String("auth.create_account"), str("email").trimmed(), str("password"));
    if (op == QLatin1String("auth.refresh")) {
        // Renews the access token with the configured lifetime; a refresh that is refused fails
        // with the auth error.
        AuthResult<SessionTokens> tokens = m_accounts.refresh(str("refresh_token"), m_config.accessTokenSeconds);
        if (!tokens)
            return failAuth(s, id, tokens.error());
        // The account is found through the new access token. Valid tokens with no session or
        // account behind them are refused as invalidToken.
        std::optional<SessionInfo> who = m_accounts.sessionForAccess(tokens->accessToken);
        std::optional<Account> a = who ? m_accounts.account(who->uid) : std::nullopt;
        if (!a)
            return failAuth(s, id, authServiceError(AuthServiceErrorCode::invalidToken, QStringLiteral("The session has ended. Sign in again.")));
        bind(s, *a, tokens.value());
        return m_sessions.reply(s, id, sessionJson(s, tokens.value()));
    }
    if (op == QLatin1String("auth.resume")) {
        const QString access = str("access_token");
        std::optional<SessionInfo> who = m_accounts.sessionForAccess(access);
        // An unknown token means the session ended; a known but expired one asks the client to
        // refresh instead.
        if (!who || who->accessExpiresMicros < serverclock::nowMicros())
            return m_sessions.fail(s, id, CloudError(CloudError::Code::Unauthenticated, who ? QStringLiteral("The session has expired. Refresh it.")
                                                                                  : QStringLiteral("The session has ended. Sign in again.")));
        std::optional<Account> a = m_accounts.account(who->uid);
        if (!a)
            return m_sessions.fail(s, id, CloudError(CloudError::Code::Unauthenticated, QStringLiteral("The session has ended. Sign in again.")));
        // Binds with the access token presented and no refresh token; the reply carries no tokens.
        bind(s, *a, SessionTokens{access, QString(), who->accessExpiresMicros, who->key});
        return m_sessions.reply(s, id, sessionJson(s, std::nullopt));
    }
    if (op == QLatin1String("auth.confirm_contact"))
        return confirmContact(s, id);
    if (op == QLatin1String("auth.update_profile")) {
        if (!s.account)
            return failAuth(s, id, authServiceError(AuthServiceErrorCode::notSignedIn, QStringLiteral("Nobody is signed in.")));
        if (serverclock::nowMicros() > s.accessExpires)
            return m_sessions.fail(s, id, CloudError(CloudError::Code::Unauthenticated, QStringLiteral("The session has expired. Refresh it.")));
        const QJsonValue name = req.value(QLatin1String("display_name"));
        // A non-string value, including a missing one, is refused as invalidDisplayName; string
        // values then go through checkDisplayName.
        if (!name.isString())
            return failAuth(s, id, authServiceError(AuthServiceErrorCode::invalidDisplayName, QStringLiteral("The display name is empty.")));
        if (AuthStatus refused = AuthService::checkDisplayName(name.toString()))
            return failAuth(s, id, *refused);
        AuthResult<Account> renamed = m_accounts.setDisplayName(s.account->uid, name.toString());
        if (!renamed)
            return failAuth(s, id, renamed.error());
        // The rules see the new name from this request on.
        m_sessions.setAccount(s, renamed.value());
        return m_sessions.reply(s, id, sessionJson(s, std::nullopt));
    }
    if (op == QLatin1String("auth.sign_out")) {
        // The session is deleted only when this connection holds an access token. The key returned
        // names the session for the other connections.
        const QString key = s.accessToken.isEmpty() ? QString() : m_accounts.deleteSessionByAccess(s.accessToken);
        unbind(s);
        // The reply goes out after unbinding and before the notice.
        m_sessions.reply(s, id);
        // Every connection of the session, on every server, is told.
        if (!key.isEmpty())
            m_pg.exec("SELECT pg_notify($1, $2)", {PgParam::text(QString::fromLatin1(ServerListeners::kSessionsChannel)), PgParam::text(key)});
        return;
    }
    // An unknown operation is echoed back, cut to 64 characters.
    m_sessions.fail(s, id, CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Unknown operation: ") + op.left(64)));
}

void ServerAuth::unbind(ServerSession& s)
{
    // Clears the account, the tokens and the session key, drops every watch, and then marks the
    // session untrusted.
    m_sessions.setAccount(s, std::nullopt);
    s.accessToken.clear();
    s.accessExpires = 0;
    s.sessionKey.clear();
    m_listeners.unwatchAll(s);
    m_sessions.distrust(s);
}

void ServerAuth::sessionEnded(const QString& key)
{
    // Unbound sessions hold an empty key, so without this check every one of them would match.
    if (key.isEmpty())
        return;
    m_sessions.forEach([&](ServerSession& s) {
        if (s.sessionKey != key)
            return;
        // Ends the session's listeners with the session-ended error before unbind drops them, then
        // tells the client with a session_ended message.
        m_listeners.endAll(s, sessionEndedError());
        unbind(s);
        m_sessions.send(s, {{QStringLiteral("type"), QStringLiteral("session_ended")}});
    });
}
