// Chunked frame extraction against a parser that sees the whole stream at once.
// Input: 2 bytes that pick the chunk sizes, then the stream.
#include "FuzzCheck.h"
#include "lan/LANMessageProtocol.h"

#include <QtEndian>
#include <cstdint>

namespace {

struct Reference {
    QList<QByteArray> frames;
    bool tooLarge = false;
    qsizetype stop = 0; // where the unread rest of the stream begins
};

Reference referenceParse(const QByteArray& s)
{
    Reference r;
    qsizetype pos = 0;
    for (;;) {
        if (s.size() - pos < 4)
            break;
        const quint32 n = (quint32(uchar(s[pos])) << 24) | (quint32(uchar(s[pos + 1])) << 16)
            | (quint32(uchar(s[pos + 2])) << 8) | quint32(uchar(s[pos + 3]));
        if (n > 1048576) {
            r.tooLarge = true;
            break;
        }
        if (s.size() - pos - 4 < qsizetype(n))
            break;
        r.frames.append(s.mid(pos + 4, n));
        pos += 4 + n;
    }
    r.stop = pos;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    uint32_t seed = (uint32_t(data[0]) << 8 | data[1]) + 1;
    const QByteArray stream(reinterpret_cast<const char*>(data) + 2, qsizetype(size - 2));
    const Reference ref = referenceParse(stream);

    QByteArray buffer;
    LANReceiveBuffer receiver;
    QList<QByteArray> got;
    bool failed = false;
    qsizetype fed = 0;
    while (fed < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        const qsizetype chunk = qMin<qsizetype>(stream.size() - fed, 1 + (seed >> 16) % 97);
        buffer.append(stream.constData() + fed, chunk);
        receiver.append(stream.constData() + fed, chunk);
        fed += chunk;
        (void)receiver.extractMessages(); // must not crash; its messages are checked elsewhere
        const auto r = LANMessageProtocol::extractFrames(buffer);
        if (!r.ok()) {
            FUZZ_CHECK(r.error() == LANMessageProtocolError::frameTooLarge);
            FUZZ_CHECK(ref.tooLarge);
            // Every later call on the same buffer refuses again.
            FUZZ_CHECK(!LANMessageProtocol::extractFrames(buffer).ok());
            // The buffer keeps the oversized header and what followed it.
            FUZZ_CHECK(buffer == stream.mid(ref.stop, fed - ref.stop));
            failed = true;
            break;
        }
        got.append(*r);
        // Never more buffered than one incomplete frame.
        FUZZ_CHECK(buffer.size() < 4 || qFromBigEndian<quint32>(buffer.constData()) > 1048576
                   || buffer.size() < 4 + qsizetype(qFromBigEndian<quint32>(buffer.constData())));
    }
    if (ref.tooLarge) {
        FUZZ_CHECK(failed);
        FUZZ_CHECK(receiver.hasFailed());
        // Frames returned before the failing call are a prefix of the reference.
        FUZZ_CHECK(got.size() <= ref.frames.size());
        for (qsizetype i = 0; i < got.size(); ++i)
            FUZZ_CHECK(got[i] == ref.frames[i]);
    } else {
        FUZZ_CHECK(!failed);
        FUZZ_CHECK(got == ref.frames);
        FUZZ_CHECK(buffer == stream.mid(ref.stop));
        FUZZ_CHECK(receiver.buffer() == buffer);
    }
    return 0;
}
