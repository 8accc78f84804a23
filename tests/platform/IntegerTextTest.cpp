#include <gtest/gtest.h>

#include "platform/IntegerText.h"

namespace {

struct Case {
    const char* Text;
    bool Trailing;
    std::optional<std::int32_t> Expected;
};

TEST(IntegerText, Table) {
    const Case cases[] = {
        {"0", false, 0},
        {"255", false, 255},
        {"  12", false, 12},
        {"12 ", false, {}},
        {"12 ", true, 12},
        {" 12 ", true, 12},
        {"", false, {}},
        {"   ", true, {}},
        {"+7", false, 7},
        {"-1", false, -1},
        {"007", false, 7},
        {"$10", false, 16},
        {"0x0f", false, 15},
        {"0X1F", false, 31},
        {"x10", false, 16},
        {"X10", false, 16},
        {"$FFFFFFFF", false, -1},
        {"$100000000", false, {}},
        {"-$10", false, -16},
        {"$", false, {}},
        {"0x", false, {}},
        {"2147483647", false, 2147483647},
        {"2147483648", false, {}},
        {"-2147483648", false, INT32_MIN},
        {"-2147483649", false, {}},
        {"1 2", true, {}},
        {"12a", false, {}},
        {"$1G", false, {}},
        {"+-1", false, {}},
        {"- 1", false, {}},
        {"\t1", false, {}},
        {"1.0", false, {}},
        {"99999999999999999999", false, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseIntegerText(c.Text, c.Trailing), c.Expected) << '"' << c.Text << '"';
}

}  // namespace
