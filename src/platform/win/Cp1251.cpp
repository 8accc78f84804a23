#include "platform/Cp1251.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win/Win32.h"

namespace cp1251 {

namespace {

constexpr UINT Utf8 = CP_UTF8;

// The code page of a character set named as iconv names it; 0 when unknown.
UINT CodePageOf(const char* codeset) {
    if (codeset == nullptr || *codeset == '\0') return Utf8;
    std::string name;
    for (const char* p = codeset; *p; ++p) name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    if (name == "UTF-8" || name == "UTF8" || name == "ANSI_X3.4-1968" || name == "ASCII" || name == "US-ASCII")
        return Utf8;
    if (name == "KOI8-R") return 20866;
    if (name == "KOI8-U") return 21866;
    if (name == "IBM866") return 866;
    if (name == "EUC-JP") return 20932;
    if (name == "SHIFT_JIS" || name == "SJIS") return 932;
    if (name == "GBK" || name == "GB2312") return 936;
    if (name == "EUC-KR") return 949;
    if (name == "BIG5") return 950;
    if (name.rfind("ISO-8859-", 0) == 0) return 28590 + static_cast<UINT>(std::atoi(name.c_str() + 9));
    for (const char* prefix : {"CP", "WINDOWS-"})
        if (name.rfind(prefix, 0) == 0) return static_cast<UINT>(std::atoi(name.c_str() + std::strlen(prefix)));
    return 0;
}

std::wstring Widen(std::string_view text, UINT codePage) {
    if (text.empty()) return {};
    int n = ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// A character the target lacks becomes "?", never a look-alike.
std::string Narrow(const std::wstring& wide, UINT codePage) {
    if (wide.empty()) return {};
    const DWORD flags = codePage == Utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const char* fallback = codePage == Utf8 ? nullptr : "?";
    int n = ::WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0, fallback,
                                  nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()), out.data(), n, fallback,
                          nullptr);
    return out;
}

std::wstring WidenAnsi(std::string_view ansi) {
    std::wstring wide;
    wide.reserve(ansi.size());
    for (char c : ansi) wide.push_back(static_cast<wchar_t>(ToCodePoint(static_cast<unsigned char>(c))));
    return wide;
}

std::string NarrowToAnsi(const std::wstring& wide) {
    std::string out;
    out.reserve(wide.size());
    for (wchar_t w : wide) {
        int b = FromCodePoint(static_cast<char32_t>(w));
        out.push_back(b < 0 ? '?' : static_cast<char>(b));
    }
    return out;
}

// The code page of the process's text outside: the console's output code
// page when there is a console (what CharToOemA converts to by default), the
// ANSI code page otherwise.
UINT OutsideCodePage() {
    UINT cp = ::GetConsoleOutputCP();
    return cp != 0 ? cp : ::GetACP();
}

}  // namespace

std::string ToCharset(std::string_view ansi, const char* codeset) {
    UINT cp = CodePageOf(codeset);
    if (cp == Utf8 || cp == 0 || !::IsValidCodePage(cp)) return ToUtf8(ansi);
    if (cp == 1251) return std::string(ansi);
    return Narrow(WidenAnsi(ansi), cp);
}

std::string FromCharset(std::string_view text, const char* codeset) {
    UINT cp = CodePageOf(codeset);
    if (cp == Utf8 || cp == 0 || !::IsValidCodePage(cp)) return FromUtf8(text);
    if (cp == 1251) return std::string(text);
    return NarrowToAnsi(Widen(text, cp));
}

std::string ToLocaleCharset(std::string_view ansi) {
    UINT cp = OutsideCodePage();
    if (cp == Utf8) return ToUtf8(ansi);
    if (cp == 1251) return std::string(ansi);
    return Narrow(WidenAnsi(ansi), cp);
}

std::string FromLocaleCharset(std::string_view text) {
    UINT cp = ::GetACP();  // the system's texts and file names
    if (cp == Utf8) return FromUtf8(text);
    if (cp == 1251) return std::string(text);
    return NarrowToAnsi(Widen(text, cp));
}

}  // namespace cp1251
