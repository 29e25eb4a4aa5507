#pragma once
// The cloud server that tests/support/with-cloud-server runs for a test: where it is, and
// connections bound through its test-only administration (a trusted one, or a session for
// exactly one test account, to which the access rules apply as to anyone's).
#include "platform/remote/CloudConnection.h"

#include <QJsonObject>
#include <QString>

namespace cloudservertest {

inline CloudServerSettings server()
{
    return CloudServerSettings{QUrl(qEnvironmentVariable("BRELVO_CLOUD_URL")), qEnvironmentVariable("BRELVO_CLOUD_CA_FILE")};
}

inline QString adminToken()
{
    return qEnvironmentVariable("BRELVO_CLOUD_ADMIN_TOKEN");
}

// Whether a server runs beside this test.
inline bool available()
{
    return !qEnvironmentVariableIsEmpty("BRELVO_CLOUD_URL") && !adminToken().isEmpty();
}

// After every connect, `c` first sends one request (`op` with `args`); `bound` sees the answer.
inline void bindWith(CloudConnection& c, const QString& op, const QJsonObject& args,
                     std::function<void(const CloudReply&)> bound = {})
{
    CloudConnection* self = &c;
    c.setBinder([self, op, args, bound]() -> QCoro::Task<> {
        auto binding = self->request(op, args, CloudConnection::Phase::Binding);
        CloudReply r = co_await std::move(binding);
        if (bound)
            bound(r);
    });
}

// Trusted: no access rules for this connection.
inline void bindAsAdmin(CloudConnection& c)
{
    bindWith(c, QStringLiteral("admin.auth"), QJsonObject{{QStringLiteral("token"), adminToken()}});
}

// A session for exactly `who`; the connection acts for that account from then on.
inline void bindAs(CloudConnection& c, const CloudUser& who)
{
    CloudConnection* self = &c;
    bindWith(c, QStringLiteral("admin.sign_in_as"),
             QJsonObject{{QStringLiteral("token"), adminToken()},
                         {QStringLiteral("uid"), who.uid},
                         {QStringLiteral("email"), who.email},
                         {QStringLiteral("display_name"), who.displayName}},
             [self, who](const CloudReply& r) {
                 if (r.ok)
                     self->setSessionUser(who);
             });
}

} // namespace cloudservertest
