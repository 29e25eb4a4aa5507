/*
 * Tests the length-prefixed framing of LAN messages. LANMessageProtocol::frame writes a four-byte
 * big-endian length before the bytes. extractFrames cuts complete frames from the front of a
 * buffer and leaves any remainder in place. LANReceiveBuffer gathers incoming chunks and decodes
 * each complete frame into a LANMessage. The helpers build a fixed ping with a chosen text, frame
 * it, write headers by hand and pull the ping texts out of results. The checks cover partial
 * frames, the size limit on both sides, a bad frame inside a batch and the failure that persists
 * after an oversized header.
 */
#include "lan/LANMessageProtocol.h"

#include <gtest/gtest.h>

namespace {

using Payload = LANMessage::MessagePayload;

LANMessage ping(const QString& text)
{
    return LANMessage(LANMessage::MessageType::ping, "u1", "Ann",
                      QDateTime(QDate(2024, 5, 1), QTime(9, 30, 0), Qt::UTC),
                      Payload::pingContent(text, false, false, PingEffect::rain));
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that return
// void.
QByteArray frameOf(const LANMessage& m)
{
    auto f = LANMessageProtocol::frame(m);
    EXPECT_TRUE(f.ok());
    return f.value();
}

// Writes n as four bytes, most significant first. For example, header(300) gives 00 00 01 2c.
QByteArray header(quint32 n)
{
    QByteArray h(4, 0);
    h[0] = char(n >> 24);
    h[1] = char(n >> 16);
    h[2] = char(n >> 8);
    h[3] = char(n);
    return h;
}

QStringList texts(const QList<LANMessage>& messages)
{
    QStringList out;
    for (const LANMessage& m : messages)
        out << m.payload.asPingContent()->message;
    return out;
}

TEST(LANFrame, PrefixesTheBigEndianLength)
{
    const QByteArray json(300, 'x');
    const auto f = LANMessageProtocol::frame(json);
    ASSERT_TRUE(f.ok());
    // 300 bytes of JSON plus the 4-byte prefix; 300 is 0x12c, which is the prefix checked next.
    EXPECT_EQ(f->size(), 304);
    EXPECT_EQ(f->left(4), QByteArray::fromHex("0000012c"));
    EXPECT_EQ(f->mid(4), json);
    // An empty payload still gets a header, with length zero.
    EXPECT_EQ(LANMessageProtocol::frame(QByteArray())->toHex(), "00000000");
}

TEST(LANFrame, SenderRefusesWhatTheReceiverWouldRefuse)
{
    // A frame holding exactly maxFrameLength bytes of JSON is accepted, so the limit counts the
    // JSON without its 4-byte header.
    EXPECT_TRUE(LANMessageProtocol::frame(QByteArray(LANMessageProtocol::maxFrameLength, 'x')).ok());
    const auto tooLarge = LANMessageProtocol::frame(QByteArray(LANMessageProtocol::maxFrameLength + 1, 'x'));
    ASSERT_FALSE(tooLarge.ok());
    EXPECT_EQ(tooLarge.error(), LANMessageProtocolError::frameTooLarge);

    // A ping whose text alone is maxFrameLength characters is over the limit once the JSON around
    // it is added.
    const auto big = LANMessageProtocol::frame(ping(QString(LANMessageProtocol::maxFrameLength, 'a')));
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), LANMessageProtocolError::frameTooLarge);
    // A default LANMessage cannot be encoded, and frame reports this as encodingFailed rather than
    // a size error.
    const auto unwritable = LANMessageProtocol::frame(LANMessage());
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error(), LANMessageProtocolError::encodingFailed);
}

