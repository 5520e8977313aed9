#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite in five
# configurations: Qt 5, Qt 6, Qt 6 with the portable file access the facade
# uses off Unix, Qt 6 with zlib alone (no other codec library), and Qt 5 Debug
# under ASan and UBSan; builds the fuzz targets
# with clang and runs each for a few seconds; and builds the tests of the
# facade's threads (tst_parallel_*, tst_worker_pool, tst_facade,
# tst_extract_safety) with Qt 6 under ThreadSanitizer and runs them.
#   ./test.sh              every step
#   ./test.sh qt5 asan     only those
# Build logs go to build/<config>/build.log; they are printed when a step fails.
# PLOVIT_JOBS sets the parallel build and test jobs (default: every core).
set -uo pipefail
cd "$(dirname "$0")" || exit 1
ROOT=$(pwd)
JOBS=${PLOVIT_JOBS:-$(nproc 2>/dev/null || echo 2)}
# The ASan run comes last so that CTest's summary closes the output.
ALL_CONFIGS=(qt5 qt6 portable zlib fuzz tsan asan)
# Seconds each fuzz target runs here; tests/fuzz/run_fuzz.sh runs them longer.
FUZZ_SECONDS=${PLOVIT_FUZZ_SECONDS:-15}

usage() {
    echo "usage: $0 [qt5|qt6|portable|zlib|tsan|asan|fuzz]..." >&2
    exit 2
}

configs=()
for arg in "$@"; do
    case "$arg" in
    qt5 | qt6 | portable | zlib | tsan | asan | fuzz) configs+=("$arg") ;;
    -h | --help) usage ;;
    *)
        echo "unknown configuration: $arg" >&2
        usage
        ;;
    esac
