#include "platform/Regional.h"

#include <clocale>
#include <ctime>

#include "platform/Cp1251.h"
#include "platform/RegionalInternal.h"
#include "platform/win/Win32.h"

namespace regional {
namespace {

std::string LocaleInfo(LCTYPE type) {
    wchar_t buf[128];
    int n = ::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, type, buf, 128);
    if (n <= 1) return {};
    std::string out;
    for (int i = 0; i < n - 1; ++i) out += buf[i] < 0x80 ? static_cast<char>(buf[i]) : '?';
    return out;
}

// A Windows time picture ("HH:mm:ss", "h:mm:ss tt") as a strftime format:
// one letter means no leading zero ("#" in the C runtime's strftime), quoted
// text stands as it is.
std::string StrftimeFormat(const std::string& picture) {
    std::string out;
    for (std::size_t i = 0; i < picture.size();) {
        char c = picture[i];
        std::size_t run = 1;
        while (i + run < picture.size() && picture[i + run] == c) ++run;
        switch (c) {
            case 'H':
                out += run >= 2 ? "%H" : "%#H";
                break;
            case 'h':
                out += run >= 2 ? "%I" : "%#I";
                break;
            case 'm':
                out += run >= 2 ? "%M" : "%#M";
                break;
            case 's':
                out += run >= 2 ? "%S" : "%#S";
                break;
            case 't':
                out += "%p";
                break;
            case '\'': {
                std::size_t end = picture.find('\'', i + 1);
                std::string text = picture.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
                for (char t : text) out += t == '%' ? std::string("%%") : std::string(1, t);
                i = end == std::string::npos ? picture.size() : end + 1;
                continue;
            }
            default:
                for (std::size_t k = 0; k < run; ++k) out += c == '%' ? std::string("%%") : std::string(1, c);
        }
        i += run;
    }
    return out;
}

}  // namespace

void Load() {
    // The C runtime keeps its "C" locale: nothing formats through it.
    const std::string picture = LocaleInfo(LOCALE_STIMEFORMAT);
    detail::Take(LocaleInfo(LOCALE_SDECIMAL),
                 picture.empty() ? std::nullopt : std::optional<std::string>(StrftimeFormat(picture)));
}

std::tm detail::LocalTime(std::time_t when) {
    std::tm tm{};
    localtime_s(&tm, &when);
    return tm;
}

// The system's letter case of the character, taken back to Windows-1251 when
// the code page has its upper-case form.
char UpperChar(char c) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) return b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : c;
    char32_t cp = cp1251::ToCodePoint(b);
    if (cp > 0xFFFF) return c;
    wchar_t w = static_cast<wchar_t>(cp);
    ::CharUpperBuffW(&w, 1);
    int upper = cp1251::FromCodePoint(static_cast<char32_t>(w));
    return upper < 0 ? c : static_cast<char>(upper);
}

}  // namespace regional
