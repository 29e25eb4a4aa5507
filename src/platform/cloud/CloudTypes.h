#pragma once
// Errors, results, references, queries and snapshots of the cloud document store.
// Plain values: nothing here knows which backend serves them.
#include "platform/cloud/CloudValue.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// A failure as a value: a code callers can branch on and a plain message they can show.
class CloudError {
public:
    enum class Code {
        Cancelled,
        InvalidArgument,  // bad path, id, field name or value
        NotFound,         // update of a missing document
        AlreadyExists,
        PermissionDenied, // refused by the access rules
        Unauthenticated,  // nobody signed in
        FailedPrecondition,
        Aborted,
        Unavailable,      // the store cannot be reached or opened
        DataLoss,         // a stored document is damaged
        Internal,
        ResourceExhausted, // a limit of the server (request rate, message size) was hit
    };

    CloudError() = default;
    CloudError(Code code, QString message) : m_code(code), m_message(std::move(message)) {}

    Code code() const { return m_code; }
    const QString& message() const { return m_message; }
    // What a screen shows: the plain message.
    QString localizedDescription() const { return m_message; }
    // "Missing or insufficient permissions." style text, with the code name in front for logs.
    QString toString() const;

    static QString codeName(Code code);
    // The code of a codeName(); nullopt for an unknown name.
    static std::optional<Code> codeFromName(const QString& name);

private:
    Code m_code = Code::Internal;
    QString m_message;
};

// A result or an error. CloudResult<void> carries only the error.
template<class T>
class CloudResult {
public:
    // Empty: an error until a value is assigned (coroutine helpers need it).
    CloudResult() : m_error(CloudError::Code::Cancelled, QStringLiteral("No result")) {}
    CloudResult(T value) : m_value(std::move(value)) {}
    CloudResult(CloudError error) : m_error(std::move(error)) {}

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& value() const { return *m_value; }
    T& value() { return *m_value; }
    const T* operator->() const { return &*m_value; }
    const CloudError& error() const { return m_error; }

private:
    std::optional<T> m_value;
    CloudError m_error;
};

template<>
class CloudResult<void> {
public:
    CloudResult() = default;
    CloudResult(CloudError error) : m_failed(true), m_error(std::move(error)) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const CloudError& error() const { return m_error; }

private:
    bool m_failed = false;
    CloudError m_error;
};

class CloudDocumentRef;
class CloudQuery;

// Ids and collection names: non-empty, at most 1500 bytes of UTF-8, no slash, no NUL,
// not "." or "..", not of the form __name__.
bool isValidCloudId(const QString& id);
// Field names: a letter or underscore, then letters, digits or underscores; at most 1500 bytes.
bool isValidCloudFieldName(const QString& name);

// A collection by path: "users", "users/u1/friends". Invalid segments give an invalid
// reference that carries the error; every operation on it ends in that error.
class CloudCollectionRef {
public:
    CloudCollectionRef() = default; // invalid
    explicit CloudCollectionRef(const QString& name); // a top-level collection

    bool isValid() const { return !m_error.has_value(); }
    std::optional<CloudError> error() const { return m_error; }

    QString id() const;             // the last segment, the collection's name
    QString path() const;           // segments joined by '/'
    QStringList segments() const { return m_segments; }
    CloudDocumentRef parent() const; // the document holding a subcollection; invalid for top level

    CloudDocumentRef document(const QString& id) const;

    // Queries; see CloudQuery.
    CloudQuery whereEqualTo(const QString& field, const CloudValue& value) const;
    CloudQuery whereGreaterThanOrEqualTo(const QString& field, const CloudValue& value) const;
    CloudQuery orderByDescending(const QString& field) const;

    friend bool operator==(const CloudCollectionRef& a, const CloudCollectionRef& b)
    {
        return a.m_segments == b.m_segments && a.isValid() == b.isValid();
    }

private:
    friend class CloudDocumentRef;
    QStringList m_segments;
    std::optional<CloudError> m_error = CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Invalid collection reference"));
};

// A document by path: "users/u1", "users/u1/incoming_pings/abc".
class CloudDocumentRef {
public:
    CloudDocumentRef() = default; // invalid

    bool isValid() const { return !m_error.has_value(); }
    std::optional<CloudError> error() const { return m_error; }

    QString id() const;
    QString path() const;
    QStringList segments() const { return m_segments; }
    CloudCollectionRef parent() const;
    CloudCollectionRef collection(const QString& name) const; // a subcollection

    // Parses "users/u1/friends/u2"; an odd number of segments or a bad id gives an invalid ref.
    static CloudDocumentRef fromPath(const QString& path);