done
[ ${#configs[@]} -eq 0 ] && configs=("${ALL_CONFIGS[@]}")

# --- Debian packages -----------------------------------------------------------
# libtsan2 is GCC's ThreadSanitizer runtime (g++ usually brings it along).
# libbz2, liblzma and libzstd serve their compression methods, libdeflate and
# ISA-L deflate (each optional at build; the suite tests them all, and the
# zlib configuration none), and their tools are the tests' peers. qtbase5-dev
# and qt6-base-dev bring Qt Widgets too, for the window example and its test.
PACKAGES=(cmake g++ qtbase5-dev qt6-base-dev qt6-5compat-dev zlib1g-dev libssl-dev
    libbz2-dev liblzma-dev libzstd-dev libdeflate-dev libisal-dev bzip2 xz-utils zstd
    zip unzip libarchive-tools 7zip python3 default-jdk-headless pkg-config clang
    libclang-rt-14-dev libtsan2 golang-go)

install_missing_packages() {
    local missing=() pkg
    for pkg in "${PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            echo "missing packages and neither root nor sudo: ${missing[*]}" >&2
            return 1
        fi
        sudo=(sudo)
    fi
    mkdir -p "$ROOT/build"
    local log="$ROOT/build/apt.log"
    if ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update >"$log" 2>&1 ||
        ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >>"$log" 2>&1; then
        cat "$log"
        echo "package installation failed" >&2
        return 1
    fi
}

if command -v dpkg-query >/dev/null 2>&1; then
    install_missing_packages || exit 1
else
    echo "== not a Debian system: skipping package installation"
fi

# --- Sanitizer settings -----------------------------------------------------------
# Any sanitizer report must fail the test that caused it. LeakSanitizer cannot
# run everywhere (it needs ptrace-free process control), so probe it first.
leak_sanitizer_works() {
    local dir="$ROOT/build/lsan-probe"
    mkdir -p "$dir"
    printf 'int main() { return 0; }\n' >"$dir/probe.cpp"
    g++ -fsanitize=address "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1 &&
        ASAN_OPTIONS=detect_leaks=1 "$dir/probe" >/dev/null 2>&1
}

sanitizer_environment() {
    export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=$LEAKS:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
}

LEAKS=0
if [[ " ${configs[*]} " == *" asan "* ]]; then
    if leak_sanitizer_works; then
        LEAKS=1
    else
        echo "== LeakSanitizer does not work here: leak detection off"
    fi
fi

# ThreadSanitizer fails at the first report, and prints both stacks of a lock
# order inversion. Qt's libraries are not instrumented: tests/tsan.supp names
# the few places inside them that it cannot see through, with the reason for each.
# Tests start peer tools through QProcess after the facade's workers ran;
# the child only calls exec, so the sanitizer need not stop it.
thread_sanitizer_environment() {
    export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:die_after_fork=0:suppressions=$ROOT/tests/tsan.supp"
}

# ThreadSanitizer of GCC 12 needs the address layout it knows; a kernel that
# randomises mappings more widely breaks it at start-up, and running without
# address randomisation (setarch -R, which needs no privilege) mends that.
TSAN_WRAP=()
thread_sanitizer_works() {
    local dir="$ROOT/build/tsan-probe"
    mkdir -p "$dir"
    printf '#include <thread>\nint main() { std::thread([] {}).join(); }\n' >"$dir/probe.cpp"
    g++ -fsanitize=thread -pthread "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1 || return 1
    "$dir/probe" >/dev/null 2>&1 && return 0
    if setarch "$(uname -m)" -R "$dir/probe" >/dev/null 2>&1; then
        TSAN_WRAP=(setarch "$(uname -m)" -R)
        echo "== ThreadSanitizer runs without address randomisation here"
        return 0
    fi
    return 1
}

# Tests read entry names through the locale's codec by default; give them a
# UTF-8 locale when the caller set none.
if [ -z "${LC_ALL:-}" ] && [ -z "${LANG:-}" ]; then
    export LANG=C.UTF-8
fi

# --- One configuration ---------------------------------------------------------------
cmake_args_for() {
    case "$1" in
    qt5) echo "-DPLOVIT_QT_MAJOR=5 -DCMAKE_BUILD_TYPE=RelWithDebInfo" ;;
    qt6) echo "-DPLOVIT_QT_MAJOR=6 -DCMAKE_BUILD_TYPE=RelWithDebInfo" ;;
    # The Unix-only file access would otherwise leave its fallback unbuilt here.
    portable) echo "-DPLOVIT_QT_MAJOR=6 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOVIT_PORTABLE_FS=ON" ;;
    # The build that has only what every platform has: deflate through zlib.
    zlib) echo "-DPLOVIT_QT_MAJOR=6 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOVIT_DEFLATE_CODECS=zlib -DPLOVIT_WITH_BZIP2=OFF -DPLOVIT_WITH_LZMA=OFF -DPLOVIT_WITH_ZSTD=OFF" ;;
    asan) echo "-DPLOVIT_QT_MAJOR=5 -DCMAKE_BUILD_TYPE=Debug -DPLOVIT_SANITIZE=ON" ;;
    tsan) echo "-DPLOVIT_QT_MAJOR=6 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOVIT_SANITIZE_THREAD=ON" ;;
    esac
}

# The tests that run threads, or drive the facade calls that do; a new
# tst_parallel_*.cpp joins them by its name.
thread_tests() {
    local src
    echo tst_worker_pool tst_facade tst_extract_safety tst_entry_segments tst_facade_block_index \
        tst_facade_async tst_facade_progress tst_stream_read tst_stream_write
    for src in "$ROOT"/tests/tst_parallel_*.cpp; do
        [ -e "$src" ] && basename "$src" .cpp
    done
}
THREAD_TESTS_REGEX='^(tst_parallel_.*|tst_worker_pool|tst_facade|tst_extract_safety|tst_entry_segments|tst_facade_block_index|tst_facade_async|tst_facade_progress|tst_stream_read|tst_stream_write)$'

# Prints the compiler warnings of a build log, if any.
report_warnings() {
    local count
    count=$(grep -c 'warning:' "$1" || true)
    if [ "$count" -gt 0 ]; then
        echo "   $count compiler warning(s):"
        grep -A3 'warning:' "$1"
    fi
}

