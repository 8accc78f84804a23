#include "exchange/Frames.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string_view>

#include "platform/Cp1251.h"
#include "platform/Exception.h"

namespace {

constexpr std::uint8_t Preamble = 0xFF;
constexpr std::uint8_t ShortDelimiter = 0x02;
constexpr std::uint8_t LongDelimiter = 0x82;
constexpr std::uint8_t TwoByteCommandMark = 0xFE;

std::string Decimal(long long value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    return std::string(buf, end);
}

[[noreturn]] void Refuse(std::string_view what, long long value) {
    throw Exception(std::string(what) + Decimal(value));
}

// Sequential reads over a received block that fail, instead of reading past
// its end, when a field is missing.
class TBlockReader {
public:
    explicit TBlockReader(std::span<const std::uint8_t> block) : Block(block) {}

    bool Read(std::uint8_t& value) {
        if (Pos >= Block.size()) return false;
        value = Block[Pos++];
        return true;
    }
    bool Peek(std::uint8_t& value) const {
        if (Pos >= Block.size()) return false;
        value = Block[Pos];
        return true;
    }
    // The next `count` bytes, or nothing when fewer remain.
    std::optional<std::span<const std::uint8_t>> Take(std::size_t count) {
        if (Block.size() - Pos < count) return std::nullopt;
        auto bytes = Block.subspan(Pos, count);
        Pos += count;
        return bytes;
    }
    std::size_t Position() const { return Pos; }

private:
    std::span<const std::uint8_t> Block;
    std::size_t Pos = 0;
};

}  // namespace

std::vector<std::uint8_t> BuildRequestFrame(std::int32_t preambleCount, std::uint16_t command,
                                            const TDeviceAddress& address, const TCommandData& data,
                                            std::int32_t dataLength) {
    if (dataLength < 0 || dataLength > CommandDataSize)
        Refuse("Недопустимая длина данных запроса (от 0 до 26): "_ansi, dataLength);
    if (preambleCount < 0) Refuse("Недопустимое число преамбул: "_ansi, preambleCount);

    const int addressLength = address.Short ? 1 : LongAddressSize;
    const int commandLength = command > 255 ? 2 : 1;
    // Summed in 64 bits: a preamble count near the top of its range must not wrap.
    const long long frameLength =
        static_cast<long long>(preambleCount) + addressLength + commandLength + dataLength + 3;
    if (frameLength > MaxRequestFrameLength) Refuse("Кадр запроса длиннее 65535 байт: "_ansi, frameLength);

    std::vector<std::uint8_t> frame;
    frame.reserve(static_cast<std::size_t>(frameLength));
    frame.insert(frame.end(), static_cast<std::size_t>(preambleCount), Preamble);
    const std::size_t checked = frame.size();

    frame.push_back(address.Short ? ShortDelimiter : LongDelimiter);
    frame.insert(frame.end(), address.Bytes.begin(), address.Bytes.begin() + addressLength);
    frame.push_back(static_cast<std::uint8_t>(command & 0xFF));
    if (commandLength == 2) frame.push_back(static_cast<std::uint8_t>(command >> 8));
    frame.push_back(static_cast<std::uint8_t>(dataLength));
    frame.insert(frame.end(), data.begin(), data.begin() + dataLength);

    std::uint8_t checksum = 0;
    for (std::size_t i = checked; i < frame.size(); ++i) checksum ^= frame[i];
    frame.push_back(checksum);
    return frame;
}

std::optional<TResponseFrame> ParseResponseFrame(std::span<const std::uint8_t> block, bool lastShort,
                                                 const TDeviceAddress& remembered) noexcept {
    TResponseFrame reply{};
    TBlockReader in(block);

    std::uint8_t b = 0;
    while (in.Peek(b) && b == Preamble) in.Read(b);
    reply.PreambleCount = static_cast<std::int32_t>(in.Position());

    if (!in.Read(reply.Delimiter)) return std::nullopt;

    // The address is as long as the last request's, whatever delimiter came back.
    reply.Address.Short = lastShort;
    if (lastShort) {
        if (!in.Read(reply.Address.Bytes[0])) return std::nullopt;
        if (remembered.Bytes[0] != 0 && remembered.Bytes[0] != reply.Address.Bytes[0]) return std::nullopt;
    } else {
        auto bytes = in.Take(LongAddressSize);
        if (!bytes) return std::nullopt;
        std::copy(bytes->begin(), bytes->end(), reply.Address.Bytes.begin());
        if (!IsZeroAddress(remembered) && remembered.Bytes != reply.Address.Bytes) return std::nullopt;
    }

    std::uint8_t low = 0;
    if (!in.Read(low)) return std::nullopt;
    if (low == TwoByteCommandMark) {
        std::uint8_t high = 0;
        if (!in.Read(high)) return std::nullopt;
        reply.Command = static_cast<std::uint16_t>(low + 256 * high);
    } else {
        reply.Command = low;
    }

    if (!in.Read(reply.ByteCount)) return std::nullopt;
    if (!in.Read(reply.Status[0]) || !in.Read(reply.Status[1])) return std::nullopt;

    const std::size_t dataCount = reply.ByteCount > 2 ? reply.ByteCount - 2u : 0u;
    auto dataBytes = in.Take(dataCount);
    if (!dataBytes) return std::nullopt;
    const std::size_t stored = std::min<std::size_t>(dataCount, CommandDataSize);
    std::copy(dataBytes->begin(), dataBytes->begin() + stored, reply.Data.begin());

    if (!in.Read(reply.Checksum)) return std::nullopt;
    return reply;
}

std::string BytesToHex(std::span<const std::uint8_t> bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * bytes.size());
    for (std::uint8_t b : bytes) {
        text += Digits[b >> 4];
        text += Digits[b & 0x0F];
    }
    return text;
}
