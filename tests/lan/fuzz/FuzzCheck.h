#pragma once
// Shared by the fuzz targets: a failed check aborts with a message, so libFuzzer keeps
// the input and the corpus replay test fails on it.
#include "lan/LANMessage.h"

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                   \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)

inline bool sameMessage(const LANMessage& a, const LANMessage& b)
{
    if (a.type != b.type || a.senderId != b.senderId || a.senderName != b.senderName || a.timestamp != b.timestamp
        || a.payload.kind() != b.payload.kind())
        return false;
    using P = LANMessage::MessagePayload;
    if (const P::PingContent* x = a.payload.asPingContent()) {
        const P::PingContent* y = b.payload.asPingContent();
        return x->message == y->message && x->isUrgent == y->isUrgent && x->isSilent == y->isSilent
            && x->effect == y->effect && x->pingId == y->pingId;
    }
    if (const auto* x = a.payload.asHandshakeContent())
        return x->firebaseUserId == b.payload.asHandshakeContent()->firebaseUserId;
    if (const auto* x = a.payload.asHandshakeAckContent()) {
        const auto* y = b.payload.asHandshakeAckContent();
        return x->accepted == y->accepted && x->reason == y->reason;
    }
    if (const auto* x = a.payload.asPresenceContent())
        return x->status == b.payload.asPresenceContent()->status;
    return true;
}
