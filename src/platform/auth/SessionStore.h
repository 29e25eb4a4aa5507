#pragma once
// The profile's session: a small record in the profile's config folder (which session, for
// which account, where its secret is) and the secret itself, kept in the Secret Service
// when one is running, otherwise in a file only the user can read. Never in the settings
// file, never in a log. A damaged or incomplete record reads as no session.
#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

// Where a session secret is kept. Used from the main thread.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual QString kind() const = 0; // "keychain" or "file"; written into the record
    virtual QCoro::Task<bool> write(QString key, QByteArray secret) = 0;
    // Blocking: used once, when the session is restored at start.
    virtual std::optional<QByteArray> read(const QString& key) = 0;
    // May complete later.
    virtual void remove(const QString& key) = 0;
};

// The Secret Service through QtKeychain (never its plain-text fallback). Every wait for the
// service ends after a few seconds at most.
class KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(QString service = QStringLiteral("brelvo"));
    QString kind() const override { return QStringLiteral("keychain"); }
    QCoro::Task<bool> write(QString key, QByteArray secret) override;
    std::optional<QByteArray> read(const QString& key) override;
    void remove(const QString& key) override;

    // Whether a Secret Service is running on the session bus now.
    static bool serviceRunning();

private:
    QString m_service;
};

// A 0600 file per key in one folder.
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(QString dir);
    QString kind() const override { return QStringLiteral("file"); }
    QCoro::Task<bool> write(QString key, QByteArray secret) override;
    bool writeNow(const QString& key, const QByteArray& secret);
    std::optional<QByteArray> read(const QString& key) override;
    void remove(const QString& key) override;

private:
    QString pathFor(const QString& key) const;
    QString m_dir;
};

struct StoredSession {
    QString id;
    QString uid;
    QByteArray secret;
};

class SessionStore {
public:
    // `dir` is the profile's folder (<XDG config home>/brelvo). `keychain` may be null (no
    // Secret Service); the file store in `dir` is the fallback.
    SessionStore(QString dir, std::shared_ptr<SecretStore> keychain);

    std::optional<StoredSession> load();
    QCoro::Task<bool> save(StoredSession session);
    // Removes record and secret; false when the record could not be removed.
    bool clear();

    QString recordPath() const;

private:
    SecretStore* storeOfKind(const QString& kind);

    QString m_dir;
    std::shared_ptr<SecretStore> m_keychain;
    FileSecretStore m_file;
};
