/*
 * Checks port_value against a table of texts and expected ints, naming the text of a failing row.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <climits>

struct PortCase {
    const char* text;
    int value;
};

// Reading stops at the first non-digit, so "0x10" gives 0, as does text without digits;
// "2147483648" exceeds int and clamps to INT_MAX.
static const PortCase PORT_CASES[] = {
    {"9350", 9350},
    {"123", 123},
    {"123abc", 123},
    {"  42", 42},
    {"\t\n\v\f\r7", 7},
    {"-1", -1},
    {"+80", 80},
    {"abc", 0},
    {"", 0},
    {"-", 0},
    {"+-5", 0},
    {"- 5", 0},
    {"0x10", 0},
    {"00080", 80},
    {"2147483647", INT_MAX},
    {"2147483648", INT_MAX},
    {"99999999999999999999999", INT_MAX},
    {"-2147483648", INT_MIN},
    {"-2147483649", INT_MIN},
    {"-99999999999999999999999", INT_MIN},
};

TEST(PortValue, Table) {
    for (const PortCase& c : PORT_CASES)
        EXPECT_EQ(port_value(c.text), c.value) << c.text;
}
