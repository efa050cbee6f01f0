// Tables of cases as parameterised tests: each row is a test of its own, named after its text,
// so that --gtest_filter (and ctest -R, which registers each row) picks one row and a failing
// row names itself.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

/// The test name for a row whose text is `what`: its letters and digits, every other run of
/// characters one underscore between them. The name depends on the text alone, so inserting a
/// row renames no other; GoogleTest refuses two rows of one table with the same name when it
/// registers them (a fatal "Duplicate parameterized test name"), so a table's texts must differ
/// in their letters and digits.
inline std::string row_name(const char* what) {
    std::string name;
    bool gap = false;
    for (const char* p = what; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalnum(c) != 0) {
            if (gap && !name.empty()) name += '_';
            name += static_cast<char>(c);
            gap = false;
        } else {
            gap = true;
        }
    }
    return name;
}

/// The name generator for INSTANTIATE_TEST_SUITE_P over an array of rows with a `what` member:
///   INSTANTIATE_TEST_SUITE_P(Rows, SuiteName, ::testing::ValuesIn(ROWS), name_by_what<Row>);
template <typename Row> std::string name_by_what(const ::testing::TestParamInfo<Row>& info) {
    return row_name(info.param.what);
}
