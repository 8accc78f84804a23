#include "protocol/ParamValidation.h"

#include <locale.h>
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "platform/IntegerText.h"
#include "platform/Regional.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The C locale for conversions that must not follow the process locale.
locale_t CLocale() {
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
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

std::optional<long double> ParseFloatText(std::string_view text) {
    std::optional<std::string> normal = NormalizeFloatText(text);
    if (!normal) return std::nullopt;
    errno = 0;
    long double value = strtold_l(normal->c_str(), nullptr, CLocale());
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
