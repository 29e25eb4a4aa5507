#pragma once
// The pings the signed-in user received through the cloud today, newest first, for the
// pings tab and its badge; and deleting one or all of today's. The listener's lower bound
// is the start of the day at the moment it attaches; todayPings() filters by the start of
// the day at each read, so after midnight yesterday's pings drop out of the list before the
// listener restarts. Main thread only.
#include "cloud/SignedInListener.h"
#include "model/Ping.h"
#include "platform/cloud/CloudStore.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AuthService;

class PingsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<Ping> pings READ pings NOTIFY pingsChanged)
    Q_PROPERTY(QList<Ping> todayPings READ todayPings NOTIFY pingsChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)

public:
    // Null collaborators mean the shared ones; no clock means the system clock.
    struct Environment {
        CloudStore* db = nullptr;
        AuthService* auth = nullptr;
        std::function<QDateTime()> now;
    };

    explicit PingsViewModel(QObject* parent = nullptr);
    explicit PingsViewModel(Environment env, QObject* parent = nullptr);
    ~PingsViewModel() override;

    const QList<Ping>& pings() const { return m_pings; }
    // The pings at or after the start of the current local day, newest first.
    virtual QList<Ping> todayPings() const;
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    bool isListening() const { return m_listener.isActive(); }

    // One incoming-ping document as the list shows it; `now` stands in for a missing time.
    static Ping makePing(const CloudDocumentSnapshot& document, const QDateTime& now);

    // Listens to today's incoming pings (a listener held before is removed first).
    virtual void startListening();
    virtual void stopListening();
    virtual QCoro::Task<> deletePing(Ping ping);
    // Deletes every ping of todayPings(), in batches of at most kClearBatch (the most writes
    // the server takes in one). When a batch fails the ones before stay deleted and the error
    // says how many pings are left.
    virtual QCoro::Task<> clearAllPings();
    static constexpr qsizetype kClearBatch = 500;

signals:
    void pingsChanged();
    void isLoadingChanged();
    void errorMessageChanged();

private:
    void setIsLoading(bool loading);
    void setErrorMessage(const QString& text);
    QDateTime startOfToday() const;
    void showPings(const QList<CloudDocumentSnapshot>& documents);

    QList<Ping> m_pings;
    bool m_isLoading = false;
    std::optional<QString> m_errorMessage;
    Environment m_env;
    SignedInListener m_listener;
};
