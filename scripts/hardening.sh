#!/usr/bin/env bash
# Hardening runs, each in a build directory of its own so that they never disturb build/native or
# build/windows:
#
#   scripts/hardening.sh sanitize            ASan+UBSan build (build/sanitize): unit tests, every
#                                            native end-to-end suite, and a short soak
#   scripts/hardening.sh fuzz [SECONDS]      the libFuzzer targets (build/fuzz), SECONDS in all
#                                            (default 60), shared evenly
#   scripts/hardening.sh analyze             clang-tidy and cppcheck over src/, native and Windows,
#                                            and the tree's C and C++ against its .clang-format
#   scripts/hardening.sh soak [--wine] [ARGS]  the soak against build/native/zorvane-halvex, or
#                                            with --wine a shorter one against the .exe; ARGS go
#                                            to tests/soak/soak.py
#
# Each fails (non-zero exit) on any finding, and when a tool is missing says what to install.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=$(nproc 2>/dev/null || echo 2)

die() {
    echo "hardening: $*" >&2
    exit 1
}

need() { # need TOOL DEBIAN-PACKAGE
    command -v "$1" >/dev/null 2>&1 || die "$1 is missing: install Debian's $2"
}

sanitize() {
    need cmake cmake
    need python3 python3
    local dir=build/sanitize reports
    cmake -S . -B "$dir" -DHALVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; die "configuring $dir failed"; }
    cmake --build "$dir" -j "$JOBS"
    reports=$ROOT/$dir/reports
    rm -rf "$reports"
    mkdir -p "$reports"
    # Reports go to files, so that one from a server that a suite kills, or one whose text a suite
    # does not look at, is still seen below. Leak checking stays on.
    export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:abort_on_error=0"
    export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
    local failed=0
    # The unit rows are tests of their own (unit_native.SUITE.ROW).
    ctest --test-dir "$dir" -R '^(unit_native\.|(cli|server|faults)_native$)' --output-on-failure \
        --no-tests=error || failed=1
    # A short soak of the serving loop under faults. Flat memory is the plain soak's to check:
    # here ASan's pool of fake stack frames grows to its size (about 3 MiB) on the way.
    HALVEX_NATIVE=$ROOT/$dir/zorvane-halvex python3 tests/soak/soak.py --target native \
        --requests 20000 --idle 1 --stalled 1 --spacing 2 --rss-growth-kib 8192 || failed=1
    if [ -n "$(ls -A "$reports")" ]; then
        for f in "$reports"/*; do
            echo "== $f"
            cat "$f"
        done
        die "sanitizer reports above"
    fi
    [ "$failed" = 0 ] || die "tests failed under the sanitizers"
    echo "sanitize: clean"
}

fuzz() {
    local seconds=${1:-60} dir=build/fuzz targets=(catalog cli response)
    [[ "$seconds" =~ ^[0-9]+$ ]] || die "fuzz takes a number of seconds, not '$seconds'"
    # Debian's clang-14 installs versioned names; the plain ones come from the "clang" package.
    local cc=clang-14 cxx=clang++-14
    command -v "$cxx" >/dev/null 2>&1 || { cc=clang; cxx=clang++; }
    need "$cxx" "clang-14 (and libclang-rt-14-dev for libFuzzer)"
    need cmake cmake
    CC=$cc CXX=$cxx cmake -S . -B "$dir" -DHALVEX_FUZZ=ON -DHALVEX_SANITIZE=ON \
        -DHALVEX_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; die "configuring $dir failed"; }
    cmake --build "$dir" -j "$JOBS" --target "${targets[@]/#/fuzz_}" ||
        die "building the fuzz targets failed (libFuzzer's runtime: libclang-rt-14-dev)"
    local each=$((seconds / ${#targets[@]}))
    [ "$each" -ge 1 ] || each=1
    rm -rf "$dir/artifacts"
    mkdir -p "$dir/artifacts"
    local t failed=0
    for t in "${targets[@]}"; do
        # New inputs go to the work corpus; the committed seeds are only read.
        mkdir -p "$dir/work/$t"
        echo "fuzz: $t for ${each} s"
        local pid rc=0
        "$dir/fuzz/fuzz_$t" -max_total_time="$each" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -dict="fuzz/$t.dict" -artifact_prefix="$ROOT/$dir/artifacts/$t-" \
            "$dir/work/$t" "fuzz/corpus/$t" >"$dir/$t.log" 2>&1 &
        pid=$!
        wait "$pid" || rc=$?
        # The argument target's scratch directory, named after its process (see cli_fuzz.cpp).
        rm -rf "/dev/shm/halvex-fuzz-cli-$pid" "/tmp/halvex-fuzz-cli-$pid"
        if [ "$rc" != 0 ]; then
            tail -n 40 "$dir/$t.log"
            failed=1
        fi
        grep -E '^(Done|stat::number_of_executed_units)' "$dir/$t.log" || true
    done
    if [ -n "$(ls -A "$dir/artifacts")" ]; then
        ls -l "$dir/artifacts"
        failed=1
    fi
    [ "$failed" = 0 ] || die "fuzzing found faults; the inputs are in $dir/artifacts (replay one with $dir/fuzz/fuzz_TARGET FILE)"
    echo "fuzz: clean"
}

# The include directories of MinGW's C++ library, for clang-tidy on the Windows sources (clang
# brings its own compiler headers, so GCC's are left out).
mingw_tidy_args() {
    local d
    echo "--extra-arg=--target=x86_64-w64-mingw32"
    x86_64-w64-mingw32-g++ -E -x c++ -v /dev/null 2>&1 |
        sed -n '/#include <...> search starts here:/,/End of search list/p' | grep '^ ' |
        grep -vE '/include$|include-fixed' | while read -r d; do echo "--extra-arg=-isystem$d"; done
}

# The sources under src/ that a compile database names, sorted, on one line.
src_sources() {
    python3 -c 'import json, sys
print(" ".join(sorted({e["file"] for e in json.load(open(sys.argv[1])) if "/src/" in e["file"]})))' "$1"
}

# Every tracked C and C++ file, as its .clang-format lays it out. The clang-format of clang-14 is
# the one the tree is formatted with; other versions lay out some constructs differently.
check_format() {
    need clang-format-14 clang-format-14
    need git git
    local unformatted=() f
    while IFS= read -r -d '' f; do
        clang-format-14 --dry-run -Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
    done < <(git ls-files -z -- '*.c' '*.cpp' '*.h')
    if [ "${#unformatted[@]}" -gt 0 ]; then
        printf '  %s\n' "${unformatted[@]}"
        echo "  (format them with: clang-format-14 -i FILE...)"
        return 1
    fi
}

analyze() {
    need clang-tidy clang-tidy
    need cppcheck cppcheck
    need x86_64-w64-mingw32-g++ g++-mingw-w64-x86-64
    local native=build/analyze windows=build/analyze-windows failed=0
    cmake -S . -B "$native" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DHALVEX_TESTS=OFF \
        -DCMAKE_BUILD_TYPE=Debug >"$native.configure.log" 2>&1 ||
        { cat "$native.configure.log"; die "configuring $native failed"; }
    cmake -S . -B "$windows" --toolchain cmake/mingw-w64-x86_64.cmake \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DHALVEX_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug \
        >"$windows.configure.log" 2>&1 ||
        { cat "$windows.configure.log"; die "configuring $windows failed"; }
    # The generated asset sources must exist for cppcheck to load the databases.
    cmake --build "$native" -j "$JOBS" --target halvex_core >/dev/null
    cmake --build "$windows" -j "$JOBS" --target halvex_core >/dev/null

    local native_sources windows_sources
    native_sources=$(src_sources "$native/compile_commands.json")
    windows_sources=$(src_sources "$windows/compile_commands.json")
    if [ -z "$native_sources" ] || [ -z "$windows_sources" ]; then
        die "no sources in the compile databases"
    fi

    echo "analyze: clang-tidy (native) on $native_sources"
    # shellcheck disable=SC2086
    clang-tidy --quiet -p "$native" $native_sources 2>/dev/null || failed=1
    echo "analyze: clang-tidy (Windows) on $windows_sources"
    local tidy_args
    mapfile -t tidy_args < <(mingw_tidy_args)
    # shellcheck disable=SC2086
    clang-tidy --quiet -p "$windows" "${tidy_args[@]}" $windows_sources 2>/dev/null || failed=1

    local db platform
    for db in "$native:unix64" "$windows:win64"; do
        platform=${db##*:}
        db=${db%%:*}
        echo "analyze: cppcheck ($platform)"
        cppcheck --quiet --enable=all --inconclusive --std=c++17 --platform="$platform" \
            --project="$db/compile_commands.json" -i "$db/generated" \
            --suppressions-list=.cppcheck-suppressions --inline-suppr --error-exitcode=1 \
            --template='{file}:{line}: {severity}: {id}: {message}' || failed=1
    done
    echo "analyze: clang-format"
    check_format || failed=1
    [ "$failed" = 0 ] || die "static analysis has findings (above)"
    echo "analyze: clean"
}

soak() {
    need python3 python3
    if [ "${1:-}" = --wine ]; then
        shift
        need wine wine64
        export WINEPREFIX=${WINEPREFIX:-$ROOT/build/wineprefix}
        # Makes the prefix on first use; a wineserver already running for it is fine.
        tests/e2e/wine_prefix.sh "$WINEPREFIX" || [ -f "$WINEPREFIX/system.reg" ] ||
            die "could not make the Wine prefix $WINEPREFIX"
        python3 tests/soak/soak.py --target windows --requests 10000 --idle 2 --stalled 1 \
            --spacing 3 --seconds 240 "$@"
    else
        python3 tests/soak/soak.py --target native "$@"
    fi
}

case "${1:-}" in
sanitize | analyze)
    "$1"
    ;;
fuzz)
    fuzz "${2:-60}"
    ;;
soak)
    shift
    soak "$@"
    ;;
*)
    # The help is the comment block at the top, whatever its length.
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0" >&2
    exit 2
    ;;
esac
