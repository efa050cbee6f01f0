// Tables of cases as parameterised tests: each row is a test of its own, named after its text,
// so that --gtest_filter picks one row and a failing row names itself.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>

/// The test name for a row whose text is `what`: letters and digits kept, every other run of
/// characters one underscore, prefixed by the row's index so that two rows never share a name.
inline std::string row_name(std::size_t index, const char* what) {
    std::string name = std::to_string(index);
    bool gap = true;
    for (const char* p = what; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalnum(c) != 0) {
            if (gap) name += '_';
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
    return row_name(info.index, info.param.what);
}
