#include "platform/Regional.h"

#include <langinfo.h>

#include <clocale>
#include <ctime>
#include <string_view>

#include "platform/RegionalInternal.h"

namespace regional {

void Load() {
    if (std::setlocale(LC_ALL, "") == nullptr) std::setlocale(LC_ALL, "C");
    // A plain C/POSIX locale is taken as UTF-8, so that line editing handles
    // the Russian texts the same way the output conversion does.
    std::string_view codeset = nl_langinfo(CODESET);
    if (codeset == "ANSI_X3.4-1968" || codeset == "ASCII") std::setlocale(LC_CTYPE, "C.UTF-8");
    const char* point = std::localeconv()->decimal_point;
    const char* fmt = nl_langinfo(T_FMT);
    detail::Take(point ? point : "", fmt && *fmt ? std::optional<std::string>(fmt) : std::nullopt);
    std::setlocale(LC_NUMERIC, "C");
}

std::tm detail::LocalTime(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    return tm;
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

}  // namespace regional
