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

constexpr std::uint8_t StxShort = 0x02, StxLong = 0x82;    // master to device
constexpr std::uint8_t AckShort = 0x06, AckLong = 0x86;    // device reply
constexpr std::uint8_t BackShort = 0x01, BackLong = 0x81;  // burst frame
constexpr std::uint8_t MasterBit = 0x80, BurstBit = 0x40;

// The first status byte of a reply to a request that arrived damaged: bit 7
// set, and one bit for each error the device saw. The second byte is then 0
// and the reply carries no data.
enum : std::uint8_t {
    ceCommError = 0x80,
    ceParity = 0x40,    // vertical parity of a byte
    ceOverrun = 0x20,   // a byte overwritten before the device read it
    ceFraming = 0x10,   // a missing stop bit
    ceChecksum = 0x08,  // longitudinal parity, the frame's last byte
    ceOverflow = 0x02,  // more data than the receive buffer holds
};

// Data bytes a device's receive buffer holds; a longer request overflows it.
constexpr std::size_t ReceiveBufferSize = 64;

// One request frame as found on the line, from its delimiter on.
struct TRequest {
    std::uint8_t Delimiter = 0;
    Bytes Address;  // 1 or 5 bytes as received
    std::uint8_t Command = 0;
    Bytes Data;
    std::uint8_t Checksum = 0;
    std::uint8_t Computed = 0;    // the checksum the bytes call for
    std::uint8_t LineErrors = 0;  // ceParity, ceOverrun, ceFraming as the line reported them
    int Preambles = 0;
    Bytes Raw;                                            // preambles through checksum
    std::chrono::steady_clock::time_point FirstByteAt{};  // when the first preamble was seen
    bool Long() const { return Delimiter == StxLong; }
    bool Primary() const { return (Address.front() & MasterBit) != 0; }
    bool ChecksumOk() const { return Checksum == Computed; }
    // The communication-error bits a device reports for this frame; 0 when it arrived whole.
    std::uint8_t CommErrors() const;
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
    Clock::time_point FirstPreamble{};
};

std::uint8_t Xor(const std::uint8_t* begin, const std::uint8_t* end);

// A device reply or burst frame: preambles, delimiter, address, command, byte
// count, the two status bytes, data, checksum.
Bytes BuildFrame(int preambles, std::uint8_t delimiter, const Bytes& address, std::uint8_t command,
                 std::uint8_t firstStatus, std::uint8_t deviceStatus, const Bytes& data);

std::string HexText(const Bytes& bytes);  // "FF 82 3E ..."
std::string HexWord(const Bytes& bytes);  // "3E00000000"

}  // namespace hartsim
