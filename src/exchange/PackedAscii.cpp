#include "exchange/PackedAscii.h"

namespace {

// The 6-bit code of a character, or -1 outside the set.
int SixBitCode(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 'a' && u <= 'z') u = static_cast<unsigned char>(u - 'a' + 'A');
    if (u < 0x20 || u > 0x5F) return -1;
    return u & 0x3F;
}

// A 6-bit code back to its character: codes 0..31 stand for 0x40..0x5F.
char CharOfCode(unsigned code) {
    code &= 0x3F;
    return static_cast<char>(code < 0x20 ? code + 0x40 : code);
}

}  // namespace

std::string UnpackAscii(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(PackedAsciiCapacity(bytes.size()));
    std::uint32_t bits = 0;
    int held = 0;
    for (std::uint8_t b : bytes) {
        bits = (bits << 8) | b;
        held += 8;
        while (held >= 6) {
            held -= 6;
            text += CharOfCode(bits >> held);
        }
        bits &= (1u << held) - 1;
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> PackAscii(std::string_view text, std::size_t size) {
    if (text.size() > PackedAsciiCapacity(size)) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; bytes.size() < size; ++i) {
        int code = 0x20;  // blank fill
        if (i < text.size()) {
            code = SixBitCode(text[i]);
            if (code < 0) return std::nullopt;
        } else if (i >= PackedAsciiCapacity(size)) {
            code = 0;  // bits below the last whole character of an odd size
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(code);
        held += 6;
        while (held >= 8 && bytes.size() < size) {
            held -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> held));
        }
        bits &= (1u << held) - 1;
    }
    return bytes;
}

std::string_view TrimTrailingBlanks(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}
