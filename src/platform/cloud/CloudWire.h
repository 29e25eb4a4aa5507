#pragma once
// The networked store's JSON forms of values, documents, queries, writes and errors. Every
// value is an object with one member naming its type, so each CloudValue type (whole numbers,
// the bits of decimals, timestamps, the server-time placeholder) survives the trip exactly.
#include "platform/cloud/CloudTypes.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

namespace cloudwire {

QJsonObject encodeValue(const CloudValue& value);
std::optional<CloudValue> decodeValue(const QJsonValue& json);

QJsonObject encodeMap(const CloudMap& data);
// nullopt when it is no object or any value is malformed.
std::optional<CloudMap> decodeMap(const QJsonValue& json);

QJsonObject encodeQuery(const CloudQuery& query);
CloudResult<CloudQuery> decodeQuery(const QJsonValue& json);

// A batch's writes: [{"kind": "set"|"update"|"delete", "path", "data", "merge"}].
QJsonArray encodeWrites(const QList<CloudWriteBatch::Write>& writes);
CloudResult<QList<CloudWriteBatch::Write>> decodeWrites(const QJsonValue& json);

QJsonObject encodeError(const CloudError& error);
// An unknown or missing code reads as Internal.
CloudError decodeError(const QJsonValue& json);

CloudError malformed(const QString& what);

} // namespace cloudwire
