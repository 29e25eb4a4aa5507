#pragma once
// What the cloud has shown of the signed-in user's friends: each friend's id, name and the
// key hashes proven for them, kept in a private file of the profile (mode 0600, one per
// account: lan_friends/<id>.json), so that while the cloud gives no answer (no connection,
// or none in time) the local network still knows who may link and under which key, also
// after a restart. Whatever the cloud answers replaces what is kept: a friend it no longer
// lists, or a key it no longer publishes, is forgotten at once. Main thread only.
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

class LANKeptFriends : public QObject {
    Q_OBJECT
public:
    // dir: the profile folder the files are kept under (none: kept in memory only).
    explicit LANKeptFriends(QString dir = {}, QObject* parent = nullptr);

    // The profile's, under $XDG_CONFIG_HOME/brelvo.
    static LANKeptFriends* shared();
    // The file of an account's kept friends in a profile folder.
    static QString pathFor(const QString& dir, const QString& userId);

    // Whose friends are kept: reads that account's file (an empty id keeps nothing).
    void setOwner(const QString& userId);
    const QString& owner() const { return m_owner; }

    bool isFriend(const QString& userId) const { return m_friends.contains(userId); }
    QSet<QString> friendIds() const;
    QString name(const QString& userId) const;
    // Whether the key hash (64 lowercase hexadecimal digits) was proven for the friend.
    bool hasKey(const QString& userId, const QString& keyHash) const;

    // The cloud's friend list: the others are forgotten.
    void setFriends(const QSet<QString>& userIds);
    // The name the friend's users document holds (ignored for anyone not a kept friend).
    void setName(const QString& userId, const QString& name);
    // The cloud's answer about the friend's keys: the kept ones it no longer publishes go, and
    // `proven` (when not empty) is kept as proven now.
    void keepPublishedKeys(const QString& userId, const QSet<QString>& published, const QString& proven = {});

private:
    struct Entry {
        QString name;
        QSet<QString> keys;
    };
    void load();
    void save() const;

    QString m_dir;
    QString m_owner;
    QHash<QString, Entry> m_friends;
};
