// The simulator's own view of HART frames on the line: finding requests in
// the received byte stream and building replies. Written independently of
// hartcon's frame code, so that a fault on one side cannot hide in the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hartsim {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kStxShort = 0x02, kStxLong = 0x82;    // master to device
constexpr std::uint8_t kAckShort = 0x06, kAckLong = 0x86;    // device reply
constexpr std::uint8_t kBackShort = 0x01, kBackLong = 0x81;  // burst frame
constexpr std::uint8_t kMasterBit = 0x80, kBurstBit = 0x40;

// One request frame as found on the line, from its delimiter on.
struct TRequest {
    std::uint8_t Delimiter = 0;
    Bytes Address;  // 1 or 5 bytes as received
    std::uint8_t Command = 0;
    Bytes Data;
    std::uint8_t Checksum = 0;
    std::uint8_t Computed = 0;  // the checksum the bytes call for
    int Preambles = 0;
    Bytes Raw;  // preambles through checksum
    bool Long() const { return Delimiter == kStxLong; }
    bool ChecksumOk() const { return Checksum == Computed; }
};

// Finds request frames in a byte stream: at least two 0xFF preambles, then a
// start delimiter. A pause of more than MaxGap inside a frame drops the
// partial frame, as a device's receiver gives up on a broken message.
class TRequestScanner {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds MaxGap{100};

    // Feeds one byte; returns a frame when this byte completed one.
    std::optional<TRequest> Feed(std::uint8_t byte, Clock::time_point now);

private:
    enum class TState { Hunt, Address, Command, Count, Data, Checksum };
    void Reset();

    TState State = TState::Hunt;
    int Preambles = 0;
    TRequest Frame;
    std::size_t Need = 0;
    Clock::time_point Last{};
};

std::uint8_t Xor(const std::uint8_t* begin, const std::uint8_t* end);

// A device reply or burst frame: preambles, delimiter, address, command, byte
// count, response code, device status, data, checksum.
Bytes BuildFrame(int preambles, std::uint8_t delimiter, const Bytes& address, std::uint8_t command,
                 std::uint8_t responseCode, std::uint8_t deviceStatus, const Bytes& data);

std::string HexText(const Bytes& bytes);  // "FF 82 3E ..."
std::string HexWord(const Bytes& bytes);  // "3E00000000"

}  // namespace hartsim
