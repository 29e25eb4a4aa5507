/*
 * Keeps at most one registration and feeds every snapshot into the owner's hooks.
 */
#include "cloud/SignedInListener.h"

#include "platform/auth/AuthService.h"

void SignedInListener::start(CloudStore* db, AuthService* auth, const QueryFor& queryFor, QObject* context)
{
    const std::optional<User> user = auth->currentUser();
    // Without a user, a listener held before stays attached and the loading mark is untouched.
    if (!user) {
        m_hooks.setError(QStringLiteral("Not logged in"));
        return;
    }
    // The old registration is removed before loading is set, so its callbacks cannot clear the new
    // loading mark.
    stop();
    m_hooks.setLoading(true);
    m_registration = db->addSnapshotListener(
        queryFor(user->uid),
        [this](const CloudResult<CloudQuerySnapshot>& result) {
            // Cleared on failures as well, so a failed listen never leaves the view spinning.
            m_hooks.setLoading(false);
            if (!result) {
                m_hooks.setError(result.error().localizedDescription());
                return;
            }
            m_hooks.documents(result->documents());
        },
        context);
}

void SignedInListener::stop()
{
    if (m_registration)
        m_registration->remove();
    m_registration.reset();
}
