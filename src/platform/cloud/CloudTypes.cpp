/*
 * Validates ids and field names and builds store references whose errors travel down the path:
 * each child reference inherits its parent's error or gets its own from an invalid segment, so a
 * bad name anywhere makes every reference below it invalid. Queries are built by copying and
 * extending a value, keeping only the first error while still recording every filter, and
 * matches() applies those filters to a document's fields. Error codes convert to and from fixed
 * kebab-case names. Write batches only collect writes in call order.
 */
#include "platform/cloud/CloudTypes.h"

#include <algorithm>

// Each code has one fixed name; a value outside the enum falls past the switch and reads as
// "internal".
QString CloudError::codeName(Code code)
{
    switch (code) {
    case Code::Cancelled: return QStringLiteral("cancelled");
    case Code::InvalidArgument: return QStringLiteral("invalid-argument");
    case Code::NotFound: return QStringLiteral("not-found");
    case Code::AlreadyExists: return QStringLiteral("already-exists");
    case Code::PermissionDenied: return QStringLiteral("permission-denied");
    case Code::Unauthenticated: return QStringLiteral("unauthenticated");
    case Code::FailedPrecondition: return QStringLiteral("failed-precondition");
    case Code::Aborted: return QStringLiteral("aborted");
    case Code::Unavailable: return QStringLiteral("unavailable");
    case Code::DataLoss: return QStringLiteral("data-loss");
    case Code::Internal: return QStringLiteral("internal");
    case Code::ResourceExhausted: return QStringLiteral("resource-exhausted");
    }
    return QStringLiteral("internal");
}

// Reverse lookup walks the enum as one contiguous range, so a code added after ResourceExhausted
// is found only if the loop's upper bound moves with it. Matching is exact and case-sensitive:
// "Not-Found" gives nullopt.
std::optional<CloudError::Code> CloudError::codeFromName(const QString& name)
{
    for (int c = int(Code::Cancelled); c <= int(Code::ResourceExhausted); ++c)
        if (codeName(Code(c)) == name)
            return Code(c);
    return std::nullopt;
}

QString CloudError::toString() const
{
    // For example, code NotFound with message "No such document" gives "not-found: No such
    // document".
    return codeName(m_code) + QStringLiteral(": ") + m_message;
}

