// The unit suites' main: GoogleTest's own run, and a run that selects no test fails. A filter
// that matches nothing (a row renamed or removed, a name mistyped) would otherwise pass in
// silence; GoogleTest 1.12 has no flag for that.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr,
                     "no test matches the filter '%s': --gtest_list_tests shows the names\n",
                     GTEST_FLAG_GET(filter).c_str());
        return 1;
    }
    return result;
}
