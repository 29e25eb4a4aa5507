#pragma once
// Sign-in with a Zoho account. The page gives an authorization code (the embedded backend's
// own page stands in for the Zoho accounts service), the token exchange turns it into a
// custom token: through the maker's backend when "zoho_token_exchange_url" names one, or,
// by default, through the local issuer of the embedded backend.
//
// One flow at a time: a flow started while another still waits for its page ends the older
// one with "Sign-in was cancelled". No log line carries a code or a token.
#include "accounts/CustomTokenAuthProvider.h"
#include "platform/auth/ProviderPage.h"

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
    static constexpr const char* kClientIdKey = "zoho_client_id";
    static constexpr const char* kTokenExchangeURLKey = "zoho_token_exchange_url";
    // The India region: the domain used while no callback has named another.
    static constexpr const char* kDefaultDatacenter = "zoho.in";

    // `settingsFile` empty: the current profile's settings file. Null `auth` and `presenter`
    // mean the shared ones, taken at the time of use.
    explicit ZohoAuthProvider(QString settingsFile = QString(), AuthService* auth = nullptr,
                              ProviderPagePresenter* presenter = nullptr, QObject* parent = nullptr);
    ~ZohoAuthProvider() override;

    static ZohoAuthProvider* shared();

    QString providerID() const override { return QStringLiteral("zoho"); }
    QString displayName() const override { return QStringLiteral("Zoho"); }
    QString imageName() const override { return QStringLiteral("zoho"); }

    QString clientID() const;
    QString redirectURI() const { return QStringLiteral("brelvo://zoho"); }
    QStringList scopes() const;
    // The setting, or the local issuer's name (the embedded exchange) when none is set.
    QString tokenExchangeURL() const;
    QString storedDatacenter() const;

    QUrl authorizationURL() const;
    // The "code" of a callback; records the region the callback names on the way.
    std::optional<QString> authorizationCode(const QUrl& callback);
    static QString datacenterDomain(const QString& location);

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

    QString m_settingsFile;
    QPointer<AuthService> m_auth;
    ProviderPagePresenter* m_presenter;
    std::optional<quint64> m_authSession;
    quint64 m_nextSession = 0;
    QHash<QString, ProviderIdentity> m_codes; // codes the embedded page issued, not yet exchanged
    QNetworkAccessManager* m_network = nullptr;
};
