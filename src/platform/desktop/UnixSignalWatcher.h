#pragma once
// Turns SIGTERM and SIGINT into a Qt signal on the main thread (self-pipe and socket notifier),
// so the application can end through its normal quit path.
#include <QObject>

class QSocketNotifier;

class UnixSignalWatcher : public QObject {
    Q_OBJECT
public:
    // Installs handlers for SIGTERM and SIGINT. One watcher per process.
    explicit UnixSignalWatcher(QObject* parent = nullptr);
    ~UnixSignalWatcher() override;

signals:
    void received(int signalNumber);

private:
    void onReadable();
    QSocketNotifier* m_notifier = nullptr;
};
