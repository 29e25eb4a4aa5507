#pragma once
// One ping on its way from the click to the friend's screen: the text, both flags, the
// effect, the sender and the ping's id, which stays the same on both roads. Made once at
// the click; a ping that arrives (a cloud document, a local frame) is read into one with its
// flags exactly as they came, so an urgent and silent ping stays both.
#include "model/PingEffect.h"
#include "model/PingUrgencyMode.h"

#include <QString>

struct PingRequest {
    QString pingId;     // empty when the sender gave none
    QString message;
    bool isUrgent = false;
    bool isSilent = false;
    PingEffect effect = PingEffect::none;
    QString senderId;   // the signed-in sender; on arrival, who the road says sent it
    QString senderName; // on arrival, the name to show; unused on the sending side

    // A new ping with a fresh id, as the click makes it.
    static PingRequest compose(const QString& message, bool isUrgent, bool isSilent, PingEffect effect,
                               const QString& senderId);
    // In a send control's mode: silent, casual (the only one that keeps `effect`) or urgent.
    static PingRequest compose(const QString& message, PingUrgencyMode mode, PingEffect effect,
                               const QString& senderId);

    // "hi (urgent: true, silent: false, effect: doorKnock)", as the send and arrival lines write it.
    QString logText() const;

    friend bool operator==(const PingRequest&, const PingRequest&) = default;
};
