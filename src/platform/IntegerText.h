// The one syntax of whole numbers typed by the operator or written in the
// protocol description: optional leading blanks, an optional "+" or "-", then
// decimal digits that fit a signed 32-bit integer, or hexadecimal digits after
// "$", "x", "X", "0x" or "0X" that fit 32 bits and are read as their signed
// value ($FFFFFFFF is -1). Nothing may follow, unless trailing blanks are allowed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

std::optional<std::int32_t> ParseIntegerText(std::string_view text, bool allowTrailingBlanks = false);

// The value of a hexadecimal digit of either case; -1 for any other character.
int HexDigitValue(char c);
