#include "protocol/ParamValidation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/IntegerText.h"
#include "platform/Regional.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The power of ten of the first significant digit of a normal float text
// (point, optional exponent), held within +-10^6 so that no exponent
// overflows; only its sign is looked at.
long DecimalMagnitude(std::string_view normal) {
    std::size_t e = normal.find('e');
    std::string_view mantissa = normal.substr(0, e);
    long exponent = 0;
    if (e != std::string_view::npos) {
        std::size_t i = e + 1;
        bool negative = i < normal.size() && normal[i] == '-';
        if (i < normal.size() && (normal[i] == '-' || normal[i] == '+')) ++i;
        for (; i < normal.size(); ++i) exponent = std::min(exponent * 10 + (normal[i] - '0'), 1'000'000L);
        if (negative) exponent = -exponent;
    }
    long position = 0;  // of the digit being looked at, relative to the point
    std::size_t point = mantissa.find('.');
    std::size_t before = point == std::string_view::npos ? mantissa.size() : point;
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
        char c = mantissa[i];
        if (!IsDigit(c)) continue;
        position = i < before ? static_cast<long>(before - i) - 1 : -static_cast<long>(i - before);
        if (c != '0') return position + exponent;
    }
    return 0;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

void SkipSpaces(std::string_view text, std::size_t& i) {
    while (i < text.size() && text[i] == ' ') ++i;
}

// Up to four decimal digits at text[i]; gives the value and the digit count.
bool ReadDateNumber(std::string_view text, std::size_t& i, int& value, int& digits) {
    value = 0;
    digits = 0;
    while (i < text.size() && IsDigit(text[i])) {
        if (++digits > 4) return false;
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    return digits > 0;
}

// A character packed ASCII holds: 0x20..0x5F, lower-case letters standing
// for their capitals.
bool IsPackedAsciiChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u <= 0x5F) || (u >= 'a' && u <= 'z');
}

}  // namespace

std::optional<std::string> NormalizeFloatText(std::string_view text) {
    const char separator = regional::DecimalSeparator();
    std::size_t i = 0;
    SkipSpaces(text, i);
    std::string out;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) out.push_back(text[i++]);
    int digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (IsDigit(c)) {
            ++digits;
            out.push_back(c);
        } else if (c == separator && !point) {
            point = true;
            out.push_back('.');
        } else {
            break;
        }
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
        out.push_back('e');
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) out.push_back(text[i++]);
        int exponentDigits = 0;
        while (i < text.size() && IsDigit(text[i])) {
            out.push_back(text[i++]);
            ++exponentDigits;
        }
        if (exponentDigits == 0) return std::nullopt;
    }
    SkipSpaces(text, i);
    if (i != text.size()) return std::nullopt;
    return out;
}

template <class T>
T FloatFromNormalText(std::string_view normal) {
    const bool negative = !normal.empty() && normal[0] == '-';
    // from_chars takes no "+".
    if (!normal.empty() && normal[0] == '+') normal.remove_prefix(1);
    T value{};
    auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
    if (ec == std::errc::result_out_of_range)
        value = DecimalMagnitude(normal) >= 0 ? std::numeric_limits<T>::infinity() : T{0};
    return negative && ec == std::errc::result_out_of_range ? -value : value;
}

template float FloatFromNormalText<float>(std::string_view);
template long double FloatFromNormalText<long double>(std::string_view);

std::optional<long double> ParseFloatText(std::string_view text) {
    std::optional<std::string> normal = NormalizeFloatText(text);
    if (!normal) return std::nullopt;
    long double value = FloatFromNormalText<long double>(*normal);
    // Overflow gives an infinity; underflow gives 0 or a subnormal, which is
    // still an ordinary number.
    if (std::isinf(value)) return std::nullopt;
    return value;
}

std::optional<TDateValue> ParseDateText(std::string_view text) {
    std::size_t i = 0;
    int numbers[3] = {0, 0, 0};
    int digits[3] = {0, 0, 0};
    int count = 0;

    SkipSpaces(text, i);
    if (!ReadDateNumber(text, i, numbers[0], digits[0])) return std::nullopt;
    SkipSpaces(text, i);
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
    SkipSpaces(text, i);
    if (!ReadDateNumber(text, i, numbers[1], digits[1])) return std::nullopt;
    count = 2;
    SkipSpaces(text, i);
    if (i < text.size() && text[i] == '.') {
        ++i;
        SkipSpaces(text, i);
        if (i < text.size() && IsDigit(text[i])) {
            if (!ReadDateNumber(text, i, numbers[2], digits[2])) return std::nullopt;
            count = 3;
            SkipSpaces(text, i);
            if (i < text.size() && text[i] == '.') ++i;
        }
    }
    SkipSpaces(text, i);
    if (i != text.size()) return std::nullopt;

    const int currentYear = regional::CurrentYear();
    int year = currentYear;
    if (count == 3) {
        year = numbers[2];
        if (digits[2] <= 2) {
            // Floor division: the base may be negative only for absurd years.
            const int base = currentYear - 50;
            const int century = base >= 0 ? base / 100 : -((-base + 99) / 100);
            year += 100 * century;
            if (year < base) year += 100;
        }
    }
    const int day = numbers[0];
    const int month = numbers[1];
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return std::nullopt;
    return TDateValue{day, month, year};
}

bool ValidateParamValue(std::string& value, TParamFormat format, std::int32_t length) noexcept {
    // A negative length has no meaning of its own and counts as 0.
    const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
    try {
        switch (format) {
            case pfByte:
            case pfUnit:
            case pfFlags: {
                std::optional<std::int32_t> number = ParseIntegerText(value);
                return number && *number >= 0 && *number <= 255;
            }
            case pfBin:
                if (value.size() != 2 * size) return false;
                for (char c : value)
                    if (!IsHexDigit(c)) return false;
                return true;
            case pfFloat:
                return ParseFloatText(value).has_value();
            case pfText:
                if (size != 0) value.resize(size, '\0');
                return true;
            case pfDate: {
                std::optional<TDateValue> date = ParseDateText(value);
                return date && date->Year >= MinDateYear && date->Year <= MaxDateYear;
            }
            case pfPackedAscii: {
                // Four characters in every three bytes, filled with blanks, so
                // that the text's size gives the bytes it takes.
                const std::size_t capacity = size * 4 / 3;
                if (value.size() > capacity || !std::all_of(value.begin(), value.end(), IsPackedAsciiChar))
                    return false;
                value.resize(capacity, ' ');
                return true;
            }
            case pfHartDate: {
                std::optional<TDateValue> date = ParseDateText(value);
                return date && date->Year >= MinHartYear && date->Year <= MaxHartYear;
            }
        }
    } catch (...) {}
    return false;
}
