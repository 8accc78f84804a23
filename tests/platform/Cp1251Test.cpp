#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <iconv.h>
#endif

#include <string>

#include "platform/Cp1251.h"

namespace {

#if !defined(_WIN32)
// glibc's own table is the reference for every byte of the code page.
std::string IconvToUtf8(unsigned char byte) {
    iconv_t cd = iconv_open("UTF-8", "CP1251");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<no iconv>";
    char in[1] = {static_cast<char>(byte)};
    char out[8];
    char* ip = in;
    char* op = out;
    size_t il = 1, ol = sizeof out;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return "<none>";
    return std::string(out, static_cast<size_t>(op - out));
}

TEST(Cp1251, TableAgreesWithIconvForEveryByte) {
    for (int b = 1; b < 256; ++b) {
        std::string expected = IconvToUtf8(static_cast<unsigned char>(b));
        std::string ours = cp1251::ToUtf8(std::string(1, static_cast<char>(b)));
        if (expected == "<none>") {
            EXPECT_EQ(ours, "\xEF\xBF\xBD") << "byte " << b;
            continue;
        }
        EXPECT_EQ(ours, expected) << "byte " << b;
        EXPECT_EQ(cp1251::FromUtf8(expected), std::string(1, static_cast<char>(b))) << "byte " << b;
    }
}
#endif

TEST(Cp1251, LiteralsBecomeWindows1251AtCompileTime) {
    constexpr std::string_view text = "Ошибка: Ёё №1"_ansi;
    EXPECT_EQ(text, std::string_view("\xCE\xF8\xE8\xE1\xEA\xE0: \xA8\xB8 \xB9"
                                     "1"));
    static_assert("q"_ansi == std::string_view("q"));
    static_assert(""_ansi.empty());
}

TEST(Cp1251, UnknownAndMalformedBecomeTheReplacement) {
    EXPECT_EQ(cp1251::FromUtf8("a\xE2\x82\xAC\xE4\xB8\xAD"
                               "b"),
              "a\x88?b");  // euro sign, CJK
    EXPECT_EQ(cp1251::FromUtf8("\xFF\xD0"), "??");
    EXPECT_EQ(cp1251::FromUtf8("x\xD0", '_'), "x_");
}

TEST(TerminalCharset, ConvertsForTheTerminalAndMarksWhatItCannotShow) {
    const std::string_view text = "Ошибка №1"_ansi;
    EXPECT_EQ(cp1251::ToCharset(text, "UTF-8"), "Ошибка №1");
    EXPECT_EQ(cp1251::ToCharset(text, "ANSI_X3.4-1968"), "Ошибка №1");            // a plain C locale counts as UTF-8
    EXPECT_EQ(cp1251::ToCharset(text, "KOI8-R"), "\xEF\xDB\xC9\xC2\xCB\xC1 ?1");  // KOI8-R has no numero sign
    EXPECT_EQ(cp1251::ToCharset(text, "CP866"),
              "\x8E\xE8\xA8\xA1\xAA\xA0 \xFC"
              "1");
    EXPECT_EQ(cp1251::ToCharset(text, "ISO-8859-1"), "?????? ?1");
}

// System messages come in the locale's character set and are taken in once.
TEST(TerminalCharset, TextsOfAnotherCharacterSetBecomeWindows1251) {
    EXPECT_EQ(cp1251::FromCharset("\xEF\xDB\xC9\xC2\xCB\xC1 \xFE", "KOI8-R"), "Ошибка Ч"_ansi);
    EXPECT_EQ(cp1251::FromCharset("Ошибка №1 中", "UTF-8"), "Ошибка №1 ?"_ansi);
    EXPECT_EQ(cp1251::FromCharset("\x8E\xE8 \xFC", "CP866"), "Ош №"_ansi);
    EXPECT_EQ(cp1251::FromCharset("\xA4\xA2\xA4", "EUC-JP"), "??"_ansi);  // a character it lacks, and a cut one
}

}  // namespace
