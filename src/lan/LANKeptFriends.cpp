/*
 * Keeps, for one owner account, a private JSON file of its friends, holding each friend's name and
 * the proven key hashes that are still published. setOwner switches the owner and loads that
 * owner's file. setFriends, setName and keepPublishedKeys change the entries in memory and rewrite
 * the whole file only when something changed, while friendIds, name and hasKey only read. The file
 * has the shape {"owner", "friends": {id: {"name", "keys"}}}, and nothing is read or written
 * without both a folder and an owner.
 */
#include "lan/LANKeptFriends.h"

#include "lan/LANIdentity.h"

#include "platform/auth/PrivateFile.h"
#include "platform/log/Log.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

const QString kLog = QStringLiteral("LANKeptFriends: ");

bool isKeyHash(const QString& s)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(s).hasMatch();
}

} // namespace

LANKeptFriends::LANKeptFriends(QString dir, QObject* parent) : QObject(parent), m_dir(std::move(dir)) {}

LANKeptFriends* LANKeptFriends::shared()
{
    static LANKeptFriends* instance = new LANKeptFriends(
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/brelvo"));
    return instance;
}

QString LANKeptFriends::pathFor(const QString& dir, const QString& userId)
{
    return dir + QStringLiteral("/lan_friends/") + LANIdentity::fileNameFor(userId) + QStringLiteral(".json");
}

void LANKeptFriends::setOwner(const QString& userId)
{
    // For the same owner the loaded entries stay. A new owner drops them and reads its own file,
    // so one account never sees another's friends.
    if (userId == m_owner)
        return;
    m_owner = userId;
    m_friends.clear();
    load();
}

QSet<QString> LANKeptFriends::friendIds() const
{
    QSet<QString> ids;
    for (auto it = m_friends.cbegin(); it != m_friends.cend(); ++it)
        ids.insert(it.key());
    return ids;
}

QString LANKeptFriends::name(const QString& userId) const
{
    return m_friends.value(userId).name;
}

bool LANKeptFriends::hasKey(const QString& userId, const QString& keyHash) const
{
    const auto it = m_friends.constFind(userId);
    return it != m_friends.cend() && it->keys.contains(keyHash);
}

void LANKeptFriends::setFriends(const QSet<QString>& userIds)
{
    // Without an owner there is no file to keep the list in, so nothing changes.
    if (m_owner.isEmpty())
        return;
    bool changed = false;
    for (auto it = m_friends.begin(); it != m_friends.end();) {
        if (!userIds.contains(it.key())) {
            it = m_friends.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    for (const QString& id : userIds) {
        // New friends start with no name and no proven keys; empty ids are skipped.
        if (!id.isEmpty() && !m_friends.contains(id)) {
            m_friends.insert(id, Entry{});
            changed = true;
        }
    }
    if (changed)
        save();
}

void LANKeptFriends::setName(const QString& userId, const QString& name)
{
    const auto it = m_friends.find(userId);
    // An empty name never replaces a kept one, and an unchanged name saves nothing.
    if (it == m_friends.end() || name.isEmpty() || it->name == name)
        return;
    it->name = name;
    save();
}

void LANKeptFriends::keepPublishedKeys(const QString& userId, const QSet<QString>& published, const QString& proven)
{
    const auto it = m_friends.find(userId);
    if (it == m_friends.end())
        return;
    // Example: kept {A, B}, published {B, C} and proven C give {B, C}. An empty published set, as
    // after a refusal, clears them all.
    QSet<QString> keys = it->keys & published;
    if (isKeyHash(proven) && published.contains(proven))
        keys.insert(proven);
    if (keys == it->keys)
        return;
    it->keys = keys;
    save();
}

void LANKeptFriends::load()
{
    if (m_dir.isEmpty() || m_owner.isEmpty())
        return;
    const QString path = pathFor(m_dir, m_owner);
    if (!QFileInfo::exists(path))
        return;
    const std::optional<QByteArray> bytes = privatefile::read(path);
    const QJsonDocument doc = bytes ? QJsonDocument::fromJson(*bytes) : QJsonDocument();
    // A file naming another owner is ignored too, so entries cannot pass between accounts whose
    // ids map to the same file name.
    if (!doc.isObject() || doc.object().value(QStringLiteral("owner")).toString() != m_owner) {
        logLine(kLog + QStringLiteral("Ignoring an unreadable file of kept friends"));
        return;
    }
    const QJsonObject friends = doc.object().value(QStringLiteral("friends")).toObject();
    for (auto it = friends.constBegin(); it != friends.constEnd(); ++it) {
        if (it.key().isEmpty())
            continue;
        const QJsonObject o = it.value().toObject();
        Entry e;
        e.name = o.value(QStringLiteral("name")).toString();
        // Malformed key values are skipped, and the friend is kept with the rest.
        for (const QJsonValue& k : o.value(QStringLiteral("keys")).toArray())
            if (isKeyHash(k.toString()))
                e.keys.insert(k.toString());
        m_friends.insert(it.key(), e);
    }
}

void LANKeptFriends::save() const
{
    if (m_dir.isEmpty() || m_owner.isEmpty())
        return;
    QJsonObject friends;
    for (auto it = m_friends.cbegin(); it != m_friends.cend(); ++it) {
        QStringList keys(it->keys.cbegin(), it->keys.cend());
        // Sorted so that the same set always writes the same array.
        keys.sort();
        friends.insert(it.key(), QJsonObject{{QStringLiteral("name"), it->name},
                                             {QStringLiteral("keys"), QJsonArray::fromStringList(keys)}});
    }
    const QString path = pathFor(m_dir, m_owner);
    const QByteArray bytes = QJsonDocument(QJsonObject{{QStringLiteral("owner"), m_owner},
                                                       {QStringLiteral("friends"), friends}})
                                 .toJson(QJsonDocument::Compact);
    // A failed write is only logged, and the entries in memory stay as they are.
    if (!privatefile::ensureDir(QFileInfo(path).absolutePath()) || !privatefile::write(path, bytes))
        logLine(kLog + QStringLiteral("Could not keep the friends' data in ") + path);
}
