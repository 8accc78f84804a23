// HART request and reply frames.
//
// A request is P preambles 0xFF, the delimiter (0x02 short address, 0x82
// long), the address (1 or 5 bytes), the command number (1 byte, or 2 bytes
// low byte first above 255), the byte count N, N data bytes and the XOR of
// every byte from the delimiter on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exchange/CommandData.h"
#include "exchange/DeviceAddress.h"

// Requests longer than this cannot be handed to the serial component in one call.
constexpr int MaxRequestFrameLength = 65535;

// One recognised reply as the observers see it.
struct TResponseFrame {
    std::int32_t PreambleCount = 0;  // 0xFF bytes skipped at the start
    std::uint8_t Delimiter = 0;      // as received, not checked
    TDeviceAddress Address{};        // kind of the last request; received bytes, the rest zero
    std::uint16_t Command = 0;       // a one-byte command zero-extended
    std::uint8_t ByteCount = 0;      // status and data bytes, as received
    std::array<std::uint8_t, 2> Status{};
    TCommandData Data{};        // the first data bytes, at most 26; the rest zero
    std::uint8_t Checksum = 0;  // as received, not verified
};

// The bytes of one request. Throws Exception, building nothing, for a data
// length outside 0..26, a negative preamble count, or a frame longer than
// MaxRequestFrameLength. The short address byte and the long address bytes go
// out exactly as stored.
std::vector<std::uint8_t> BuildRequestFrame(std::int32_t preambleCount, std::uint16_t command,
                                            const TDeviceAddress& address, const TCommandData& data,
                                            std::int32_t dataLength);

// Reads one received block as a reply to the last request, whose address kind
// is lastShort and whose remembered address of that kind is `remembered`
// (0, or all-zero bytes, accepts any device). Gives nothing when the block is
// not recognised: the address differs, or the block ends before a field it
// needs. Reads no byte outside the block, whatever it holds, and never throws.
std::optional<TResponseFrame> ParseResponseFrame(std::span<const std::uint8_t> block, bool lastShort,
                                                 const TDeviceAddress& remembered) noexcept;

// Two uppercase hexadecimal digits per byte, without separators.
std::string BytesToHex(std::span<const std::uint8_t> bytes);
