// Windows-1251 is the program's text encoding. The sources are UTF-8; a
// Russian literal is written as "Текст"_ansi and becomes Windows-1251 bytes at
// compile time (a character the code page lacks is a compile error).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cp1251 {

// Unicode code points of the bytes 0x80..0xFF; 0 marks 0x98, which has none.
inline constexpr char16_t HighHalf[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0000, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410,
    0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D,
    0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A,
    0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444,
    0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// The byte for a code point, or -1 when Windows-1251 has no such character.
constexpr int FromCodePoint(char32_t cp) {
    if (cp < 0x80) return static_cast<int>(cp);
    if (cp >= 0x0410 && cp <= 0x044F) return static_cast<int>(0xC0 + (cp - 0x0410));
    for (int i = 0; i < 128; ++i)
        if (HighHalf[i] != 0 && HighHalf[i] == cp) return 0x80 + i;
    return -1;
}

// The code point of a byte; 0x98 gives U+FFFD.
constexpr char32_t ToCodePoint(unsigned char byte) {
    if (byte < 0x80) return byte;
    char16_t cp = HighHalf[byte - 0x80];
    return cp ? cp : 0xFFFD;
}

// Decodes one UTF-8 sequence at s[i] and advances i past it. A malformed
// sequence gives -1 and advances past its first byte only.
constexpr long DecodeUtf8(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = (b0 & 0xE0) == 0xC0 ? 1 : (b0 & 0xF0) == 0xE0 ? 2 : (b0 & 0xF8) == 0xF0 ? 3 : 0;
    if (extra == 0 || s.size() - i <= static_cast<std::size_t>(extra)) {
        ++i;
        return -1;
    }
    long cp = b0 & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += extra + 1;
    return cp;
}

template <std::size_t N>
struct Utf8Literal {
    char Text[N]{};
    consteval Utf8Literal(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) Text[i] = s[i];
    }
};

template <std::size_t N>
struct AnsiText {
    char Bytes[N]{};
    std::size_t Size = 0;
};

template <std::size_t N>
consteval AnsiText<N> Convert(const Utf8Literal<N>& lit) {
    AnsiText<N> out;
    std::string_view s(lit.Text, N - 1);
    std::size_t i = 0;
    while (i < s.size()) {
        long cp = DecodeUtf8(s, i);
        if (cp < 0) throw "malformed UTF-8 in a literal";
        int b = FromCodePoint(static_cast<char32_t>(cp));
        if (b < 0) throw "character missing from Windows-1251";
        out.Bytes[out.Size++] = static_cast<char>(b);
    }
    return out;
}

template <Utf8Literal S>
inline constexpr AnsiText<sizeof(S.Text)> Literal = Convert(S);

// Run-time conversions. Characters Windows-1251 lacks, and malformed UTF-8,
// become `replacement`.
std::string FromUtf8(std::string_view utf8, char replacement = '?');
std::string ToUtf8(std::string_view ansi);

// Conversions to and from another character set, named as iconv names it
// ("KOI8-R", "CP866"); a character the target lacks becomes "?". An empty
// name, or a plain C/POSIX locale's ASCII, counts as UTF-8.
std::string ToCharset(std::string_view ansi, const char* codeset);
std::string FromCharset(std::string_view text, const char* codeset);

// The same for the character set of the process's locale (nl_langinfo), which
// is the terminal's: text for the console on the way out, and the texts the
// C library gives in the user's language (system error messages) on the way in.
// The locale is taken at the first call, after start-up has set it.
std::string ToLocaleCharset(std::string_view ansi);
std::string FromLocaleCharset(std::string_view text);

}  // namespace cp1251

template <cp1251::Utf8Literal S>
constexpr std::string_view operator""_ansi() {
    return {cp1251::Literal<S>.Bytes, cp1251::Literal<S>.Size};
}
