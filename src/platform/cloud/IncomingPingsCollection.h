#pragma once
// The "incoming_pings" collection under each user document: the pings delivered through the
// cloud. Its field names, and its document as the sender writes it and as each reader reads
// it: a field that is absent, or holds another kind of value, takes that reader's default.
// Every reader and writer (the sender, the listener, today's pings, the rules, the index)
// names the collection and its fields through this file.
#include "platform/cloud/CloudTypes.h"
#include "platform/cloud/CloudValue.h"

#include <QString>

#include <optional>

struct IncomingPingsCollection {
    static inline const QString kName = QStringLiteral("incoming_pings");

    // In the order the sender writes them; "ping_id" only for a ping that has an id.
    static inline const QString kMessage = QStringLiteral("message");
    static inline const QString kSenderId = QStringLiteral("sender_id");
    static inline const QString kSenderName = QStringLiteral("sender_name");
    static inline const QString kTimestamp = QStringLiteral("timestamp");
    static inline const QString kRead = QStringLiteral("read");
    static inline const QString kIsUrgent = QStringLiteral("is_urgent");
    static inline const QString kIsSilent = QStringLiteral("is_silent");
    static inline const QString kEffect = QStringLiteral("effect");
    static inline const QString kPingId = QStringLiteral("ping_id");

    // users/{uid}/incoming_pings
    static CloudCollectionRef of(const QString& uid);
};

// One ping document.
struct IncomingPingDocument {
    QString message;
    QString senderId;
    QString senderName;
    std::optional<CloudTimestamp> timestamp; // none when absent
    bool read = false;
    bool isUrgent = false;
    bool isSilent = false;
    QString effect; // the raw value of the ping's effect ("none", "door_knock", ...)
    QString pingId; // empty: none

    // What a send adds: these values, unread and under the server's timestamp (whatever
    // `timestamp` and `read` say); "ping_id" only when there is one.
    CloudMap newPingData() const;

    // As the incoming-ping listener reads it: "Ping!", "Someone", no timestamp (no age
    // check), not urgent, not silent, "none", and the empty text for the sender and ping ids.
    static IncomingPingDocument readByListener(const CloudMap& data);
    // As today's pings list reads it: the empty text, "Unknown", no timestamp (the list puts
    // the current time), unread, not urgent; the silent flag, effect and ping id are not read.
    static IncomingPingDocument readByPingsList(const CloudMap& data);
};
