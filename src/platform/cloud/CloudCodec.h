#pragma once
// Stored form of a document: a CBOR map whose values keep their types (timestamps under a
// private tag). Decoding never fails on a single bad value: that field is left out, so its
// reader falls back to its default; only a blob that is no map at all is damaged.
#include "platform/cloud/CloudTypes.h"

#include <QByteArray>

namespace cloudcodec {

// Replaces every server-time placeholder (also inside arrays and maps) with `serverTime`.
CloudMap resolveServerTimestamps(const CloudMap& data, CloudTimestamp serverTime);

// Field names of the map and of every nested map must be valid; the placeholder must be
// resolved. Returns the first problem.
std::optional<CloudError> validate(const CloudMap& data);

// Numbers must be finite. A non-finite one already stored (bitwise the same, at the same
// place) may stay, so a document holding one can still be written by its rightful writers.
std::optional<CloudError> checkFinite(const CloudMap& after, const std::optional<CloudMap>& before);

QByteArray encode(const CloudMap& data);
// nullopt for a damaged blob.
std::optional<CloudMap> decode(const QByteArray& bytes);

} // namespace cloudcodec
