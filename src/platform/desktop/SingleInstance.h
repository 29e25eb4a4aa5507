#pragma once
// One running instance per user and profile. The first start listens on a local socket named
// after the user and the profile's config folder; a later start hands its URLs (or a request
// to show the window) to that instance and ends. What arrives on the socket is checked line by
// line; anything malformed closes that connection and nothing else.
#include <QList>
#include <QLockFile>
#include <QObject>
#include <QUrl>
#include <memory>

class QLocalServer;
class QLocalSocket;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        primary,   // this process listens now
        secondary, // another instance runs and got the message
        failed,    // neither: the socket could not be reached or opened
    };

    // Socket path of the current user and profile: $XDG_RUNTIME_DIR (or the temp folder)
    // /brelvo-<uid>-<hash of the canonical config folder>.
    static QString defaultSocketPath();

    // The canonical config folder of this profile.
    static QString profileFolder();

    explicit SingleInstance(QString socketPath = defaultSocketPath(), QString profile = profileFolder(),
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    // Before the application object exists: when another instance of this profile listens,
    // sends it `urls` (or, with none, a request to show its window) and returns secondary.
    // One that answers for another profile gets nothing: failed, and the log says so.
    // Otherwise keeps the start-up lock and returns primary; call listen() next.
    Role handOff(const QList<QUrl>& urls);
    // Listens on the socket (replacing a stale one) and releases the start-up lock.
    bool listen();

    QString socketPath() const { return m_path; }

    // Wire format, one message per line: "BRELVO 1" first, answered by "profile <percent-encoded
    // folder>"; then "open <encoded URL>" or "activate" (what encode gives). Exposed for tests.
    static QByteArray encode(const QList<QUrl>& urls);

signals:
    void urlReceived(const QUrl& url);
    void activateRequested();

private:
    void onNewConnection();
    void readFrom(QLocalSocket* socket);

    QString m_path;
    QString m_profile;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
};
