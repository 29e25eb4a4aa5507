#pragma once
// The outcome of decoding a value: the value, or the reason it could not be decoded.
#include <QString>
#include <optional>
#include <utility>

template <class T>
class Decoded {
public:
    static Decoded success(T value)
    {
        Decoded d;
        d.m_value = std::move(value);
        return d;
    }
    static Decoded failure(QString error)
    {
        Decoded d;
        d.m_error = std::move(error);
        return d;
    }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::optional<T>& value() const { return m_value; }
    const T& operator*() const { return *m_value; }
    const T* operator->() const { return &*m_value; }
    // Empty when decoding succeeded.
    const QString& error() const { return m_error; }

private:
    Decoded() = default;
    std::optional<T> m_value;
    QString m_error;
};
