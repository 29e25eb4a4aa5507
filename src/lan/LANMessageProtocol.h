#pragma once
// Frames on a local connection: a 4-byte big-endian length, then the UTF-8 JSON of one
// message. The receive buffer collects a connection's bytes and yields its messages.
#include "lan/LANMessage.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <utility>

enum class LANMessageProtocolError {
    encodingFailed,
    decodingFailed,
    invalidFrameLength,
    incompleteFrame,
    frameTooLarge,
};

namespace LANMessageProtocolErrors {
// "Failed to decode message", ...
QString localizedDescription(LANMessageProtocolError e);
// The case name, as log lines print the error ("decodingFailed").
QString caseName(LANMessageProtocolError e);
} // namespace LANMessageProtocolErrors

// A value or one of the framing errors.
template <typename T>
class LANProtocolResult {
public:
    LANProtocolResult(T value) : m_value(std::move(value)) {}
    LANProtocolResult(LANMessageProtocolError error) : m_error(error) {}

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return *m_value; }
    T& value() & { return *m_value; }
    T&& value() && { return std::move(*m_value); }
    const T* operator->() const { return &*m_value; }
    const T& operator*() const { return *m_value; }
    // Meaningful only when !ok().
    LANMessageProtocolError error() const { return m_error; }

private:
    std::optional<T> m_value;
    LANMessageProtocolError m_error = LANMessageProtocolError::decodingFailed;
};

class LANMessageProtocol {
public:
    LANMessageProtocol() = delete;

    // The largest frame content either side accepts.
    static constexpr qsizetype maxFrameLength = 1048576;

    // The 4-byte big-endian length of json followed by json. A text longer than a frame
    // may be is refused with frameTooLarge, so the receiver is never sent a frame it must
    // refuse.
    static LANProtocolResult<QByteArray> frame(const QByteArray& json);

    // Encodes and frames one message: encodingFailed or frameTooLarge on failure.
    static LANProtocolResult<QByteArray> frame(const LANMessage& message);

    // Cuts the complete frames off the front of buffer and returns their contents in
    // stream order; an incomplete frame stays. A header announcing more than
    // maxFrameLength bytes gives frameTooLarge: that header and everything after it stay
    // in the buffer, and frames taken off before it in this call are dropped.
    static LANProtocolResult<QList<QByteArray>> extractFrames(QByteArray& buffer);
};

// One per connection; used on the thread that owns the connection.
class LANReceiveBuffer {
public:
    // Appends received bytes. Once an oversized header has been seen nothing more can
    // ever be delivered from the stream, so later bytes are not kept.
    void append(const QByteArray& bytes);
    void append(const char* data, qsizetype size);

    // The messages of every complete frame now buffered, in stream order. frameTooLarge
    // (again on every later call), or decodingFailed when any frame of this batch fails
    // to decode: then every message of the batch is dropped with its frames, and bytes
    // that come later are read normally.
    LANProtocolResult<QList<LANMessage>> extractMessages();

    // Bytes received and not yet cut into frames.
    const QByteArray& buffer() const { return m_buffer; }
    bool hasFailed() const { return m_tooLarge; }

    // The largest frame content taken from now on (at most maxFrameLength); a header
    // announcing more counts as oversized.
    void setFrameLimit(qsizetype limit) { m_limit = qMin(limit, LANMessageProtocol::maxFrameLength); }
    qsizetype frameLimit() const { return m_limit; }

    // Drops what is buffered, for a stream that is given up.
    void release()
    {
        m_tooLarge = true;
        m_buffer = QByteArray();
    }

private:
    QByteArray m_buffer;
    qsizetype m_limit = LANMessageProtocol::maxFrameLength;
    bool m_tooLarge = false;
};
