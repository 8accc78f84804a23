#include "platform/Regional.h"

#include <langinfo.h>
#include <clocale>
#include <ctime>

#include <string_view>

namespace regional {
namespace {

struct Settings {
    char Separator = '.';
    int Year = 2025;
    std::string TimeFormat = "%H:%M:%S";
    Settings() {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        Year = tm.tm_year + 1900;
    }
};

Settings& Current() {
    static Settings settings;
    return settings;
}

}  // namespace

void Load() {
    Settings& s = Current();
    if (std::setlocale(LC_ALL, "") == nullptr) std::setlocale(LC_ALL, "C");
    // A plain C/POSIX locale is taken as UTF-8, so that line editing handles
    // the Russian texts the same way the output conversion does.
    std::string_view codeset = nl_langinfo(CODESET);
    if (codeset == "ANSI_X3.4-1968" || codeset == "ASCII") std::setlocale(LC_CTYPE, "C.UTF-8");
    const char* point = std::localeconv()->decimal_point;
    s.Separator = (point && point[0] && !point[1]) ? point[0] : '.';
    const char* fmt = nl_langinfo(T_FMT);
    s.TimeFormat = (fmt && *fmt) ? fmt : "%H:%M:%S";
    std::setlocale(LC_NUMERIC, "C");
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    s.Year = tm.tm_year + 1900;
}

char DecimalSeparator() { return Current().Separator; }
int CurrentYear() { return Current().Year; }
const std::string& LongTimeFormat() { return Current().TimeFormat; }

std::string FormatLongTime(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, Current().TimeFormat.c_str(), &tm);
    return std::string(buf, n);
}

std::string FormatLongTimeNow() { return FormatLongTime(std::time(nullptr)); }

void Set(char decimalSeparator, int currentYear, std::string longTimeFormat) {
    Settings& s = Current();
    s.Separator = decimalSeparator;
    s.Year = currentYear;
    s.TimeFormat = std::move(longTimeFormat);
}

char UpperChar(char c) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 'a' && b <= 'z') return static_cast<char>(b - 32);
    if (b >= 0xE0) return static_cast<char>(b - 32);  // а..я
    switch (b) {
        case 0xB8:
            return static_cast<char>(0xA8);  // ё
        case 0xA2:
            return static_cast<char>(0xA1);  // ў
        case 0xB3:
            return static_cast<char>(0xB2);  // і
        case 0xBA:
            return static_cast<char>(0xAA);  // є
        case 0xBF:
            return static_cast<char>(0xAF);  // ї
        case 0xBC:
            return static_cast<char>(0xA3);  // ј
        case 0xBE:
            return static_cast<char>(0xBD);  // ѕ
        case 0xB4:
            return static_cast<char>(0xA5);  // ґ
        case 0x90:
            return static_cast<char>(0x80);  // ђ
        case 0x83:
            return static_cast<char>(0x81);  // ѓ
        case 0x9A:
            return static_cast<char>(0x8A);  // љ
        case 0x9C:
            return static_cast<char>(0x8C);  // њ
        case 0x9D:
            return static_cast<char>(0x8D);  // ќ
        case 0x9E:
            return static_cast<char>(0x8E);  // ћ
        case 0x9F:
            return static_cast<char>(0x8F);  // џ
        default:
            return c;
    }
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpperChar(a[i]) != UpperChar(b[i])) return false;
    return true;
}

}  // namespace regional
