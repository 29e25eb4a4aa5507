// The message decoder: whatever it accepts must write and read back unchanged.
#include "FuzzCheck.h"
#include "lan/LANMessageProtocol.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray json(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto first = LANMessage::decode(json);
    if (!first)
        return 0;
    const auto encoded = first->encode();
    FUZZ_CHECK(encoded.has_value());
    const auto second = LANMessage::decode(*encoded);
    FUZZ_CHECK(second.has_value());
    FUZZ_CHECK(sameMessage(*first, *second));
    FUZZ_CHECK(second->encode() == encoded);
    (void)first->debugDescription();

    // Framed and received, it is the same message again.
    const auto frame = LANMessageProtocol::frame(*encoded);
    FUZZ_CHECK(frame.ok() == (encoded->size() <= LANMessageProtocol::maxFrameLength));
    if (frame.ok()) {
        LANReceiveBuffer b;
        b.append(*frame);
        const auto msgs = b.extractMessages();
        FUZZ_CHECK(msgs.ok() && msgs->size() == 1 && sameMessage(msgs->first(), *first));
    }
    return 0;
}
