// libFuzzer target for the reply parser, which reads whatever arrives on the
// serial line. The first byte picks the last request's address kind, the next
// five are the remembered address, the rest is the received block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "exchange/Frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 1 + LongAddressSize) return 0;
    const bool lastShort = bytes[0] & 1;
    TDeviceAddress remembered;
    remembered.Short = lastShort;
    for (int k = 0; k < LongAddressSize; ++k) remembered.Bytes[k] = bytes[1 + k];
    // The block ends exactly where the input ends, so a read past it is caught.
    std::span<const std::uint8_t> block(bytes + 1 + LongAddressSize, size - 1 - LongAddressSize);

    std::optional<TResponseFrame> reply = ParseResponseFrame(block, lastShort, remembered);
    if (!reply) return 0;

    // What a recognised reply must satisfy, whatever the block held.
    const std::size_t dataCount = reply->ByteCount > 2 ? reply->ByteCount - 2u : 0u;
    const std::size_t minimum = static_cast<std::size_t>(reply->PreambleCount) + 1 +
                                (lastShort ? 1 : LongAddressSize) + (reply->Command > 255 ? 2 : 1) +
                                1 + 2 + dataCount + 1;
    if (minimum > block.size()) std::abort();
    if (reply->Address.Short != lastShort) std::abort();
    if (lastShort)
        for (int k = 1; k < LongAddressSize; ++k)
            if (reply->Address.Bytes[k] != 0) std::abort();
    for (std::size_t k = dataCount; k < CommandDataSize; ++k)
        if (reply->Data[k] != 0) std::abort();
    return 0;
}
