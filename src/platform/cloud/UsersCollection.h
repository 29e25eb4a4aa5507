#pragma once
// The "users" collection: one document per account (users/<uid>), holding its profile, its
// presence and the keys it publishes for the local network. Its name and field names are
// spelled here only; every reader and writer (the view models, the rules, the index, the
// server) goes through these constants and the typed form below.
#include "platform/cloud/CloudTypes.h"

#include <QDateTime>
#include <QStringList>

#include <optional>

namespace userscollection {

inline const QString kCollection = QStringLiteral("users");

namespace fields {
inline const QString email = QStringLiteral("email");               // login address, lowercased
inline const QString name = QStringLiteral("name");                 // the name friends see
inline const QString avatarUrl = QStringLiteral("avatar_url");
inline const QString contactEmail = QStringLiteral("contact_email"); // lowercased, set at profile set-up
// The contact address its owner proved through the mailed link; set by the auth side only.
inline const QString verifiedContactEmail = QStringLiteral("verified_contact_email");
inline const QString profileCompleted = QStringLiteral("profile_completed");
inline const QString status = QStringLiteral("status"); // "online", "away" or "offline"
inline const QString lastPing = QStringLiteral("last_ping"); // server time of the last presence write
inline const QString isDnd = QStringLiteral("is_dnd");
inline const QString lastSeen = QStringLiteral("last_seen"); // read, written by nobody
inline const QString isOnline = QStringLiteral("is_online"); // read, written by nobody
// Map of profile slot to the SHA-256 text of that profile's local-network key.
inline const QString lanKeys = QStringLiteral("lan_keys");
} // namespace fields

// Every field name above.
const QStringList& fieldNames();

CloudCollectionRef collection();
CloudDocumentRef document(const QString& uid);
// "users/<uid>", for reads by path.
QString path(const QString& uid);

// The presence fields, merged into the user's document by every presence write.
CloudMap presence(const QString& status, bool dnd);

// A users document as read: each field as stored, none when it is absent or holds another
// kind of value. The accessors give each reader's own default for such a field.
struct UserDocument {
    std::optional<QString> email;
    std::optional<QString> name;
    std::optional<QString> avatarUrl;
    std::optional<QString> contactEmail;
    std::optional<QString> verifiedContactEmail;
    std::optional<bool> profileCompleted;
    std::optional<QString> status;
    std::optional<QDateTime> lastPing;
    std::optional<bool> isDnd;
    std::optional<QDateTime> lastSeen;
    std::optional<bool> isOnline;
    std::optional<CloudMap> lanKeys;

    // A missing document reads as one without fields.
    static UserDocument read(const CloudMap& data);

    // The own profile (profile screens, the set-up check): empty texts; set-up is needed
    // unless "profile_completed" is true.
    QString profileName() const { return name.value_or(QString()); }
    QString profileAvatarUrl() const { return avatarUrl.value_or(QString()); }
    QString profileContactEmail() const { return contactEmail.value_or(QString()); }
    bool needsProfileSetup() const { return !profileCompleted.value_or(false); }
    // The friends list.
    QString friendName() const { return name.value_or(QStringLiteral("Unknown")); }
    bool friendIsDnd() const { return isDnd.value_or(false); }
    bool friendIsOnline() const { return isOnline.value_or(false); }
    // A ping's sender, as the sender writes it and the rules check it.
    QString senderName() const { return name.value_or(QStringLiteral("Someone")); }
    // An inviter's login address on the request an invitation becomes.
    QString inviterEmail() const { return email.value_or(QString()); }
};

} // namespace userscollection