TEST(LANExtractFrames, KeepsIncompleteFramesUntilTheyComplete)
{
    // Three bytes are less than a header, so nothing is taken and all three stay in the buffer.
    QByteArray buf = QByteArray::fromHex("000000");
    auto r = LANMessageProtocol::extractFrames(buf);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->isEmpty());
    EXPECT_EQ(buf.size(), 3);

    // The header says 10 but only 9 bytes follow, so 4 + 9 = 13 bytes stay until the tenth byte
    // arrives.
    buf = header(10) + QByteArray(9, 'a');
    r = LANMessageProtocol::extractFrames(buf);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->isEmpty());
    EXPECT_EQ(buf.size(), 13);
    buf.append('b');
    r = LANMessageProtocol::extractFrames(buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, QList<QByteArray>{QByteArray(9, 'a') + 'b'});
    EXPECT_TRUE(buf.isEmpty());

    // A zero-length frame yields an empty QByteArray, and extraction carries on past it. The third
    // frame needs 3 bytes but has only 1, so its header and that byte remain.
    buf = header(0) + header(2) + "hi" + header(3) + "a";
    r = LANMessageProtocol::extractFrames(buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (QList<QByteArray>{QByteArray(), "hi"}));
    EXPECT_EQ(buf, header(3) + "a");
}

TEST(LANExtractFrames, AcceptsTheLargestFrameAndRefusesOneByteMore)
{
    // The test treats 1048576 as the largest frame length. With one body byte missing the frame is
    // incomplete, not an error, and one more byte completes it.
    QByteArray buf = header(1048576) + QByteArray(1048575, 'x');
    auto r = LANMessageProtocol::extractFrames(buf);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->isEmpty());
    buf.append('x');
    r = LANMessageProtocol::extractFrames(buf);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1);
    EXPECT_EQ(r->first().size(), 1048576);

    // One byte over the largest length is refused from the header alone, before any body arrives,
    // and the buffer is left as it was.
    buf = header(1048577);
    r = LANMessageProtocol::extractFrames(buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LANMessageProtocolError::frameTooLarge);
    EXPECT_EQ(buf, header(1048577));

    // A complete frame before the oversized header is lost with it.
    buf = header(2) + "ok" + header(0xFFFFFFFF) + "tail";
    r = LANMessageProtocol::extractFrames(buf);
    ASSERT_FALSE(r.ok());
    // The buffer is cut up to the oversized header and keeps that header and everything after it.
    EXPECT_EQ(buf, header(0xFFFFFFFF) + "tail");
}

TEST(LANReceiveBuffer, AssemblesMessagesFromChunksSplitAtEveryByte)
{
    const QByteArray stream = frameOf(ping("one")) + frameOf(ping("twö")) + frameOf(ping("three"));
    // Each first cut position is paired with every seventh second cut from it. This splits the
    // stream into three chunks, so frame boundaries and the two-byte UTF-8 of ö fall at many
    // places inside chunks.
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        for (qsizetype cut2 = cut; cut2 <= stream.size(); cut2 += 7) {
            LANReceiveBuffer b;
            QStringList got;
            for (const QByteArray& chunk : {stream.left(cut), stream.mid(cut, cut2 - cut), stream.mid(cut2)}) {
                // Messages are extracted after each chunk rather than once at the end, so a
                // partial frame must wait across calls.
                b.append(chunk);
                auto r = b.extractMessages();
                ASSERT_TRUE(r.ok());
                got << texts(*r);
            }
            EXPECT_EQ(got, (QStringList{"one", "twö", "three"})) << cut << " " << cut2;
            EXPECT_TRUE(b.buffer().isEmpty());
        }
    }
}

TEST(LANReceiveBuffer, SeveralFramesInOneChunkComeOutInOrder)
{
    LANReceiveBuffer b;
    const QByteArray third = frameOf(ping("c"));
    b.append(frameOf(ping("a")) + frameOf(ping("b")) + third.left(third.size() / 2));
    auto r = b.extractMessages();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(texts(*r), (QStringList{"a", "b"}));
    EXPECT_EQ(b.buffer(), third.left(third.size() / 2));
    b.append(third.mid(third.size() / 2));
    r = b.extractMessages();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(texts(*r), QStringList{"c"});
}

