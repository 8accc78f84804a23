#include "exchange/ParamValues.h"

#include <locale.h>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exchange/PackedAscii.h"
#include "platform/Cp1251.h"
#include "platform/IntegerText.h"
#include "platform/Regional.h"
#include "protocol/ParamValidation.h"

namespace {

[[noreturn]] void RaiseNotAValue(const std::string& value, const char* what) {
    throw EConvertError("'" + value + "' is not a valid " + what);
}

// The bytes a value needs must lie inside the data field.
void CheckRoom(std::int32_t offset, std::size_t count) {
    if (offset < 0 || static_cast<std::size_t>(offset) > static_cast<std::size_t>(CommandDataSize) ||
        count > static_cast<std::size_t>(CommandDataSize - offset))
        throw ECommandDataOverflow(std::string("Значения параметров не помещаются в 255 байт данных команды"_ansi));
}

std::uint32_t FloatImage(const std::string& value) {
    std::optional<std::string> normal = NormalizeFloatText(value);
    if (!normal) RaiseNotAValue(value, "floating point value");
    // Rounded once, straight to the nearest single; too small a value becomes
    // a subnormal or zero.
    float single = FloatFromNormalText<float>(*normal);
    if (std::isinf(single)) throw EOverflow("Floating point overflow");
    return std::bit_cast<std::uint32_t>(single);
}

void WriteFloat(std::uint32_t image, std::uint8_t* to) {
    // Most significant byte first on the wire.
    std::uint32_t wire = std::endian::native == std::endian::little ? SwapFloat(image) : image;
    std::memcpy(to, &wire, 4);
}

std::uint32_t ReadFloat(const std::uint8_t* from) {
    std::uint32_t wire;
    std::memcpy(&wire, from, 4);
    return std::endian::native == std::endian::little ? SwapFloat(wire) : wire;
}

// The bytes a packed ASCII text takes: six bits a character, whole bytes.
std::size_t PackedSize(const std::string& text) { return (text.size() * 3 + 3) / 4; }

// Writes a date as its day, its month and its year less firstYear, a byte
// each; a date whose year lies outside firstYear..lastYear is not a valid
// `what` (a year the byte cannot hold is never sent wrapped).
void WriteDate(const std::string& value, int firstYear, int lastYear, const char* what, TCommandData& data,
               std::int32_t& offset) {
    std::optional<TDateValue> date = ParseDateText(value);
    if (!date || date->Year < firstYear || date->Year > lastYear) RaiseNotAValue(value, what);
    CheckRoom(offset, 3);
    std::uint8_t* to = data.data() + offset;
    to[0] = static_cast<std::uint8_t>(date->Day);
    to[1] = static_cast<std::uint8_t>(date->Month);
    to[2] = static_cast<std::uint8_t>(date->Year - firstYear);
    offset += 3;
}

std::string TwoDigits(int value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2d", value);
    return buf;
}

}  // namespace

