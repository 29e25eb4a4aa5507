#pragma once
// Sign-in with a Zoho account. The page gives an authorization code, the token exchange
// turns it into a custom token.
// - With a client id configured (auth.json, providers.zoho): the Zoho accounts page of the
//   user's region in the system browser, with a random state; its callback "brelvo://zoho"
//   comes back through the URL scheme (handleCallbackURL). A callback is used only when its
//   state matches; only then are its values (the region) applied. The code goes to the
//   configured backend's "/zohoAuth" (https, or http on loopback).
// - Otherwise the embedded backend's own page stands in, and its local issuer makes the
//   custom token.
//
// One flow at a time: a flow started while another still waits for its page ends the older
// one with "Sign-in was cancelled". No log line carries a code, a state or a token.
#include "accounts/CustomTokenAuthProvider.h"
#include "platform/auth/AuthConfig.h"
#include "platform/auth/BrowserFlow.h"
#include "platform/auth/ProviderPage.h"
#include "platform/auth/ZohoRegions.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <optional>

class AuthService;
class QNetworkAccessManager;

class ZohoAuthProvider : public QObject, public CustomTokenAuthProvider {
    Q_OBJECT
public:
    static constexpr const char* kDatacenterKey = "zoho_datacenter";
    // The India region: the domain used while no callback has named another.
    static constexpr const char* kDefaultDatacenter = zohoregions::kDefaultDomain;

    // `settingsFile` empty: the current profile's settings file. Null `auth` and `presenter`
    // mean the shared ones, taken at the time of use.
    explicit ZohoAuthProvider(QString settingsFile = QString(), AuthService* auth = nullptr,
                              ProviderPagePresenter* presenter = nullptr, QObject* parent = nullptr);
    ~ZohoAuthProvider() override;

    static ZohoAuthProvider* shared();

    QString providerID() const override { return QStringLiteral("zoho"); }
    QString displayName() const override { return QStringLiteral("Zoho"); }
    QString imageName() const override { return QStringLiteral("zoho"); }

    // The configuration: set here, or the auth service's.
    void setConfig(const ZohoConfig& config) { m_config = config; }
    ZohoConfig config() const;
    // Browser and its note for the configured flow (null: the installed ones).
    void setBrowser(BrowserOpener* opener, BrowserWaitPresenter* presenter);

    QString clientID() const;
    QString redirectURI() const { return QStringLiteral("brelvo://zoho"); }
    QStringList scopes() const;
    // The setting, or the local issuer's name (the embedded exchange) when none is set.
    QString tokenExchangeURL() const;
    // The stored region, when it is one of Zoho's; the India domain otherwise.
    QString storedDatacenter() const;

    // With a state, it follows the other items.
    QUrl authorizationURL(const QString& state = QString()) const;
    // The "code" of a callback; records the region the callback names on the way.
    std::optional<QString> authorizationCode(const QUrl& callback);
    static QString datacenterDomain(const QString& location);

    // A "brelvo://zoho" callback from the URL scheme. True when a flow waited for it and its
    // state matched; otherwise it is logged and ignored.
    bool handleCallbackURL(const QUrl& callback);
    static bool isCallbackURL(const QUrl& url);

    // True while a flow waits for its page.
    bool hasSession() const { return m_authSession.has_value(); }

    QCoro::Task<AuthResult<QString>> startOAuthFlow() override;
    QCoro::Task<AuthResult<QString>> exchangeCodeForToken(QString code) override;

    // Ends the waiting flow: the page's callback URL, or the error it closed with (code 1:
    // the person closed it).
    AuthResult<QString> handleSessionCompletion(const std::optional<QUrl>& callback,
                                                const std::optional<AuthError>& error);

private:
    QString settingsFile() const;
    void storeDatacenter(const QString& domain);
    AuthService* auth() const;
    QCoro::Task<AuthResult<QString>> exchangeLocally(QString code);
    QCoro::Task<AuthResult<QString>> exchangeOverHttp(QUrl url, QString code, QString domain);
    QCoro::Task<AuthResult<QString>> startBrowserFlow();

    QString m_settingsFile;
    QPointer<AuthService> m_auth;
    ProviderPagePresenter* m_presenter;
    std::optional<quint64> m_authSession;
    quint64 m_nextSession = 0;
    QHash<QString, ProviderIdentity> m_codes; // codes the embedded page issued, not yet exchanged
    QNetworkAccessManager* m_network = nullptr;
    std::optional<ZohoConfig> m_config;
    BrowserOpener* m_opener = nullptr;
    BrowserWaitPresenter* m_waitPresenter = nullptr;
    QPointer<BrowserFlow> m_flow;
};
