// The data field of a request or a reply. The number of meaningful bytes
// travels beside it; bytes past it carry no meaning.
#pragma once

#include <array>
#include <cstdint>

constexpr int CommandDataSize = 26;
using TCommandData = std::array<std::uint8_t, CommandDataSize>;
