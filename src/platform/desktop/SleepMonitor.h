#pragma once
// System sleep and wake. SleepMonitor is the interface; LogindSleepMonitor follows logind's
// PrepareForSleep on the system bus and holds a delay inhibitor, so whoever handles
// aboutToSleep() gets a moment before the machine sleeps: the delay lasts until
// releaseSleepDelay() (or logind's own limit). Without a system bus or logind it logs once
// and reports nothing.
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <optional>

class SleepMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SleepMonitor() override = default;

    virtual void start() = 0;
    // Lets the pending sleep go ahead; nothing when no delay is held.
    virtual void releaseSleepDelay() = 0;

signals:
    void aboutToSleep();
    void resumed();
};

class LogindSleepMonitor final : public SleepMonitor {
    Q_OBJECT
public:
    using SleepMonitor::SleepMonitor;

    void start() override;
    void releaseSleepDelay() override;

private slots:
    void onPrepareForSleep(bool sleeping);

private:
    void takeSleepDelay();
    void reportUnavailable(const QString& reason);

    bool m_started = false;
    bool m_reported = false;
    std::optional<QDBusUnixFileDescriptor> m_inhibitor;
};