TEST(LANReceiveBuffer, OneBadFrameFailsItsWholeBatchOnly)
{
    // Invalid JSON, an empty frame and a ping payload that lacks its required fields all frame
    // without error but fail to decode.
    for (const QByteArray& bad : {QByteArray("{not json"), QByteArray(), QByteArray(R"({"type":"ping"})")}) {
        LANReceiveBuffer b;
        b.append(frameOf(ping("before")) + LANMessageProtocol::frame(bad).value() + frameOf(ping("after")));
        auto r = b.extractMessages();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), LANMessageProtocolError::decodingFailed);
        // The whole batch is dropped, including the good frames on either side of the bad one. The
        // buffer stays usable afterwards, unlike after an oversized header.
        EXPECT_TRUE(b.buffer().isEmpty());
        b.append(frameOf(ping("later")));
        r = b.extractMessages();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(texts(*r), QStringList{"later"});
    }
}

TEST(LANReceiveBuffer, AnOversizedHeaderEndsTheStreamWithoutGrowing)
{
    LANReceiveBuffer b;
    b.append(frameOf(ping("lost")) + header(1048577));
    auto r = b.extractMessages();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LANMessageProtocolError::frameTooLarge);
    // After frameTooLarge the buffer stays failed. Later appends are not kept and every extract
    // repeats the error.
    EXPECT_TRUE(b.hasFailed());
    const qsizetype kept = b.buffer().size();
    for (int i = 0; i < 10; ++i) {
        b.append(frameOf(ping("more")));
        r = b.extractMessages();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), LANMessageProtocolError::frameTooLarge);
    }
    EXPECT_EQ(b.buffer().size(), kept);
}

TEST(LANReceiveBuffer, ALowerFrameLimitRefusesLargerHeadersAndIsRaisedLater)
{
    const QByteArray big = frameOf(ping(QString(200, 'x')));
    // The JSON length of the frame, without its 4-byte header.
    const qsizetype content = big.size() - 4;
    {
        // At the limit the frame is taken; one byte under it, it is oversized.
        LANReceiveBuffer b;
        b.setFrameLimit(content);
        auto r = b.extractMessages();
        b.append(big);
        r = b.extractMessages();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->size(), 1);
    }
    LANReceiveBuffer b;
    b.setFrameLimit(content - 1);
    // The small ping comes first, but the oversized header fails the whole batch, so "lost" is not
    // returned.
    b.append(frameOf(ping("lost")) + big);
    auto r = b.extractMessages();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LANMessageProtocolError::frameTooLarge);
    EXPECT_TRUE(b.hasFailed());
    // No limit goes beyond the largest frame.
    b.setFrameLimit(LANMessageProtocol::maxFrameLength * 2);
    EXPECT_EQ(b.frameLimit(), LANMessageProtocol::maxFrameLength);
}

TEST(LANReceiveBuffer, AChunkKeptAsItCameIsCutLikeAnyOther)
{
    // A chunk of one and a half frames, then the rest: the first chunk is held without a
    // copy, and cutting it must not change the caller's bytes.
    const QByteArray two = frameOf(ping("one")) + frameOf(ping("two"));
    // The chunk ends 5 bytes before the end of the second frame, which leaves that frame
    // incomplete. The test then checks that cutting away the first frame does not alter the
    // caller's QByteArray.
    const QByteArray first = two.left(two.size() - 5), copy = first;
    LANReceiveBuffer b;
    b.append(first);
    auto r = b.extractMessages();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(texts(*r), QStringList{"one"});
    EXPECT_EQ(first, copy);
    b.append(two.right(5));
    r = b.extractMessages();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(texts(*r), QStringList{"two"});
    EXPECT_TRUE(b.buffer().isEmpty());
}

TEST(LANMessageProtocolError, DescriptionsAndCaseNames)
{
    using E = LANMessageProtocolError;
    const std::pair<E, const char*> cases[] = {
        {E::encodingFailed, "Failed to encode message"},
        {E::decodingFailed, "Failed to decode message"},
        {E::invalidFrameLength, "Invalid frame length"},
        {E::incompleteFrame, "Incomplete frame received"},
        {E::frameTooLarge, "Frame exceeds maximum allowed size"},
    };
    for (const auto& [e, text] : cases)
        EXPECT_EQ(LANMessageProtocolErrors::localizedDescription(e), QString::fromUtf8(text));
    // caseName gives the enumerator's own name as text.
    EXPECT_EQ(LANMessageProtocolErrors::caseName(E::decodingFailed), "decodingFailed");
}

} // namespace
