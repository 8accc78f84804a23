#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/PackedAscii.h"

namespace {

using ByteVector = std::vector<std::uint8_t>;

struct TPackCase {
    const char* Text;
    std::size_t Size;
    ByteVector Bytes;
    const char* Unpacked;  // without trailing blanks
};

class PackedAsciiTest : public testing::TestWithParam<TPackCase> {};

TEST_P(PackedAsciiTest, PacksAndUnpacksBack) {
    const auto& c = GetParam();
    auto packed = PackAscii(c.Text, c.Size);
    ASSERT_TRUE(packed);
    EXPECT_EQ(*packed, c.Bytes);
    EXPECT_EQ(TrimTrailingBlanks(UnpackAscii(*packed)), c.Unpacked);
}

INSTANTIATE_TEST_SUITE_P(Cases, PackedAsciiTest,
                         testing::Values(
                             // "PT-101  " in six bytes.
                             TPackCase{"PT-101", 6, {0x41, 0x4B, 0x71, 0xC3, 0x18, 0x20}, "PT-101"},
                             TPackCase{"pt-101", 6, {0x41, 0x4B, 0x71, 0xC3, 0x18, 0x20}, "PT-101"},
                             TPackCase{"", 3, {0x82, 0x08, 0x20}, ""}, TPackCase{"ABCD", 3, {0x04, 0x20, 0xC4}, "ABCD"},
                             TPackCase{"@_?", 3, {0x01, 0xFF, 0xE0}, "@_?"}));

TEST(PackedAscii, RefusesCharactersOutsideTheSetAndTooLongTexts) {
    EXPECT_FALSE(PackAscii("ABCDE", 3));
    EXPECT_FALSE(PackAscii("a~", 3));
    EXPECT_FALSE(PackAscii("\x7f", 3));
    EXPECT_FALSE(PackAscii("\xc0", 3));  // a Windows-1251 letter
    EXPECT_TRUE(PackAscii("ABCDEFGH", 6));
}

TEST(PackedAscii, UnpacksCodesBelow32AsTheUpperHalf) {
    const ByteVector bytes{0x00, 0x00, 0x00};
    EXPECT_EQ(UnpackAscii(bytes), "@@@@");
    EXPECT_EQ(UnpackAscii(ByteVector{}), "");
}

}  // namespace
