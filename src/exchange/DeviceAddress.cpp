#include "exchange/DeviceAddress.h"

#include "platform/IntegerText.h"

namespace {

constexpr char UpperHexDigits[] = "0123456789ABCDEF";

}  // namespace

bool ParseLongAddress(std::string_view text, TDeviceAddress& address) {
    address.Short = false;
    if (text.size() != 2 * LongAddressSize) return false;
    // Each pair must be exactly two hex digits: no sign, blank or prefix
    // inside a pair, which a general number conversion would let through.
    for (int k = 0; k < LongAddressSize; ++k) {
        int high = HexDigitValue(text[2 * k]);
        int low = HexDigitValue(text[2 * k + 1]);
        if (high < 0 || low < 0) return false;
        address.Bytes[k] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

bool ParseShortAddress(std::string_view text, TDeviceAddress& address) {
    address.Short = true;
    std::optional<std::int32_t> number = ParseIntegerText(text, false);
    if (!number || *number < 0 || *number > 15) return false;
    address.Bytes[0] = static_cast<std::uint8_t>(*number);
    return true;
}

bool IsZeroAddress(const TDeviceAddress& address) {
    for (std::uint8_t b : address.Bytes)
        if (b != 0) return false;
    return true;
}

std::string LongAddressText(const TDeviceAddress& address) {
    std::string text;
    text.reserve(2 * LongAddressSize);
    for (std::uint8_t b : address.Bytes) {
        text += UpperHexDigits[b >> 4];
        text += UpperHexDigits[b & 0x0F];
    }
    return text;
}

std::string ShortAddressText(const TDeviceAddress& address) { return std::to_string(address.Bytes[0]); }

std::string AddressText(const TDeviceAddress& address) {
    return address.Short ? ShortAddressText(address) : LongAddressText(address);
}

TStartAddresses StartAddresses(std::string_view defAddress, std::string_view defShortAddress) {
    TStartAddresses start;
    if (!ParseLongAddress(defAddress, start.LongAddress)) {
        start.LongAddress = TDeviceAddress{};
        start.LongAddress.Bytes = {0x3E, 0x00, 0x00, 0x00, 0x00};
    }
    if (!ParseShortAddress(defShortAddress, start.ShortAddress)) {
        start.ShortAddress = TDeviceAddress{};
        start.ShortAddress.Short = true;
    }
    return start;
}
