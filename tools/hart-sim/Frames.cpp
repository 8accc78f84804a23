/*
 * Turns a stream of received bytes into request frames and builds the reply frames sent back. The
 * scanner keeps its state between calls, so bytes must be fed one at a time in line order, each
 * with its arrival time. A completed frame comes out even when its checksum is wrong; the error
 * bits are worked out afterwards from the stored fields. Requests and replies share one XOR
 * checksum, which leaves out the preambles.
 */
#include "Frames.h"

namespace hartsim {

// Bit 7 is added only when some other bit is set: 65 data bytes with a good checksum give 0x02 |
// 0x80 = 0x82.
std::uint8_t TRequest::CommErrors() const {
    std::uint8_t errors = LineErrors;
    if (!ChecksumOk()) errors |= ceChecksum;
    if (Data.size() > ReceiveBufferSize) errors |= ceOverflow;
    return errors == 0 ? 0 : static_cast<std::uint8_t>(errors | ceCommError);
}

void TRequestScanner::Reset() {
    State = TState::Hunt;
    Preambles = 0;
    Frame = TRequest{};
}

std::optional<TRequest> TRequestScanner::Feed(std::uint8_t byte, Clock::time_point now) {
    // Must run before Last is overwritten. The byte that ends the pause is not lost: it is then
    // handled as the first byte of a new hunt.
    if (State != TState::Hunt && now - Last > MaxGap) Reset();
    Last = now;
    switch (State) {
        case TState::Hunt:
            if (byte == 0xFF) {
                if (Preambles++ == 0) FirstPreamble = now;
            } else if (Preambles >= 2 && (byte == StxShort || byte == StxLong)) {
                Frame = TRequest{};
                Frame.Preambles = Preambles;
                Frame.FirstByteAt = FirstPreamble;
                Frame.Raw.assign(static_cast<std::size_t>(Preambles), 0xFF);
                Frame.Raw.push_back(byte);
                Frame.Delimiter = byte;
                Need = byte == StxLong ? 5 : 1;
                State = TState::Address;
            } else {
                Preambles = 0;
            }
            return std::nullopt;
        case TState::Address:
            Frame.Address.push_back(byte);
            if (Frame.Address.size() == Need) State = TState::Command;
            break;
        case TState::Command:
            Frame.Command = byte;
            State = TState::Count;
            break;
        case TState::Count:
            Need = byte;
            // A zero count must skip Data, which tests the size only after adding a byte and would
            // never match 0.
            State = Need == 0 ? TState::Checksum : TState::Data;
            break;
        case TState::Data:
            Frame.Data.push_back(byte);
            if (Frame.Data.size() == Need) State = TState::Checksum;
            break;
        case TState::Checksum: {
            Frame.Checksum = byte;
            const std::size_t body = static_cast<std::size_t>(Frame.Preambles);
            // Raw does not yet hold the checksum byte, so the sum runs from the delimiter to the
            // last data byte.
            Frame.Computed = Xor(Frame.Raw.data() + body, Frame.Raw.data() + Frame.Raw.size());
            Frame.Raw.push_back(byte);
            TRequest done = std::move(Frame);
            Reset();
            return done;
        }
    }
    Frame.Raw.push_back(byte);
    return std::nullopt;
}

std::uint8_t Xor(const std::uint8_t* begin, const std::uint8_t* end) {
    std::uint8_t sum = 0;
    for (; begin != end; ++begin) sum ^= *begin;
    return sum;
}

Bytes BuildFrame(int preambles, std::uint8_t delimiter, const Bytes& address, std::uint8_t command,
                 std::uint8_t firstStatus, std::uint8_t deviceStatus, const Bytes& data) {
    Bytes frame(static_cast<std::size_t>(preambles), 0xFF);
    const std::size_t start = frame.size();
    frame.push_back(delimiter);
    frame.insert(frame.end(), address.begin(), address.end());
    frame.push_back(command);
    // The count includes the two status bytes: 3 data bytes give 5. It must fit one byte, so data
    // may hold at most 253.
    frame.push_back(static_cast<std::uint8_t>(data.size() + 2));
    frame.push_back(firstStatus);
    frame.push_back(deviceStatus);
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(Xor(frame.data() + start, frame.data() + frame.size()));
    return frame;
}

namespace {

constexpr char Digits[] = "0123456789ABCDEF";

std::string Hex(const Bytes& bytes, bool spaced) {
    std::string text;
    for (std::uint8_t b : bytes) {
        if (spaced && !text.empty()) text.push_back(' ');
        text.push_back(Digits[b >> 4]);
        text.push_back(Digits[b & 15]);
    }
    return text;
}

}  // namespace

std::string HexText(const Bytes& bytes) { return Hex(bytes, true); }

std::string HexWord(const Bytes& bytes) { return Hex(bytes, false); }

}  // namespace hartsim
