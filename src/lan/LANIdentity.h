#pragma once
// The identity of one account on this profile on the local network: one EC P-256 key pair
// with a self-signed certificate per account, kept in a private file of the profile under
// the account's id and reused across runs, so that every local connection runs mutual TLS
// under it. The SHA-256 of the certificate's public key (SubjectPublicKeyInfo, 64 lowercase
// hexadecimal digits) is published in that account's own document only, map field
// "lan_keys", under this profile's slot, replacing what the slot held, and withdrawn from it
// at sign-out; peers pin connections to the values published for the user they mean.
#include "platform/cloud/CloudStore.h"
#include "platform/cloud/UsersCollection.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class LANKeptFriends;

class LANIdentity : public QObject {
    Q_OBJECT
public:
    // The users document's field the keys are published under.
    static inline const QString& keysField = userscollection::fields::lanKeys;

    struct Material {
        QByteArray certificatePem;
        QByteArray privateKeyPem;
    };
    struct Options {
        int firstRetryMs = 2000;
        int maxRetryMs = 60000;
    };

    // A fresh key pair and certificate; no value without a secure random source.
    static std::optional<Material> generate();
    // The identity in the private file at path (key and certificate, PEM), made and stored
    // there first when the file is missing, unreadable or expired.
    static std::optional<Material> loadOrCreate(const QString& path);
    // The slot this profile publishes under: stable for one machine and profile folder.
    static QString slotFor(const QString& profileDir);
    // The published form of a key hash.
    static QString hashText(const QByteArray& sha256);

    // The key material of an account (none: no identity for it).
    using KeySource = std::function<std::optional<Material>(const QString& userId)>;

    // material: the one key of every account (none leaves the identity invalid: no TLS,
    // nothing published).
    LANIdentity(CloudStore* store, std::optional<Material> material, QString slot, Options options,
                QObject* parent = nullptr);
    LANIdentity(CloudStore* store, std::optional<Material> material, QString slot, QObject* parent = nullptr);
    // keys: the account's own key, taken when publishing starts for it; invalid until then.
    LANIdentity(CloudStore* store, KeySource keys, QString slot, Options options, QObject* parent = nullptr);

    // The file of an account's key in a profile folder: lan_keys/<id>.pem (an id that is not
    // a plain file name is hashed).
    static QString keyPathFor(const QString& profileDir, const QString& userId);
    // The profile's identity (a key per account under $XDG_CONFIG_HOME/brelvo) over store;
    // shared() is the one over the shared store.
    static LANIdentity* forProfile(CloudStore* store, QObject* parent = nullptr);
    static LANIdentity* shared();

    bool isValid() const { return !m_keyHash.isEmpty(); }
    QSslConfiguration tlsConfiguration() const { return m_tls; }
    // SHA-256 of this certificate's public key, raw.
    QByteArray keyHash() const { return m_keyHash; }
    QString slot() const { return m_slot; }

    // Takes userId's key, publishes its hash for userId, and keeps trying with a growing delay
    // until it is stored, another user is published for, or stopPublishing() is called.
    void startPublishing(const QString& userId);
    void stopPublishing();
    // Removes this profile's entry from userId's document, in one write made now (while the
    // user is still signed in), from what the last publication for userId found there.
    // Nothing is written when nothing was published for userId in this run.
    QCoro::Task<bool> withdraw(QString userId);
    bool isPublishedFor(const QString& userId) const { return !userId.isEmpty() && m_publishedFor == userId; }

    // Whether sha256 is among the key hashes userId has published (one read of its document).
    // With kept friends: every answer keeps what it showed (the keys still published, the one
    // proven now, the friend's name); while the cloud gives no answer (no connection, or none
    // within noAnswerMs once the key is kept), a key kept as proven for the friend decides.
    // A refusal or a document without the key counts as withdrawn.
    QCoro::Task<bool> isPublishedKey(QString userId, QByteArray sha256);
    // The same, told apart from a read that failed with nothing kept to decide (no value).
    QCoro::Task<std::optional<bool>> publishedKeyState(QString userId, QByteArray sha256);
    void setKeptFriends(LANKeptFriends* kept) { m_kept = kept; }
    int noAnswerMs = 1000;
    // A file name for the account's own files in a profile folder: the id when it is a plain
    // file name, else a hash of it.
    static QString fileNameFor(const QString& userId);

signals:
    void keyPublished(const QString& userId);

private:
    QCoro::Task<void> publish(QString userId, quint64 generation);
    void retry(const QString& userId, quint64 generation);
    // Makes material this identity's TLS configuration and key hash (none: invalid).
    void use(const std::optional<Material>& material);

    CloudStore* m_store;
    KeySource m_keys;
    QString m_keyUser; // whose key is in use (empty: the one key of every account)
    QHash<QString, CloudMap> m_publishedKeys; // per user: the map the last publication wrote
    QString m_slot;
    Options m_options;
    QSslConfiguration m_tls;
    QByteArray m_keyHash;
    QString m_publishedFor;
    QString m_publishingFor;
    quint64 m_generation = 0;
    int m_failures = 0;
    QTimer m_retryTimer;
    LANKeptFriends* m_kept = nullptr; // not owned; outlives this
};
