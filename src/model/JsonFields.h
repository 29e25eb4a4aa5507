#pragma once
// Reading typed members of a JSON object; the first problem met is kept as the error.
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

class JsonReader {
public:
    explicit JsonReader(const QJsonObject& object)
        : m_object(object)
    {
    }

    bool ok() const { return m_error.isEmpty(); }
    const QString& error() const { return m_error; }

    // Present and not null.
    QString requiredString(const char* key);
    bool requiredBool(const char* key);
    QDateTime requiredDate(const char* key);
    int requiredInt(const char* key);
    quint64 requiredUnsigned(const char* key, quint64 max);

    // Absent or null gives no value; a value of another type is an error.
    std::optional<QString> optionalString(const char* key);
    std::optional<QDateTime> optionalDate(const char* key);
    std::optional<bool> optionalBool(const char* key);

    // The key must be there; its value may be null.
    void requirePresent(const char* key);

private:
    bool take(const char* key, bool required, QJsonValue* out);
    void fail(const char* key, const char* what);

    QJsonObject m_object;
    QString m_error;
};

namespace jsonfields {
// Dates are ISO 8601 texts in UTC with milliseconds.
QJsonValue date(const QDateTime& d);
QJsonValue optionalDate(const std::optional<QDateTime>& d);
QJsonValue optionalString(const std::optional<QString>& s);
} // namespace jsonfields