# Installs a build into a scratch prefix and builds a small consumer against it,
# once through the CMake package and once through pkg-config.
check_installed_package() {
    local name=$1 dir="$ROOT/build/$1" major=${1#qt}
    local prefix="$dir/install" consumer="$dir/consumer" log="$dir/consumer.log"
    rm -rf "$prefix" "$consumer"
    mkdir -p "$consumer"
    local pc_dir="$prefix/lib/pkgconfig"
    # The Qt 5 tool has its own name, so that both builds share a prefix.
    local tool=plovit
    [ "$major" = 5 ] && tool=plovit-qt5
    if cmake --install "$dir" --prefix "$prefix" >"$log" 2>&1 &&
        cmake -S "$ROOT/tests/consumer" -B "$consumer/cmake" -DPLOVIT_QT_MAJOR="$major" \
            -DCMAKE_PREFIX_PATH="$prefix" >>"$log" 2>&1 &&
        cmake --build "$consumer/cmake" >>"$log" 2>&1 &&
        LD_LIBRARY_PATH="$prefix/lib" "$consumer/cmake/consumer" >>"$log" 2>&1 &&
        # shellcheck disable=SC2046
        g++ -std=c++17 -fPIC "$ROOT/tests/consumer/consumer.cpp" -o "$consumer/pkgconfig-consumer" \
            $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs "plovit-qt$major") >>"$log" 2>&1 &&
        LD_LIBRARY_PATH="$prefix/lib" "$consumer/pkgconfig-consumer" >>"$log" 2>&1 &&
        "$prefix/bin/$tool" --help >>"$log" 2>&1; then
        echo "== $name: installed package builds and runs a consumer (CMake and pkg-config), bin/$tool runs"
        return 0
    fi
    cat "$log"
    echo "== $name: installed package check FAILED"
    return 1
}

run_config() {
    local name=$1 dir="$ROOT/build/$1"
    mkdir -p "$dir"
    echo "== $name: configure and build ($dir)"
    # shellcheck disable=SC2046
    if ! cmake -S "$ROOT" -B "$dir" $(cmake_args_for "$name") >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log"
        echo "== $name: configure FAILED"
        return 1
    fi
    # Keep going past a broken target, so the tests that did build still run
    # and show what works; the configuration fails all the same.
    local keep_going=()
    grep -q '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles$' "$dir/CMakeCache.txt" && keep_going=(-- -k)
    # What the configuration builds (everything by default) and which tests it runs.
    local targets=() test_filter=()
    if [ "$name" = tsan ]; then
        # shellcheck disable=SC2207
        targets=(--target plovit $(thread_tests))
        test_filter=(-R "$THREAD_TESTS_REGEX")
    fi
    local status=0
    if ! cmake --build "$dir" -j"$JOBS" "${targets[@]}" "${keep_going[@]}" >"$dir/build.log" 2>&1; then
        # The log without its progress lines: the compiler's messages.
        grep -v -E '^\[ *[0-9]+%\]' "$dir/build.log"
        echo "== $name: build FAILED (log: $dir/build.log)"
        status=1
    else
        report_warnings "$dir/build.log"
    fi

    local wrap=()
    if [ "$name" = tsan ]; then
        if ! thread_sanitizer_works; then
            echo "== tsan: ThreadSanitizer programs do not run here"
            return 1
        fi
        wrap=("${TSAN_WRAP[@]}")
    fi
    if ! (
        if [ "$name" = asan ]; then sanitizer_environment; fi
        if [ "$name" = tsan ]; then thread_sanitizer_environment; fi
        cd "$dir" && "${wrap[@]}" ctest -j"$JOBS" --output-on-failure --no-tests=error "${test_filter[@]}"
    ) >"$dir/ctest.log" 2>&1; then
        cat "$dir/ctest.log"
        status=1
    fi
    if [[ "$name" == qt[56] ]] && ! check_installed_package "$name"; then
        status=1
    fi
    # CTest's own closing lines, unchanged, so whoever reads them can count.
    echo "== $name: tests"
    if ! grep -E '^[0-9]+% tests passed|^Total Test time' "$dir/ctest.log"; then
        echo "no CTest summary (see $dir/ctest.log)"
    fi
    return $status
}

# The fuzz targets, briefly: a finding fails the run.
run_fuzz() {
    echo "== fuzz: each target for ${FUZZ_SECONDS}s"
    "$ROOT/tests/fuzz/run_fuzz.sh" -t "$FUZZ_SECONDS" -b "$ROOT/build/fuzz"
}

failed=()
for name in "${configs[@]}"; do
    if [ "$name" = fuzz ]; then
        run_fuzz || failed+=("$name")
    else
        run_config "$name" || failed+=("$name")
    fi
done

# One closing line: every configuration passed, or which did not.
if [ ${#failed[@]} -gt 0 ]; then
    echo "${#failed[@]} of ${#configs[@]} configurations failed: ${failed[*]}"
    exit 1
fi
echo "all ${#configs[@]} configurations passed"