    friend bool operator==(const CloudDocumentRef& a, const CloudDocumentRef& b)
    {
        return a.m_segments == b.m_segments && a.isValid() == b.isValid();
    }

private:
    friend class CloudCollectionRef;
    QStringList m_segments;
    std::optional<CloudError> m_error = CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Invalid document reference"));
};

// A query on one collection: equality filters on text, Boolean or whole-number fields,
// at-or-after filters on timestamp fields, and at most one descending order. Matching is
// type-strict: a stored value of another type never matches. Ordering by a field leaves out
// documents without that field (values of different types sort by type first). Without an
// order, documents come by id. A collection converts to the query that matches all of it.
class CloudQuery {
public:
    struct Filter {
        enum class Op { Equal, GreaterOrEqual };
        QString field;
        Op op = Op::Equal;
        CloudValue value;
    };

    CloudQuery() = default;
    CloudQuery(const CloudCollectionRef& collection); // every document

    CloudQuery whereEqualTo(const QString& field, const CloudValue& value) const;
    CloudQuery whereGreaterThanOrEqualTo(const QString& field, const CloudValue& value) const;
    CloudQuery orderByDescending(const QString& field) const;

    const CloudCollectionRef& collection() const { return m_collection; }
    const QList<Filter>& filters() const { return m_filters; }
    const std::optional<QString>& orderField() const { return m_orderField; }

    bool isValid() const { return !error().has_value(); }
    std::optional<CloudError> error() const; // the collection's error or the first bad filter

    // Whether a document's data matches the filters (the order field, too, when set).
    bool matches(const CloudMap& data) const;

private:
    CloudCollectionRef m_collection;
    QList<Filter> m_filters;
    std::optional<QString> m_orderField;
    std::optional<CloudError> m_error;
};

// One document as read: it may not exist (a missing document is no error).
class CloudDocumentSnapshot {
public:
    CloudDocumentSnapshot() = default;
    CloudDocumentSnapshot(CloudDocumentRef ref, std::optional<CloudMap> data)
        : m_ref(std::move(ref)), m_data(std::move(data)) {}

    const CloudDocumentRef& reference() const { return m_ref; }
    QString documentId() const { return m_ref.id(); }
    bool exists() const { return m_data.has_value(); }
    // The fields; empty when the document does not exist.
    const CloudMap& data() const;

    // Typed read with the reader's default (see cloudField in CloudValue.h).
    template<class T>
    T field(const QString& name, const T& fallback) const { return cloudField<T>(data(), name, fallback); }
    template<class T>
    std::optional<T> optionalField(const QString& name) const { return cloudOptional<T>(data(), name); }

private:
    CloudDocumentRef m_ref;
    std::optional<CloudMap> m_data;
};

struct CloudDocumentChange {
    enum class Type { Added, Modified, Removed };
    Type type = Type::Added;
    CloudDocumentSnapshot document; // the new state; for Removed the last state seen
    int oldIndex = -1;              // in the previous list; -1 for Added
    int newIndex = -1;              // in the new list; -1 for Removed
};

// The result of a query: the full list of matching documents and, for listener
// deliveries, what changed since the previous delivery (the first one: all added).
class CloudQuerySnapshot {
public:
    CloudQuerySnapshot() = default;
    CloudQuerySnapshot(QList<CloudDocumentSnapshot> docs, QList<CloudDocumentChange> changes)
        : m_docs(std::move(docs)), m_changes(std::move(changes)) {}

    const QList<CloudDocumentSnapshot>& documents() const { return m_docs; }
    const QList<CloudDocumentChange>& documentChanges() const { return m_changes; }
    bool isEmpty() const { return m_docs.isEmpty(); }
    qsizetype count() const { return m_docs.size(); }

private:
    QList<CloudDocumentSnapshot> m_docs;
    QList<CloudDocumentChange> m_changes;
};

// Writes collected to be committed together: all of them land or none does.
class CloudWriteBatch {
public:
    struct Write {
        enum class Kind { Set, Update, Delete };
        Kind kind = Kind::Set;
        CloudDocumentRef ref;
        CloudMap data;
        bool merge = false; // Set only
    };

    // Set without merge replaces the whole document; with merge only the given fields change.
    CloudWriteBatch& setData(const CloudDocumentRef& ref, const CloudMap& data, bool merge = false);
    // Changes the named fields; the document must exist.
    CloudWriteBatch& updateData(const CloudDocumentRef& ref, const CloudMap& data);
    // Deleting a missing document is fine.
    CloudWriteBatch& deleteDocument(const CloudDocumentRef& ref);

    const QList<Write>& writes() const { return m_writes; }
    bool isEmpty() const { return m_writes.isEmpty(); }

private:
    QList<Write> m_writes;
};
