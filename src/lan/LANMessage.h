#pragma once
// The one message format that running instances exchange over a local connection,
// and its JSON form.
#include "model/PingEffect.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>
#include <variant>

class LANMessage {
public:
    enum class MessageType { ping, handshake, handshakeAck, presence, disconnect };

    class MessagePayload {
    public:
        enum class Case { pingContent, handshakeContent, handshakeAckContent, presenceContent, empty };

        struct PingContent {
            QString message;
            bool isUrgent = false;
            bool isSilent = false;
            PingEffect effect = PingEffect::none;
            // The sender's id for this ping, the same on both roads it may take, so the
            // receiver shows it once; empty when the sender gave none ("pingId", optional).
            QString pingId;
        };
        struct HandshakeContent {
            QString firebaseUserId;
        };
        struct HandshakeAckContent {
            bool accepted = false;
            std::optional<QString> reason;
        };
        struct PresenceContent {
            QString status;
        };

        MessagePayload() = default; // empty

        static MessagePayload pingContent(const QString& message, bool isUrgent, bool isSilent,
                                          PingEffect effect, const QString& pingId = QString());
        static MessagePayload handshakeContent(const QString& firebaseUserId);
        static MessagePayload handshakeAckContent(bool accepted,
                                                  const std::optional<QString>& reason = std::nullopt);
        static MessagePayload presenceContent(const QString& status);
        static MessagePayload empty() { return {}; }

        Case kind() const { return Case(m_value.index()); }
        // The case's values, or null when the payload is another case.
        const PingContent* asPingContent() const { return std::get_if<PingContent>(&m_value); }
        const HandshakeContent* asHandshakeContent() const { return std::get_if<HandshakeContent>(&m_value); }
        const HandshakeAckContent* asHandshakeAckContent() const
        {
            return std::get_if<HandshakeAckContent>(&m_value);
        }
        const PresenceContent* asPresenceContent() const { return std::get_if<PresenceContent>(&m_value); }

    private:
        struct Empty {};
        using Value = std::variant<PingContent, HandshakeContent, HandshakeAckContent, PresenceContent, Empty>;
        explicit MessagePayload(Value v) : m_value(std::move(v)) {}
        Value m_value = Empty{};
    };

    LANMessage() = default;
    LANMessage(MessageType type, const QString& senderId, const QString& senderName,
               const QDateTime& timestamp, const MessagePayload& payload);

    MessageType type = MessageType::ping;
    QString senderId;
    QString senderName;
    QDateTime timestamp;
    MessagePayload payload;

    // Compact JSON. No value when the message cannot be written: an invalid timestamp,
    // one outside the years 0 to 9999, or text that is not valid Unicode.
    std::optional<QByteArray> encode() const;
    std::optional<QJsonObject> toJson() const;

    // One message from UTF-8 JSON; no value when anything about it is wrong.
    static std::optional<LANMessage> decode(const QByteArray& json);
    static std::optional<LANMessage> decode(const char* data, qsizetype size);
    // The same through QJsonDocument, laxer: the differential fuzzer's reference only. Every
    // message decode() reads it reads the same.
    static std::optional<LANMessage> decodeQJson(const char* data, qsizetype size);
    static std::optional<LANMessage> fromJson(const QJsonObject& object);

    // "LANMessage(type: ping, from: Ann, at: 2024-05-01 09:30:00 +0000)"
    QString debugDescription() const;
};

namespace LANMessageTypes {
QString rawValue(LANMessage::MessageType type);
std::optional<LANMessage::MessageType> fromRawValue(const QString& raw);
} // namespace LANMessageTypes