bool isValidCloudId(const QString& id)
{
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        return false;
    // A slash would split the id into two path segments.
    if (id.contains(QLatin1Char('/')) || id.contains(QChar(0)))
        return false;
    // The size test keeps "____" itself allowed, while "__a__" (five units) is refused as a
    // reserved __name__ form.
    if (id.size() > 4 && id.startsWith(QLatin1String("__")) && id.endsWith(QLatin1String("__")))
        return false;
    // Unpaired surrogates cannot be stored as UTF-8.
    for (qsizetype i = 0; i < id.size(); ++i) {
        QChar c = id.at(i);
        // A high surrogate counts only when a low one follows, and the pair is then skipped as one
        // character; a lone low surrogate fails.
        if (c.isHighSurrogate()) {
            if (i + 1 >= id.size() || !id.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    // The limit is in UTF-8 bytes, not characters: 500 characters of three bytes each pass at
    // exactly 1500, and 501 fail.
    return id.toUtf8().size() <= 1500;
}

bool isValidCloudFieldName(const QString& name)
{
    // Only ASCII passes the loop below, so the UTF-16 length equals the byte count and this test
    // is the byte limit.
    if (name.isEmpty() || name.size() > 1500)
        return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name.at(i).unicode();
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        // Digits are allowed only after the first position: "a1" passes, "1a" fails.
        if (!(letter || (digit && i > 0)))
            return false;
    }
    return true;
}

namespace {
CloudError invalidId(const QString& what, const QString& id)
{
    // The id is quoted in the message with each NUL shown as the two characters \0, done on a copy
    // so the caller's string is untouched.
    return CloudError(CloudError::Code::InvalidArgument,
                      QStringLiteral("Invalid %1 \"%2\": an id must be 1 to 1500 bytes without a slash")
                          .arg(what, QString(id).replace(QChar(0), QStringLiteral("\\0"))));
}

// The error of a reference one segment below a parent: the parent's, else the segment's own.
std::optional<CloudError> childError(const std::optional<CloudError>& parentError, const QString& what,
                                     const QString& segment)
{
    // The parent's error wins, so the message names the first bad segment from the top of the
    // path, not one further down.
    if (parentError)
        return parentError;
    if (!isValidCloudId(segment))
        return invalidId(what, segment);
    return std::nullopt;
}
} // namespace

// CloudCollectionRef -------------------------------------------------------------------

CloudCollectionRef::CloudCollectionRef(const QString& name)
{
    m_segments = {name};
    // With no parent to inherit from, the name alone decides validity.
    m_error = childError(std::nullopt, QStringLiteral("collection name"), name);
}

QString CloudCollectionRef::id() const
{
    return m_segments.isEmpty() ? QString() : m_segments.last();
}

QString CloudCollectionRef::path() const
{
    return m_segments.join(QLatin1Char('/'));
}

CloudDocumentRef CloudCollectionRef::parent() const
{
    CloudDocumentRef d;
    // Only a subcollection has a parent document: "users/u1/friends" has three segments and yields
    // "users/u1", while a top-level "users" or an invalid ref gives the default, invalid document
    // ref. Clearing the error is sound because every leading segment of a valid collection was
    // already checked.
    if (isValid() && m_segments.size() >= 3) {
        d.m_segments = m_segments.mid(0, m_segments.size() - 1);
        d.m_error.reset();
    }
    return d;
}

CloudDocumentRef CloudCollectionRef::document(const QString& id) const
{
    CloudDocumentRef d;
    d.m_segments = m_segments;
    // The segment is appended even when invalid, so path() still shows what was asked for.
    d.m_segments << id;
    d.m_error = childError(m_error, QStringLiteral("document id"), id);
    return d;
}

CloudQuery CloudCollectionRef::whereEqualTo(const QString& field, const CloudValue& value) const
{
    return CloudQuery(*this).whereEqualTo(field, value);
}

CloudQuery CloudCollectionRef::whereGreaterThanOrEqualTo(const QString& field, const CloudValue& value) const
{
    return CloudQuery(*this).whereGreaterThanOrEqualTo(field, value);
}

CloudQuery CloudCollectionRef::orderByDescending(const QString& field) const
{
    return CloudQuery(*this).orderByDescending(field);
}

// CloudDocumentRef ---------------------------------------------------------------------

QString CloudDocumentRef::id() const
{
    return m_segments.isEmpty() ? QString() : m_segments.last();
}

QString CloudDocumentRef::path() const
{
    return m_segments.join(QLatin1Char('/'));
}

CloudCollectionRef CloudDocumentRef::parent() const
{
    CloudCollectionRef c;
    // Two or more segments give a parent that shares this ref's error; fewer give the default,
    // invalid collection.
    if (m_segments.size() >= 2) {
        c.m_segments = m_segments.mid(0, m_segments.size() - 1);
        c.m_error = m_error;
    }
    return c;
}

CloudCollectionRef CloudDocumentRef::collection(const QString& name) const
{
    CloudCollectionRef c;
    c.m_segments = m_segments;
    c.m_segments << name;
    c.m_error = childError(m_error, QStringLiteral("collection name"), name);
    return c;
}

CloudDocumentRef CloudDocumentRef::fromPath(const QString& path)
{
    // Splitting "" gives one empty segment, which fails the count; "users/u1/friends" (three
    // parts) fails the even test. The segments are stored even on failure.
    const QStringList parts = path.split(QLatin1Char('/'));
    CloudDocumentRef d;
    d.m_segments = parts;
    if (parts.size() < 2 || parts.size() % 2 != 0) {
        d.m_error = CloudError(CloudError::Code::InvalidArgument,
                               QStringLiteral("Invalid document path: a document path has an even number of segments"));
        return d;
    }
    for (const QString& p : parts) {
        // Only the first bad segment is reported.
        if (!isValidCloudId(p)) {
            d.m_error = invalidId(QStringLiteral("path segment"), p);
            return d;
        }
    }
    // The default member carries an error, so a valid path must clear it explicitly.
    d.m_error.reset();
    return d;
}

// CloudQuery ---------------------------------------------------------------------------

CloudQuery::CloudQuery(const CloudCollectionRef& collection) : m_collection(collection) {}

CloudQuery CloudQuery::whereEqualTo(const QString& field, const CloudValue& value) const
{
    CloudQuery q = *this;
    // Only the first error is kept; later calls on a query that already failed do not overwrite
    // it.
    if (!q.m_error) {
        if (!isValidCloudFieldName(field))
            q.m_error = CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Invalid field name in a query filter"));
        else if (!(value.isText() || value.isBool() || value.isInteger() || value.isTimestamp()))
            q.m_error = CloudError(CloudError::Code::InvalidArgument,
                                   QStringLiteral("An equality filter takes a text, Boolean, whole number or timestamp"));
    }
    // The filter is recorded even when it made the query invalid, so filters() lists every call.
    q.m_filters.append(Filter{field, Filter::Op::Equal, value});
    return q;
}

CloudQuery CloudQuery::whereGreaterThanOrEqualTo(const QString& field, const CloudValue& value) const
{
    CloudQuery q = *this;
    if (!q.m_error) {
        if (!isValidCloudFieldName(field))
            q.m_error = CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Invalid field name in a query filter"));
        else if (!value.isTimestamp())
            q.m_error = CloudError(CloudError::Code::InvalidArgument,
                                   QStringLiteral("An at-or-after filter takes a timestamp"));
    }
    q.m_filters.append(Filter{field, Filter::Op::GreaterOrEqual, value});
    return q;
}

CloudQuery CloudQuery::orderByDescending(const QString& field) const
{
    CloudQuery q = *this;
    if (!q.m_error) {
        if (!isValidCloudFieldName(field))
            q.m_error = CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Invalid field name in a query order"));
        else if (q.m_orderField)
            q.m_error = CloudError(CloudError::Code::InvalidArgument, QStringLiteral("A query takes at most one order"));
    }
    q.m_orderField = field;
    return q;
}

std::optional<CloudError> CloudQuery::error() const
{
    // A bad collection's error takes precedence over any filter error.
    if (!m_collection.isValid())
        return m_collection.error();
    return m_error;
}

bool CloudQuery::matches(const CloudMap& data) const
{
    // Filters are combined with AND: the first one that fails rejects the document.
    for (const Filter& f : m_filters) {
        auto it = data.constFind(f.field);
        if (it == data.cend())
            return false;
        const CloudValue& v = it.value();
        // Types must match before any comparison, so a stored Double 1.0 never matches an Integer
        // 1 and a text "5" never matches 5.
        if (v.type() != f.value.type())
            return false;
        if (f.op == Filter::Op::Equal) {
            if (!(v == f.value))
                return false;
        } else if (v.toTimestamp() < f.value.toTimestamp()) {
            return false;
        }
    }
    // With an order set, a document lacking the order field is left out even when every filter
    // passes.
    if (m_orderField && !data.contains(*m_orderField))
        return false;
    return true;
}

// Snapshots and batches ----------------------------------------------------------------

const CloudMap& CloudDocumentSnapshot::data() const
{
    static const CloudMap empty;
    // A missing document reads as one shared empty map, so the returned reference stays valid
    // after the snapshot is gone.
    return m_data ? *m_data : empty;
}

CloudWriteBatch& CloudWriteBatch::setData(const CloudDocumentRef& ref, const CloudMap& data, bool merge)
{
    // Writes are only appended in call order; no ref or data is checked here, and returning *this
    // lets calls chain.
    m_writes.append(Write{Write::Kind::Set, ref, data, merge});
    return *this;
}

CloudWriteBatch& CloudWriteBatch::updateData(const CloudDocumentRef& ref, const CloudMap& data)
{
    m_writes.append(Write{Write::Kind::Update, ref, data, false});
    return *this;
}

CloudWriteBatch& CloudWriteBatch::deleteDocument(const CloudDocumentRef& ref)
{
    // A delete carries an empty map and no merge flag.
    m_writes.append(Write{Write::Kind::Delete, ref, {}, false});
    return *this;
}