void EncodeParamValue(const std::string& value, TParamFormat format, TCommandData& data, std::int32_t& offset) {
    switch (format) {
        case pfByte:
        case pfUnit:
        case pfFlags: {
            std::optional<std::int32_t> number = ParseIntegerText(value);
            if (!number || *number < 0 || *number > 255) RaiseNotAValue(value, "byte value");
            CheckRoom(offset, 1);
            data[static_cast<std::size_t>(offset)] = static_cast<std::uint8_t>(*number);
            offset += 1;
            return;
        }
        case pfBin: {
            if (value.size() % 2 != 0) RaiseNotAValue(value, "hexadecimal value");
            for (char c : value)
                if (HexDigitValue(c) < 0) RaiseNotAValue(value, "hexadecimal value");
            const std::size_t count = value.size() / 2;
            CheckRoom(offset, count);
            for (std::size_t k = 0; k < count; ++k)
                data[static_cast<std::size_t>(offset) + k] =
                    static_cast<std::uint8_t>(HexDigitValue(value[2 * k]) * 16 + HexDigitValue(value[2 * k + 1]));
            offset += static_cast<std::int32_t>(count);
            return;
        }
        case pfFloat: {
            std::uint32_t image = FloatImage(value);
            CheckRoom(offset, 4);
            WriteFloat(image, data.data() + offset);
            offset += 4;
            return;
        }
        case pfText: {
            // The bytes go out as typed, without any code-page conversion.
            CheckRoom(offset, value.size());
            std::memcpy(data.data() + offset, value.data(), value.size());
            offset += static_cast<std::int32_t>(value.size());
            return;
        }
        case pfDate:
            // The device counts years from 2000.
            WriteDate(value, MinDateYear, MaxDateYear, "date", data, offset);
            return;
        case pfHartDate:
            WriteDate(value, MinHartYear, MaxHartYear, "HART date", data, offset);
            return;
        case pfPackedAscii: {
            const std::size_t size = PackedSize(value);
            std::optional<std::vector<std::uint8_t>> packed = PackAscii(value, size);
            if (!packed) RaiseNotAValue(value, "packed ASCII text");
            CheckRoom(offset, packed->size());
            std::copy(packed->begin(), packed->end(), data.begin() + offset);
            offset += static_cast<std::int32_t>(packed->size());
            return;
        }
    }
    throw EConvertError("Unknown parameter format " + std::to_string(static_cast<int>(format)));
}

std::string FormatFloatImage(std::uint32_t image) {
    const bool negative = (image >> 31) != 0;
    const std::uint32_t exponentBits = (image >> 23) & 0xFF;
    const std::uint32_t mantissa = image & 0x7FFFFF;
    if (exponentBits == 0xFF) {
        if (mantissa != 0) return "NAN";
        return negative ? "-INF" : "INF";
    }
    if (exponentBits == 0 && mantissa == 0) return "0";

    // 15 significant digits of the exact value, the last rounded to nearest
    // with ties to even: d.dddddddddddddde[+-]x.
    // Widening a finite single to double is exact.
    const double wide = std::fabs(static_cast<double>(std::bit_cast<float>(image)));
    char buf[64];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, wide, std::chars_format::scientific, 14);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t ePos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, ePos))
        if (c != '.') digits.push_back(c);
    int exponent10 = 0;
    std::string_view expText = sci.substr(ePos + 1);
    if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exponent10);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    const char separator = regional::DecimalSeparator();
    const int e = exponent10 + 1;  // digits before the decimal point
    std::string out = negative ? "-" : "";
    if (e >= -3 && e <= 15) {
        if (e <= 0) {
            out += '0';
            out += separator;
            out.append(static_cast<std::size_t>(-e), '0');
            out += digits;
        } else if (digits.size() <= static_cast<std::size_t>(e)) {
            out += digits;
            out.append(static_cast<std::size_t>(e) - digits.size(), '0');
        } else {
            out.append(digits, 0, static_cast<std::size_t>(e));
            out += separator;
            out.append(digits, static_cast<std::size_t>(e));
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) {
            out += separator;
            out.append(digits, 1);
        }
        out += 'E';
        out += std::to_string(e - 1);
    }
    return out;
}

