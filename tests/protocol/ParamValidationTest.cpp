#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>

#include "platform/Regional.h"
#include "protocol/ParamValidation.h"
#include "support/Locales.h"

namespace {

class ParamValidation : public testing::Test {
protected:
    void SetUp() override { regional::Set('.', 2025); }
    void TearDown() override { regional::Set('.', 2025); }
};

struct ValidityCase {
    TParamFormat Format;
    int Length;
    const char* Text;
    bool Valid;
};

TEST_F(ParamValidation, TypedTextsOfEachFormat) {
    const ValidityCase cases[] = {
        {pfByte, 0, "255", true},
        {pfByte, 0, "$FF", true},
        {pfByte, 0, "0x0f", true},
        {pfByte, 0, "  7", true},
        {pfByte, 0, "0", true},
        {pfByte, 0, "256", false},
        {pfByte, 0, "-1", false},
        {pfByte, 0, "", false},
        {pfByte, 0, "12 ", false},
        {pfByte, 0, "1.0", false},

        {pfBin, 2, "3e12", true},
        {pfBin, 2, "ABcd", true},
        {pfBin, 2, "3E1", false},
        {pfBin, 2, "3E120", false},
        {pfBin, 2, "0x3E", false},
        {pfBin, 2, "3E 1", false},
        {pfBin, 2, "GG12", false},
        {pfBin, 0, "", true},
        {pfBin, 0, "00", false},
        {pfBin, -1, "", true},
        {pfBin, -1, "00", false},

        {pfFloat, 0, "1.5", true},
        {pfFloat, 0, " -2.5 ", true},
        {pfFloat, 0, "+.5", true},
        {pfFloat, 0, "5.", true},
        {pfFloat, 0, "1e39", true},
        {pfFloat, 0, "1E-5000", true},
        {pfFloat, 0, "2.5e+3", true},
        {pfFloat, 0, "1e5000", false},
        {pfFloat, 0, "", false},
        {pfFloat, 0, ".", false},
        {pfFloat, 0, "1.2.3", false},
        {pfFloat, 0, "1,5", false},
        {pfFloat, 0, "1e", false},
        {pfFloat, 0, "e5", false},
        {pfFloat, 0, "1 000", false},
        {pfFloat, 0, "0x10", false},
        {pfFloat, 0, "INF", false},
        {pfFloat, 0, "nan", false},
        {pfFloat, 0, "- 1", false},

        {pfDate, 0, "15.06.10", true},
        {pfDate, 0, "15.06.2010", true},
        {pfDate, 0, "5.6", true},
        {pfDate, 0, "5.6.", true},
        {pfDate, 0, " 5 . 6 . 10 .", true},
        {pfDate, 0, "5.6.10.  ", true},
        {pfDate, 0, "0015.06.10", true},
        {pfDate, 0, "29.02.23", false},
        {pfDate, 0, "32.01.10", false},
        {pfDate, 0, "15-06-10", false},
        {pfDate, 0, "5.6..", false},
        {pfDate, 0, "5..6", false},
        {pfDate, 0, "5", false},
        {pfDate, 0, "", false},
        {pfDate, 0, "5.6.10 x", false},
        {pfDate, 0, "00015.06.10", false},
        {pfDate, 0, "0.1.10", false},
        {pfDate, 0, "1.13.10", false},
        {pfDate, 0, "31.04.10", false},
        {pfDate, 0, "1.1.10000", false},
        // Only years its byte can hold: 2000 to 2255.
        {pfDate, 0, "01.01.2000", true},
        {pfDate, 0, "31.12.2255", true},
        {pfDate, 0, "31.12.1999", false},
        {pfDate, 0, "15.06.1999", false},
        {pfDate, 0, "01.01.2256", false},
        {pfDate, 0, "15.06.2300", false},
        {pfDate, 0, "01.01.0001", false},

        {pfUnit, 0, "$FF", true},
        {pfUnit, 0, "256", false},
        {pfFlags, 0, "0x80", true},
        {pfFlags, 0, "-1", false},

        {pfHartDate, 0, "1.1.1900", true},
        {pfHartDate, 0, "31.12.2155", true},
        {pfHartDate, 0, "1.1.75", true},
        {pfHartDate, 0, "31.12.1899", false},
        {pfHartDate, 0, "1.1.2156", false},
        {pfHartDate, 0, "29.02.1900", false},
        {pfHartDate, 0, "15-06-10", false},
    };
    for (const ValidityCase& c : cases) {
        std::string text = c.Text;
        EXPECT_EQ(ValidateParamValue(text, c.Format, c.Length), c.Valid)
            << "format " << int(c.Format) << ", length " << c.Length << ", \"" << c.Text << '"';
        EXPECT_EQ(text, c.Text) << "only a text value may be rewritten";
    }
}

TEST_F(ParamValidation, TextIsCutOrFilledToItsLength) {
    struct Case {
        int Length;
        std::string Typed, Result;
    };
    const Case cases[] = {
        {4, "AB", std::string("AB\0\0", 4)},       {4, "ABCDEF", "ABCD"}, {4, "", std::string(4, '\0')},
        {0, "any size at all", "any size at all"}, {0, "", ""},           {-3, "kept", "kept"},
    };
    for (const Case& c : cases) {
        std::string text = c.Typed;
        EXPECT_TRUE(ValidateParamValue(text, pfText, c.Length));
        EXPECT_EQ(text, c.Result) << c.Typed;
    }
}

// Packed ASCII: up to four characters in every three bytes, from 0x20 to 0x5F
// or lower-case letters, filled with blanks to that number.
TEST_F(ParamValidation, PackedAsciiIsCheckedAndFilledWithBlanks) {
    struct Case {
        int Length;
        std::string Typed;
        bool Valid;
        std::string Result;
    };
    const Case cases[] = {
        {6, "PT-101", true, "PT-101  "},
        {6, "abcdefgh", true, "abcdefgh"},
        {6, "", true, "        "},
        {3, "@_[]", true, "@_[]"},
        {6, "ABCDEFGHI", false, "ABCDEFGHI"},
        {6, "PT~1", false, "PT~1"},  // 0x7E lies outside the set
        {6, "A`B", false, "A`B"},    // so does 0x60
        {6, "A\tB", false, "A\tB"},
        {6, "\xD2\xE5\xE3", false, "\xD2\xE5\xE3"},  // Windows-1251 letters
        {0, "", true, ""},
        {-3, "A", false, "A"},
    };
    for (const Case& c : cases) {
        std::string text = c.Typed;
        EXPECT_EQ(ValidateParamValue(text, pfPackedAscii, c.Length), c.Valid) << '"' << c.Typed << '"';
        EXPECT_EQ(text, c.Result) << '"' << c.Typed << '"';
    }
}

TEST_F(ParamValidation, CommaSeparatorReplacesThePoint) {
    regional::Set(',', 2025);
    std::string comma = "1,5", point = "1.5";
    EXPECT_TRUE(ValidateParamValue(comma, pfFloat, 0));
    EXPECT_FALSE(ValidateParamValue(point, pfFloat, 0));
    EXPECT_EQ(NormalizeFloatText(" -1,5e3 "), "-1.5e3");
}

TEST_F(ParamValidation, TwoDigitYearsFollowTheCurrentYear) {
    struct Case {
        int CurrentYear;
        const char* Text;
        int Year;  // 0: not a date
    };
    const Case cases[] = {
        {2025, "1.1.75", 1975},     {2025, "31.12.74", 2074}, {2025, "1.1.00", 2000}, {2025, "1.1.0", 2000},
        {2025, "1.1.99", 1999},     {2025, "1.1.010", 10},    {2025, "1.1.0010", 10}, {2025, "1.1.1850", 1850},
        {2025, "1.1.000", 0},       {2025, "1.1", 2025},      {2100, "1.1.49", 2149}, {2100, "1.1.50", 2050},
        {2100, "1.1", 2100},        {2049, "1.1.99", 1999},   {2049, "1.1.98", 2098}, {2025, "29.02.24", 2024},
        {2025, "29.02.2000", 2000}, {2025, "29.02.1900", 0},  {2024, "29.2", 2024},   {2023, "29.2", 0},
    };
    for (const Case& c : cases) {
        regional::Set('.', c.CurrentYear);
        std::optional<TDateValue> date = ParseDateText(c.Text);
        EXPECT_EQ(date ? date->Year : 0, c.Year) << c.CurrentYear << ": " << c.Text;
    }
}

// The settings as start-up reads them from a real Russian locale: a comma
// for the decimal separator, and the year from the clock.
TEST_F(ParamValidation, RegionalSettingsComeFromTheUsersLocale) {
    std::string why;
    std::optional<TEnvironment> env = TTestLocales::Environment("ru_RU.UTF-8", why);
    if (!env) GTEST_SKIP() << why;
    for (const auto& [name, value] : *env) ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv("LC_ALL");
    regional::Load();
    std::string comma = "1,5", point = "1.5";
    EXPECT_TRUE(ValidateParamValue(comma, pfFloat, 0));
    EXPECT_FALSE(ValidateParamValue(point, pfFloat, 0));
    std::time_t now = std::time(nullptr);
    std::tm today{};
    ::localtime_r(&now, &today);
    std::optional<TDateValue> date = ParseDateText("1.1");
    ASSERT_TRUE(date);
    EXPECT_EQ(date->Year, today.tm_year + 1900);
    std::setlocale(LC_ALL, "C");
}

}  // namespace
