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
    return {};
}

} // namespace LANMessageProtocolErrors

LANProtocolResult<QByteArray> LANMessageProtocol::frame(const QByteArray& json)
{
    if (json.size() > maxFrameLength)
        return LANMessageProtocolError::frameTooLarge;
    QByteArray out(4 + json.size(), Qt::Uninitialized);
    qToBigEndian(quint32(json.size()), out.data());
    std::memcpy(out.data() + 4, json.constData(), size_t(json.size()));
    return out;
}

LANProtocolResult<QByteArray> LANMessageProtocol::frame(const LANMessage& message)
{
    const auto json = message.encode();
    if (!json)
        return LANMessageProtocolError::encodingFailed;
    return frame(*json);
}

LANProtocolResult<QList<QByteArray>> LANMessageProtocol::extractFrames(QByteArray& buffer)
{
    QList<QByteArray> frames;
    const char* data = buffer.constData();
    const qsizetype size = buffer.size();
    qsizetype pos = 0;
    while (size - pos >= 4) {
        const quint32 n = qFromBigEndian<quint32>(data + pos);
        if (n > quint32(maxFrameLength)) {
            buffer.remove(0, pos);
            return LANMessageProtocolError::frameTooLarge;
        }
        if (size - pos - 4 < qsizetype(n))
            break;
        frames.append(QByteArray(data + pos + 4, qsizetype(n)));
        pos += 4 + qsizetype(n);
    }
    if (pos > 0)
        buffer.remove(0, pos);
    return frames;
}

void LANReceiveBuffer::append(const QByteArray& bytes)
{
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
    auto frames = LANMessageProtocol::extractFrames(m_buffer);
    if (!frames) {
        m_tooLarge = true;
        return frames.error();
    }
    QList<LANMessage> messages;
    messages.reserve(frames->size());
    bool failed = false;
    for (const QByteArray& f : *frames) {
        auto m = LANMessage::decode(f);
        if (!m) {
            failed = true;
            break;
        }
        messages.append(std::move(*m));
    }
    if (failed)
        return LANMessageProtocolError::decodingFailed;
    return messages;
}
