#pragma once
// The links brelvo-cloud mails to prove an address: the login address of a new password account
// and the contact address a profile gives. Each link carries a one-time token of `PgAccounts`
// that "/verify" takes; contact links are rate-limited, as a contact address is anyone's to type.
#include "Mailer.h"
#include "PgAccounts.h"
#include "ServerConfig.h"

class MailLinks {
public:
    static constexpr qint64 kContactMailSeconds = 600;

    MailLinks(const ServerConfig& config, PgAccounts& accounts);

    // A relay to send through and a public URL for the links.
    bool available() const;
    // Mails the new account's login address its link; false when none went.
    bool sendVerification(const Account& account);
    // A contact link went to this account's profile a short while ago.
    bool contactMailedRecently(const QString& uid);
    // Mails a link that proves the contact `address` to be the account's; false when none went.
    bool sendContactLink(const QString& uid, const QString& address);

private:
    // Mails a link that proves `address` (of `kind`) to be the account's; false when none went.
    bool mailLink(const QString& uid, const QString& address, const QString& kind, const QString& subject,
                  const QString& body);

    const ServerConfig& m_config;
    PgAccounts& m_accounts;
    Mailer m_mailer;
};
