// The wire forms of values, queries and writes: every type comes back exactly, and malformed
// input is refused rather than guessed at.
#include "platform/cloud/CloudWire.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <cmath>
#include <limits>

namespace {

// Runs a value through the whole wire path: encodeValue, compact JSON text, parse, decodeValue.
// When decoding fails the failure is recorded together with the text, and a text value is returned
// in place of the lost one, so the caller's type and equality checks fail instead of crashing.
CloudValue roundTrip(const CloudValue& v)
{
    // Through the text form too, as frames travel.
    const QByteArray text = QJsonDocument(cloudwire::encodeValue(v)).toJson(QJsonDocument::Compact);
    std::optional<CloudValue> back = cloudwire::decodeValue(QJsonDocument::fromJson(text).object());
    EXPECT_TRUE(back.has_value()) << text.constData();
    return back.value_or(CloudValue("<lost>"));
}

TEST(CloudWire, EveryValueTypeComesBackExactly)
{
    // The loop below expects back == v here as well, so this case passes only if CloudValue
    // equality counts a NaN as equal to a NaN.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Covers each value kind at its edges: both qint64 limits, negative zero, infinity, the empty
    // string, a negative timestamp, and a server timestamp nested inside a map.
    const QList<CloudValue> values{
        CloudValue(),
        CloudValue(true),
        CloudValue(false),
        CloudValue(std::numeric_limits<qint64>::min()),
        CloudValue(std::numeric_limits<qint64>::max()),
        CloudValue(qint64(9007199254740993)), // beyond a double's exact range
        CloudValue(0.1),
        CloudValue(-0.0),
        CloudValue(nan),
        CloudValue(std::numeric_limits<double>::infinity()),
        CloudValue(QStringLiteral("text with \"quotes\", \u00e9 and \U0001F600")),
        CloudValue(QString()),
        CloudValue(CloudTimestamp(1700000000123456)),
        CloudValue(CloudTimestamp(-5)),
        CloudValue::serverTimestamp(),
        CloudValue(CloudArray{CloudValue(1), CloudValue("a"), CloudValue(CloudArray{})}),
        CloudValue(CloudMap{{"inner", CloudValue(CloudMap{{"at", CloudValue::serverTimestamp()}})}, {"n", CloudValue(2.5)}}),
    };
    for (const CloudValue& v : values) {
        const CloudValue back = roundTrip(v);
        // The type is checked separately from equality, so a failure that reports a changed type
        // stands out from one that reports a changed payload.
        EXPECT_EQ(back.type(), v.type()) << v.debugString().toStdString();
        EXPECT_TRUE(back == v) << v.debugString().toStdString() << " came back as " << back.debugString().toStdString();
    }
    // A whole number stays a whole number, a decimal a decimal.
    EXPECT_TRUE(roundTrip(CloudValue(qint64(1))).isInteger());
    EXPECT_TRUE(roundTrip(CloudValue(1.0)).isDouble());
}

TEST(CloudWire, MalformedValuesAreRefused)
{
    // Each entry parses as a JSON object but breaks the tagged form. The cases include: no tag,
    // two tags, an integer given as a JSON number, an integer with a leading zero, one too large
    // for qint64, one in exponent form, a double given as a JSON number, and tags whose payload
    // has the wrong JSON type.
    const char* bad[] = {
        R"({})",
        R"({"int":"1","text":"x"})",
        R"({"int":1})",
        R"({"int":"01"})",
        R"({"int":"99999999999999999999"})",
        R"({"int":"1e3"})",
        R"({"double":1.5})",
        R"({"double":"3FF0000000000000"})",
        R"({"double":"3ff00000"})",
        R"({"bool":"true"})",
        R"({"text":5})",
        R"({"timestamp":"soon"})",
        R"({"array":[1]})",
        R"({"map":{"a":1}})",
        R"({"server_timestamp":false})",
        R"({"null":0})",
        R"({"blob":"AA=="})",
    };
    for (const char* json : bad)
        EXPECT_FALSE(cloudwire::decodeValue(QJsonDocument::fromJson(json).object()).has_value()) << json;
    // Input that is a bare JSON value rather than an object is refused for values, and likewise
    // for maps.
    EXPECT_FALSE(cloudwire::decodeValue(QJsonValue(3)).has_value());
    EXPECT_FALSE(cloudwire::decodeMap(QJsonValue(QStringLiteral("x"))).has_value());
}

TEST(CloudWire, QueriesAndWritesRoundTrip)
{
    // Two filters and a descending order, so the decoded query can be checked for filter order,
    // operator and order field.
    const CloudQuery q = CloudCollectionRef("users")
                             .document("u1")
                             .collection("incoming_pings")
                             .whereEqualTo("read", false)
                             .whereGreaterThanOrEqualTo("timestamp", CloudValue(CloudTimestamp(7)))
                             .orderByDescending("timestamp");
    CloudResult<CloudQuery> back = cloudwire::decodeQuery(cloudwire::encodeQuery(q));
    ASSERT_TRUE(back.ok()) << back.error().toString().toStdString();
    EXPECT_EQ(back->collection().path(), QStringLiteral("users/u1/incoming_pings"));
    ASSERT_EQ(back->filters().size(), 2);
    // Index 1 is the second filter added, which shows that filters keep their insertion order.
    EXPECT_EQ(back->filters()[1].op, CloudQuery::Filter::Op::GreaterOrEqual);
    EXPECT_TRUE(back->filters()[1].value == CloudValue(CloudTimestamp(7)));
    EXPECT_EQ(back->orderField(), std::optional<QString>(QStringLiteral("timestamp")));

    // Each of these is refused: a path with an even segment count (a document, not a collection),
    // an operator spelling the decoder rejects, a field name starting with a digit, and a
    // non-string collection.
    for (const char* json : {R"({"collection":"users/u1"})", R"({"collection":"users","filters":[{"field":"a","op":"<","value":{"int":"1"}}]})",
                             R"({"collection":"users","filters":[{"field":"9bad","op":"==","value":{"int":"1"}}]})", R"({"collection":5})"}) {
        CloudResult<CloudQuery> r = cloudwire::decodeQuery(QJsonDocument::fromJson(json).object());
        EXPECT_FALSE(r.ok()) << json;
        // Guarded so that error() is read only on failure.
        if (!r.ok()) {
            EXPECT_EQ(r.error().code(), CloudError::Code::InvalidArgument) << json;
        }
    }

    CloudWriteBatch batch;
    // One write of each kind; the set uses merge so the flag's round trip is checked.
    batch.setData(CloudDocumentRef::fromPath("users/u1"), {{"name", "A"}}, true)
        .updateData(CloudDocumentRef::fromPath("users/u2"), {{"n", 1}})
        .deleteDocument(CloudDocumentRef::fromPath("users/u3"));
    CloudResult<QList<CloudWriteBatch::Write>> writes = cloudwire::decodeWrites(cloudwire::encodeWrites(batch.writes()));
    ASSERT_TRUE(writes.ok());
    ASSERT_EQ(writes->size(), 3);
    EXPECT_EQ(writes->at(0).kind, CloudWriteBatch::Write::Kind::Set);
    EXPECT_TRUE(writes->at(0).merge);
    EXPECT_EQ(writes->at(1).kind, CloudWriteBatch::Write::Kind::Update);
    EXPECT_EQ(writes->at(2).kind, CloudWriteBatch::Write::Kind::Delete);
    EXPECT_EQ(writes->at(2).ref.path(), QStringLiteral("users/u3"));
    // An unknown write kind fails the whole decode.
    EXPECT_FALSE(cloudwire::decodeWrites(QJsonDocument::fromJson(R"([{"kind":"upsert","path":"a/b"}])").array()).ok());
}

TEST(CloudWire, ErrorsKeepTheirCode)
{
    // Steps through the enum as integers from Cancelled to ResourceExhausted, so every code
    // declared between them is covered.
    for (int c = int(CloudError::Code::Cancelled); c <= int(CloudError::Code::ResourceExhausted); ++c) {
        const CloudError e(CloudError::Code(c), QStringLiteral("why"));
        const CloudError back = cloudwire::decodeError(cloudwire::encodeError(e));
        EXPECT_EQ(back.code(), e.code());
        EXPECT_EQ(back.message(), e.message());
    }
    // An unknown code name decodes as Internal rather than failing.
    EXPECT_EQ(cloudwire::decodeError(QJsonObject{{"code", "no-such"}}).code(), CloudError::Code::Internal);
}

} // namespace