std::string DecodeParamValue(const TCommandData& data, std::int32_t dataLength, std::int32_t length,
                             std::int32_t& offset, TParamFormat format) {
    const std::int64_t start = offset;
    const std::int64_t stored = std::clamp<std::int64_t>(dataLength, 0, CommandDataSize);
    const std::int64_t fixedLength = length > 0 ? length : 0;

    std::int64_t count;
    switch (format) {
        case pfBin:
            count = fixedLength;
            break;
        case pfFloat:
            count = 4;
            break;
        case pfText:
            count = fixedLength != 0 ? fixedLength : std::max<std::int64_t>(stored - start, 0);
            break;
        case pfDate:
        case pfHartDate:
            count = 3;
            break;
        case pfPackedAscii:
            count = fixedLength;
            break;
        case pfByte:
        case pfUnit:
        case pfFlags:
        default:
            count = 1;
            break;
    }
    offset = static_cast<std::int32_t>(std::clamp<std::int64_t>(start + count, INT32_MIN, INT32_MAX));
    // Bytes the reply did not carry are no value, whatever the field holds there.
    if (start < 0 || start + count > stored) return std::string(NoParamDataText);

    const std::uint8_t* from = data.data() + start;
    switch (format) {
        case pfBin: {
            static const char hex[] = "0123456789ABCDEF";
            std::string out = "0x";
            for (std::int64_t k = 0; k < count; ++k) {
                out += hex[from[k] >> 4];
                out += hex[from[k] & 0x0F];
            }
            return out;
        }
        case pfFloat:
            return FormatFloatImage(ReadFloat(from));
        case pfText:
            // Taken as they are: 0x00 bytes belong to the text, nothing is trimmed.
            return std::string(reinterpret_cast<const char*>(from), static_cast<std::size_t>(count));
        case pfDate:
            // The year byte is shown as it came.
            return TwoDigits(from[0]) + "." + TwoDigits(from[1]) + "." + TwoDigits(from[2]);
        case pfHartDate:
            // The whole year, as the operator types it back.
            return TwoDigits(from[0]) + "." + TwoDigits(from[1]) + "." + std::to_string(MinHartYear + from[2]);
        case pfPackedAscii:
            return std::string(
                TrimTrailingBlanks(UnpackAscii(std::span<const std::uint8_t>(from, static_cast<std::size_t>(count)))));
        case pfFlags: {
            static const char hex[] = "0123456789ABCDEF";
            return std::string("0x") + hex[from[0] >> 4] + hex[from[0] & 0x0F];
        }
        case pfByte:
        case pfUnit:
        default:
            return std::to_string(from[0]);
    }
}

std::string DecodeParamValue(const TCommandData& data, std::int32_t dataLength, const TCommandParam& param,
                             std::int32_t& offset) {
    const std::int32_t start = offset;
    std::string text = DecodeParamValue(data, dataLength, param.Length(), offset, param.Format());
    const TValueNames* names = param.Names();
    if (names == nullptr || (param.Format() != pfUnit && param.Format() != pfFlags)) return text;
    // A value the reply did not carry shows as missing, with no names.
    if (start < 0 || start >= std::clamp<std::int32_t>(dataLength, 0, CommandDataSize)) return text;
    const std::uint8_t value = data[static_cast<std::size_t>(start)];
    std::string named;
    if (param.Format() == pfUnit) {
        if (const std::string* name = names->FirstMatch(value)) named = *name;
    } else {
        named = names->AllMatches(value);
    }
    if (named.empty()) return text;
    return text + " (" + named + ")";
}

std::optional<std::string> EditableParamValue(const TCommandData& data, std::int32_t dataLength,
                                              const TCommandParam& param, std::int32_t& offset) {
    const std::int32_t start = offset;
    std::string text = DecodeParamValue(data, dataLength, param.Length(), offset, param.Format());
    const std::int64_t stored = std::clamp<std::int32_t>(dataLength, 0, CommandDataSize);
    if (start < 0 || offset > stored || text == NoParamDataText) return std::nullopt;
    switch (param.Format()) {
        case pfBin:
            return text.substr(2);
        case pfText:
            while (!text.empty() && text.back() == '\0') text.pop_back();
            return text;
        case pfUnit:
            if (const TValueNames* names = param.Names()) {
                const std::uint8_t code = data[static_cast<std::size_t>(start)];
                const std::string* name = names->FirstMatch(code);
                if (name != nullptr && names->ValueNamed(*name) == code) return *name;
            }
            return text;
        default:
            return text;
    }
}
