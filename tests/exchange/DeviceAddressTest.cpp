#include <gtest/gtest.h>

#include <optional>

#include "exchange/DeviceAddress.h"

namespace {

using Bytes5 = std::array<std::uint8_t, 5>;

struct LongCase {
    const char* Text;
    std::optional<Bytes5> Expected;
};

TEST(DeviceAddress, LongTextForm) {
    const LongCase cases[] = {
        {"3E12345678", Bytes5{0x3E, 0x12, 0x34, 0x56, 0x78}},
        {"3e12345678", Bytes5{0x3E, 0x12, 0x34, 0x56, 0x78}},
        {"00000000ff", Bytes5{0, 0, 0, 0, 0xFF}},
        {"aBcDeF0919", Bytes5{0xAB, 0xCD, 0xEF, 0x09, 0x19}},
        {"3E1234567", {}},     // nine digits
        {"0x3E12345678", {}},  // prefix
        {" 3E1234567", {}},    // ten characters, a leading blank
        {"3E12345678 ", {}},
        {"", {}},
        {"3E1234567G", {}},
        // A pair is two digits, never a small number with a sign, blank or prefix.
        {"3E+1345678", {}},
        {"3E-1345678", {}},
        {"3E 1345678", {}},
        {"3E0x345678", {}},
        {"3E12-45678", {}},
    };
    for (const LongCase& c : cases) {
        TDeviceAddress address;
        address.Short = true;
        bool ok = ParseLongAddress(c.Text, address);
        EXPECT_FALSE(address.Short) << '"' << c.Text << '"';
        ASSERT_EQ(ok, c.Expected.has_value()) << '"' << c.Text << '"';
        if (ok) {
            EXPECT_EQ(address.Bytes, *c.Expected) << '"' << c.Text << '"';
        }
    }
}

struct ShortCase {
    const char* Text;
    std::optional<int> Expected;
};

TEST(DeviceAddress, ShortTextForm) {
    const ShortCase cases[] = {
        {"0", 0},   {"5", 5},    {"15", 15},   {"007", 7},  {"$F", 15},  {"0x0f", 15},
        {"  3", 3}, {"+3", 3},   {"-0", 0},    {"16", {}},  {"-1", {}},  {"", {}},
        {"1 ", {}}, {"$10", {}}, {"five", {}}, {"1.0", {}}, {"255", {}}, {"4294967296", {}},
    };
    for (const ShortCase& c : cases) {
        TDeviceAddress address;
        address.Bytes = {9, 9, 9, 9, 9};
        bool ok = ParseShortAddress(c.Text, address);
        EXPECT_TRUE(address.Short) << '"' << c.Text << '"';
        ASSERT_EQ(ok, c.Expected.has_value()) << '"' << c.Text << '"';
        EXPECT_EQ(address.Bytes[0], ok ? *c.Expected : 9) << '"' << c.Text << '"';
    }
}

TEST(DeviceAddress, TextFormsAreReadBack) {
    TDeviceAddress longAddress;
    ASSERT_TRUE(ParseLongAddress("0aFf00c3e1", longAddress));
    EXPECT_EQ(LongAddressText(longAddress), "0AFF00C3E1");
    EXPECT_EQ(AddressText(longAddress), "0AFF00C3E1");

    TDeviceAddress shortAddress;
    for (const char* text : {"0", "7", "15"}) {
        ASSERT_TRUE(ParseShortAddress(text, shortAddress));
        EXPECT_EQ(ShortAddressText(shortAddress), text);
        EXPECT_EQ(AddressText(shortAddress), text);
    }
    ASSERT_TRUE(ParseShortAddress("007", shortAddress));
    EXPECT_EQ(ShortAddressText(shortAddress), "7");
}

TEST(DeviceAddress, ZeroAddressIgnoresKindAndLooksAtAllFiveBytes) {
    TDeviceAddress address;
    address.Short = true;
    EXPECT_TRUE(IsZeroAddress(address));
    address.Short = false;
    EXPECT_TRUE(IsZeroAddress(address));
    for (int k = 0; k < 5; ++k) {
        TDeviceAddress one;
        one.Bytes[k] = 1;
        EXPECT_FALSE(IsZeroAddress(one)) << "byte " << k;
    }
}

struct StartCase {
    const char* DefAddress;
    const char* DefShortAddress;
    Bytes5 Long;
    int Short;
};

TEST(DeviceAddress, StartValuesFromStoredTexts) {
    const StartCase cases[] = {
        {"", "", {0x3E, 0, 0, 0, 0}, 0},  // no Options.ini
        {"ZZZZZZZZZZ", "20", {0x3E, 0, 0, 0, 0}, 0},
        {"3e12345678", "7", {0x3E, 0x12, 0x34, 0x56, 0x78}, 7},
        {"0000000000", "0", {0, 0, 0, 0, 0}, 0},
        {"11223344ZZ", "-1", {0x3E, 0, 0, 0, 0}, 0},  // a partly read long text leaves nothing behind
    };
    for (const StartCase& c : cases) {
        TStartAddresses start = StartAddresses(c.DefAddress, c.DefShortAddress);
        EXPECT_FALSE(start.LongAddress.Short);
        EXPECT_EQ(start.LongAddress.Bytes, c.Long) << '"' << c.DefAddress << '"';
        EXPECT_TRUE(start.ShortAddress.Short);
        EXPECT_EQ(start.ShortAddress.Bytes[0], c.Short) << '"' << c.DefShortAddress << '"';
    }
}

}  // namespace
