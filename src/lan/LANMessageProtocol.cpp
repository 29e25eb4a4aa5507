/*
 * Builds and cuts length-prefixed frames. frame() writes a 4-byte big-endian length before a JSON
 * text. walkFrames() scans a byte buffer for whole frames: extractFrames() copies them out as byte
 * arrays, and LANReceiveBuffer::extractMessages() decodes them where they lie into messages. Both
 * cutting paths share walkFrames, so they agree on where a frame ends and on which header is too
 * large. A LANReceiveBuffer keeps its bytes between calls; after an oversized header it discards
 * later appends, and while that header stays at the front, every extraction reports frameTooLarge
 * again.
 */
#include "lan/LANMessageProtocol.h"

#include <QtEndian>
#include <cstring>

namespace LANMessageProtocolErrors {

QString localizedDescription(LANMessageProtocolError e)
{
    switch (e) {
    case LANMessageProtocolError::encodingFailed: return QStringLiteral("Failed to encode message");
    case LANMessageProtocolError::decodingFailed: return QStringLiteral("Failed to decode message");
    case LANMessageProtocolError::invalidFrameLength: return QStringLiteral("Invalid frame length");
    case LANMessageProtocolError::incompleteFrame: return QStringLiteral("Incomplete frame received");
    case LANMessageProtocolError::frameTooLarge: return QStringLiteral("Frame exceeds maximum allowed size");
    }
    // Reached only for a value outside the enum's cases; the caller gets an empty string.
    return {};
}

QString caseName(LANMessageProtocolError e)
{
    switch (e) {
    case LANMessageProtocolError::encodingFailed: return QStringLiteral("encodingFailed");
    case LANMessageProtocolError::decodingFailed: return QStringLiteral("decodingFailed");
    case LANMessageProtocolError::invalidFrameLength: return QStringLiteral("invalidFrameLength");
    case LANMessageProtocolError::incompleteFrame: return QStringLiteral("incompleteFrame");
    case LANMessageProtocolError::frameTooLarge: return QStringLiteral("frameTooLarge");
    }
    // Same as above: only a value outside the enum's cases gets here, and it yields an empty
    // string.
    return {};
}

} // namespace LANMessageProtocolErrors

LANProtocolResult<QByteArray> LANMessageProtocol::frame(const QByteArray& json)
{
    // The same bound the receiver applies: a 1048576-byte text is framed, a 1048577-byte one is
    // refused.
    if (json.size() > maxFrameLength)
        return LANMessageProtocolError::frameTooLarge;
    // Left uninitialized because the next two steps overwrite every byte: 4 header bytes, then the
    // whole text.
    QByteArray out(4 + json.size(), Qt::Uninitialized);
    // The size fits a quint32 because it is at most maxFrameLength; a 300-byte text gets the
    // header bytes 00 00 01 2C.
    qToBigEndian(quint32(json.size()), out.data());
    std::memcpy(out.data() + 4, json.constData(), size_t(json.size()));
    return out;
}

LANProtocolResult<QByteArray> LANMessageProtocol::frame(const LANMessage& message)
{
    // Encoding failure gives encodingFailed; an encoded text that is too long still gets
    // frameTooLarge from the byte overload.
    const auto json = message.encode();
    if (!json)
        return LANMessageProtocolError::encodingFailed;
    return frame(*json);
}

namespace {

// Walks the complete frames at the front of buffer, calling take(offset, length) for
// each content; returns the bytes they occupy, or -1 after a header announcing more than
// limit bytes, whose position is then in *tooLargeAt.
template <typename Take>
qsizetype walkFrames(const QByteArray& buffer, Take take, qsizetype* tooLargeAt,
                     qsizetype limit = LANMessageProtocol::maxFrameLength)
{
    const char* data = buffer.constData();
    const qsizetype size = buffer.size();
    qsizetype pos = 0;
    // Fewer than 4 bytes left cannot hold a header, so they stay for a later call.
    while (size - pos >= 4) {
        const quint32 n = qFromBigEndian<quint32>(data + pos);
        // Checked before completeness, so an oversized header is refused as soon as its 4 bytes
        // arrive, without waiting for content that would never be taken.
        if (n > quint32(limit)) {
            *tooLargeAt = pos;
            return -1;
        }
        // Incomplete content: pos still points at this frame's header, so the header stays. For
        // 4+10 bytes then a header announcing 5 with only 3 content bytes, the walk returns 14.
        if (size - pos - 4 < qsizetype(n))
            break;
        // take receives the content's offset, past the header, and its length.
        take(pos + 4, qsizetype(n));
        pos += 4 + qsizetype(n);
    }
    return pos;
}

} // namespace

LANProtocolResult<QList<QByteArray>> LANMessageProtocol::extractFrames(QByteArray& buffer)
{
    QList<QByteArray> frames;
    qsizetype tooLargeAt = 0;
    const qsizetype used = walkFrames(
        buffer, [&](qsizetype at, qsizetype n) { frames.append(QByteArray(buffer.constData() + at, n)); },
        &tooLargeAt);
    // Nothing was removed before the oversized header, so cutting up to tooLargeAt leaves that
    // header at the front.
    if (used < 0) {
        buffer.remove(0, tooLargeAt);
        return LANMessageProtocolError::frameTooLarge;
    }
    if (used > 0)
        buffer.remove(0, used);
    return frames;
}

// Once the buffer has failed, even an empty buffer routes through the pointer overload, which
// discards the bytes.
void LANReceiveBuffer::append(const QByteArray& bytes)
{
    // A chunk that starts a frame is kept as it came, not copied.
    if (m_buffer.isEmpty() && !m_tooLarge)
        m_buffer = bytes;
    else
        append(bytes.constData(), bytes.size());
}

void LANReceiveBuffer::append(const char* data, qsizetype size)
{
    if (m_tooLarge)
        return;
    m_buffer.append(data, size);
}

LANProtocolResult<QList<LANMessage>> LANReceiveBuffer::extractMessages()
{
    // The same cut as extractFrames(), decoding each frame where it lies in the buffer.
    QList<LANMessage> messages;
    // After one frame fails to decode, the frames after it are still walked so their bytes count
    // as used, but they are not decoded.
    bool failed = false;
    qsizetype tooLargeAt = 0;
    const qsizetype used = walkFrames(
        m_buffer,
        [&](qsizetype at, qsizetype n) {
            if (failed)
                return;
            // Decodes straight from the buffer's memory; the buffer is not changed until the walk
            // ends, so the pointer stays valid.
            auto m = LANMessage::decode(m_buffer.constData() + at, n);
            if (m)
                messages.append(std::move(*m));
            else
                failed = true;
        },
        &tooLargeAt, m_limit);
    if (used < 0) {
        // The oversized header moves to position 0, so every later call finds it again at once.
        m_buffer.remove(0, tooLargeAt);
        m_tooLarge = true;
        return LANMessageProtocolError::frameTooLarge;
    }
    // When whole frames fill the entire buffer, clear() empties it instead of removing a prefix
    // that covers everything.
    if (used == m_buffer.size())
        m_buffer.clear();
    else if (used > 0)
        m_buffer.remove(0, used);
    // Checked only after the used bytes are cut, so the failed batch's frames are gone and later
    // bytes are read from a clean frame boundary.
    if (failed)
        return LANMessageProtocolError::decodingFailed;
    return messages;
}
