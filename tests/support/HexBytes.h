// Bytes written as hexadecimal text, two digits a byte, blanks between
// them optional: "FF 02 0A" or "FF020A".
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

inline std::vector<std::uint8_t> HexBytes(const char* hex) {
    std::vector<std::uint8_t> out;
    unsigned value;
    int used;
    while (std::sscanf(hex, " %2x%n", &value, &used) == 1) {
        out.push_back(static_cast<std::uint8_t>(value));
        hex += used;
    }
    return out;
}
