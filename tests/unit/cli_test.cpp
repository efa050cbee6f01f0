/*
 * Checks how port_value turns text into an int, one test per table row: it skips leading white
 * space, takes one optional sign, and stops at the first non-digit.
 */
#include "cli.h"

#include "table.h"

#include <gtest/gtest.h>

#include <climits>

struct PortRow {
    const char* what;
    const char* text;
    int value;
};

// Text with no digit after the optional sign gives 0, and "0x10" gives 0 because reading stops at
// the x. Values beyond int clamp to INT_MAX or INT_MIN; no port range is applied, so -1 stays -1.
static const PortRow PORT_ROWS[] = {
    {"the default", "9350", 9350},
    {"a low port", "123", 123},
    {"digits then letters", "123abc", 123},
    {"leading spaces", "  42", 42},
    {"every kind of white space", "\t\n\v\f\r7", 7},
    {"a minus sign", "-1", -1},
    {"a plus sign", "+80", 80},
    {"letters alone", "abc", 0},
    {"the empty text", "", 0},
    {"a sign alone", "-", 0},
    {"two signs", "+-5", 0},
    {"a space after the sign", "- 5", 0},
    {"hexadecimal is not read", "0x10", 0},
    {"leading zeros", "00080", 80},
    {"the largest int", "2147483647", INT_MAX},
    {"one past the largest int", "2147483648", INT_MAX},
    {"far past the largest int", "99999999999999999999999", INT_MAX},
    {"the smallest int", "-2147483648", INT_MIN},
    {"one below the smallest int", "-2147483649", INT_MIN},
    {"far below the smallest int", "-99999999999999999999999", INT_MIN},
};

class PortValue : public ::testing::TestWithParam<PortRow> {};

TEST_P(PortValue, Reads) {
    const PortRow& row = GetParam();
    EXPECT_EQ(port_value(row.text), row.value) << row.what << ": \"" << row.text << '"';
}

// googletest needs distinct names within a suite, so each new row must yield its own.
INSTANTIATE_TEST_SUITE_P(Rows, PortValue, ::testing::ValuesIn(PORT_ROWS), name_by_what<PortRow>);
