#pragma once
// The links brelvo-cloud mails to prove an address: the login address of a new password account
// and the contact address a profile gives. Each link carries a one-time token of `PgAccounts`
// that "/verify" takes. At most `mails_per_address_hour` mails go to one address, whoever asks;
// contact links are also one per account in a while, as a contact address is anyone's to type.
#include "Mailer.h"
#include "PgAccounts.h"
#include "ServerConfig.h"

// Whether a link went; when not for the recipient's count, the seconds until one may.
struct MailSent {
    bool sent = false;
    qint64 retrySeconds = 0;
};

class MailLinks {
public:
    static constexpr qint64 kContactMailSeconds = 600;

    MailLinks(const ServerConfig& config, PgAccounts& accounts);

    // A relay to send through and a public URL for the links.
    bool available() const;
    // Mails the new account's login address its link.
    MailSent sendVerification(const Account& account);
    // A contact link went to this account's profile a short while ago.
    bool contactMailedRecently(const QString& uid);
    // Mails a link that proves the contact `address` to be the account's.
    MailSent sendContactLink(const QString& uid, const QString& address);

private:
    // Mails a link that proves `address` (of `kind`) to be the account's.
    MailSent mailLink(const QString& uid, const QString& address, const QString& kind, const QString& subject,
                      const QString& body);

    const ServerConfig& m_config;
    PgAccounts& m_accounts;
    Mailer m_mailer;
};
