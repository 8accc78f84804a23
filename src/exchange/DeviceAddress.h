// Device addresses: a short (polling) address of one byte on the wire, or a
// long address of five bytes, and the text forms the operator types and
// Options.ini stores.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

constexpr int LongAddressSize = 5;

// A plain value, copied whole wherever it goes. A long address uses all five
// bytes in wire order; a short one only Bytes[0] (0..15), the rest carry no
// meaning.
struct TDeviceAddress {
    bool Short = false;
    std::array<std::uint8_t, LongAddressSize> Bytes{};
};

// Reads exactly ten hexadecimal digits (either case), Bytes[0] first. Sets
// Short to false whether or not the text is accepted; after false the bytes
// carry no meaning.
bool ParseLongAddress(std::string_view text, TDeviceAddress& address);

// Reads a polling address 0..15 as integer text (leading blanks, a sign, "$"
// or "0x" hexadecimal; nothing may follow). Sets Short to true whether or not
// the text is accepted; Bytes[0] is written only when it is.
bool ParseShortAddress(std::string_view text, TDeviceAddress& address);

// True when all five bytes are zero, whatever the kind.
bool IsZeroAddress(const TDeviceAddress& address);

// Ten uppercase hexadecimal digits of the five bytes.
std::string LongAddressText(const TDeviceAddress& address);
// Bytes[0] in decimal without leading zeros.
std::string ShortAddressText(const TDeviceAddress& address);
// The text form of the address's own kind.
std::string AddressText(const TDeviceAddress& address);

// The addresses the data manager starts with, from the stored texts of
// DefAddress and DefShortAddress. A text that does not parse (an absent option
// included) gives the long address 3E 00 00 00 00 or the short address 0.
struct TStartAddresses {
    TDeviceAddress LongAddress;
    TDeviceAddress ShortAddress;
};
TStartAddresses StartAddresses(std::string_view defAddress, std::string_view defShortAddress);
