#pragma once
// The profile's session: a small record in the profile's config folder (which session, for
// which account, where its secret is) and the secret itself, kept in the Secret Service
// when one is running, otherwise in a file only the user can read. Never in the settings
// file, never in a log. A damaged or incomplete record reads as no session.
#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

// Where a session secret is kept.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual QString kind() const = 0; // "keychain" or "file"; written into the record
    virtual bool write(const QString& key, const QByteArray& secret) = 0;
    virtual std::optional<QByteArray> read(const QString& key) = 0;
    virtual void remove(const QString& key) = 0;
};

// The Secret Service through QtKeychain (never its plain-text fallback). Calls wait for the
// service, at most a few seconds.
class KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(QString service = QStringLiteral("brelvo"));
    QString kind() const override { return QStringLiteral("keychain"); }
    bool write(const QString& key, const QByteArray& secret) override;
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
    bool write(const QString& key, const QByteArray& secret) override;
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
    bool save(const StoredSession& session);
    // Removes record and secret; false when the record could not be removed.
    bool clear();

    QString recordPath() const;

private:
    SecretStore* storeOfKind(const QString& kind);

    QString m_dir;
    std::shared_ptr<SecretStore> m_keychain;
    FileSecretStore m_file;
};
