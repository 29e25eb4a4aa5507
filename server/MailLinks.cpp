/*
 * Proves an address by mailing it a link: `mailLink` needs an SMTP relay and a public URL, then
 * takes a slot in the recipient's hourly mail count, then has `PgAccounts` create a token of the
 * given kind, and only then queues the mail. The two public senders differ only in kind, subject
 * and the body template whose `%1` receives the link.
 */
#include "MailLinks.h"

#include "platform/log/Log.h"

#include <QUrl>
#include <QUrlQuery>

// Config and accounts are held by reference, so both must outlive this object; the mailer takes
// its relay and sender from the config.
MailLinks::MailLinks(const ServerConfig& config, PgAccounts& accounts)
    : m_config(config), m_accounts(accounts), m_mailer(config.smtpHost, config.smtpPort, config.smtpFrom)
{
}

bool MailLinks::available() const
{
    return m_mailer.isConfigured() && !m_config.publicUrl.isEmpty();
}

MailSent MailLinks::sendVerification(const Account& account)
{
    return mailLink(
        account.uid, account.email, QLatin1String(kLoginVerification),
        QStringLiteral("Confirm your e-mail address for Brelvo"),
        QStringLiteral("Open this link and press its button to confirm that this address is yours:\n\n%1\n\n"
                       "If you did not make a Brelvo account, ignore this mail.\n"));
}

bool MailLinks::contactMailedRecently(const QString& uid)
{
    // Asks about contact-kind verifications only, within the 600-second window, also passing the
    // token lifetime.
    return m_accounts.recentVerification(uid, QLatin1String(kContactVerification), kContactMailSeconds, m_config.verificationSeconds);
}

MailSent MailLinks::sendContactLink(const QString& uid, const QString& address)
{
    return mailLink(uid, address, QLatin1String(kContactVerification),
                    QStringLiteral("Confirm your contact address for Brelvo"),
                    QStringLiteral("Open this link and press its button to confirm that friends may find you on Brelvo "
                                   "by this address:\n\n%1\n\n"
                                   "If you did not give this address to Brelvo, ignore this mail.\n"));
}

MailSent MailLinks::mailLink(const QString& uid, const QString& address, const QString& kind, const QString& subject,
                             const QString& body)
{
    // The default `MailSent` (not sent, zero retry seconds) tells the caller the failure is not
    // the recipient's count.
    if (!available()) {
        logLine(QStringLiteral("brelvo-cloud: no SMTP relay or public URL set: an address cannot be verified"));
        return {};
    }
    // A wait back from the reservation means the address is over its hourly count; no token is
    // made and the caller learns the seconds to wait.
    if (std::optional<qint64> wait = m_accounts.reserveMail(address, m_config.mailsPerAddressHour))
        return MailSent{false, *wait};
    std::optional<QString> token = m_accounts.createVerification(uid, address, m_config.verificationSeconds, kind);
    if (!token)
        return {};
    // The link keeps the public URL's scheme and host, but its path becomes "/verify" and its
    // query holds only the token.
    QUrl link(m_config.publicUrl);
    link.setPath(QStringLiteral("/verify"));
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("token"), *token);
    link.setQuery(q);
    // `send` only queues, so `sent` is true once the mail is queued, before the relay has accepted
    // it.
    m_mailer.send(MailMessage{address, subject, body.arg(link.toString(QUrl::FullyEncoded))});
    return MailSent{true, 0};
}
