# The unit tables that hold on every platform, for the native unit suite and the Windows one
# (tests/unit/CMakeLists.txt); each adds the tests of its own platform layer.
set(HALVEX_PORTABLE_UNIT_SOURCES
    catalog_test.cpp cli_test.cpp connections_test.cpp console_hold_test.cpp file_put_test.cpp
    file_way_test.cpp serve_test.cpp)
