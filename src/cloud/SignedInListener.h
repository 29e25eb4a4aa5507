#pragma once
// The snapshot listener a view model holds on a query of the signed-in user's documents.
// start() reports "Not logged in" when nobody is signed in; otherwise it removes the listener
// held before, marks the view model loading and attaches a new one. Each snapshot clears the
// loading mark, then hands over the documents or the failure's description. Main thread only.
#include "platform/cloud/CloudStore.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

class AuthService;
class QObject;

class SignedInListener {
public:
    struct Hooks {
        std::function<void(bool)> setLoading;
        std::function<void(const QString&)> setError;
        std::function<void(const QList<CloudDocumentSnapshot>&)> documents;
    };
    using QueryFor = std::function<CloudQuery(const QString& uid)>;

    explicit SignedInListener(Hooks hooks) : m_hooks(std::move(hooks)) {}
    ~SignedInListener() { stop(); }
    SignedInListener(const SignedInListener&) = delete;
    SignedInListener& operator=(const SignedInListener&) = delete;

    // Listens to queryFor(uid) of the user `auth` has signed in; `context` ends the callbacks.
    void start(CloudStore* db, AuthService* auth, const QueryFor& queryFor, QObject* context);
    void stop();
    bool isActive() const { return m_registration && m_registration->isActive(); }

private:
    Hooks m_hooks;
    std::optional<CloudListenerRegistration> m_registration;
};
