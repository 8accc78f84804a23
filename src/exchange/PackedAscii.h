// HART packed ASCII: four 6-bit characters in three bytes. The character set
// is 0x20..0x5F (upper-case letters, digits, blank and punctuation); each is
// stored as its low six bits, the first character in the top bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The text of `bytes`: every whole group of three bytes gives four characters;
// a trailing group of one or two bytes gives the characters it holds whole
// (one byte: one character; two bytes: two). Trailing blanks are kept.
std::string UnpackAscii(std::span<const std::uint8_t> bytes);

// `text` packed into exactly `size` bytes, filled with blanks. Lower-case
// Latin letters count as upper case. Gives nothing when a character lies
// outside the 6-bit set or the text has more than the characters `size`
// bytes hold (size x 4 / 3, rounded down).
std::optional<std::vector<std::uint8_t>> PackAscii(std::string_view text, std::size_t size);

// The number of characters `size` bytes hold.
constexpr std::size_t PackedAsciiCapacity(std::size_t size) { return size * 4 / 3; }

// `text` without its trailing blanks.
std::string_view TrimTrailingBlanks(std::string_view text);
