#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (Qt 5) and runs each for as long as
# asked; fails when any of them finds something.
#   tests/fuzz/run_fuzz.sh [-t SECONDS] [-j JOBS] [-b BUILD_DIR] [TARGET...]
# SECONDS   run time of each target (default 600)
# JOBS      parallel fuzzing processes per target (default 1)
# BUILD_DIR build directory (default build/fuzz)
# TARGET    fuzz_engine_read, fuzz_archive_read, fuzz_extract, fuzz_roundtrip,
#           fuzz_inflate_differential, fuzz_segments, fuzz_stream_read (default all seven)
# Corpora grow in BUILD_DIR/corpus/TARGET, started from the seeds that
# make_seeds.py writes; inputs that fail land in BUILD_DIR/findings/TARGET.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
SECONDS_PER_TARGET=600
JOBS=1
BUILD="$ROOT/build/fuzz"
ALL_TARGETS=(fuzz_engine_read fuzz_archive_read fuzz_extract fuzz_roundtrip
    fuzz_inflate_differential fuzz_segments fuzz_stream_read)

usage() {
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

while getopts "t:j:b:h" opt; do
    case "$opt" in
    t) SECONDS_PER_TARGET=$OPTARG ;;
    j) JOBS=$OPTARG ;;
    b) BUILD=$(realpath -m "$OPTARG") ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${ALL_TARGETS[@]}")

mkdir -p "$BUILD"
echo "== fuzz: configure and build ($BUILD)"
if ! CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DPLOVIT_QT_MAJOR=5 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOVIT_FUZZ=ON -DPLOVIT_BUILD_TESTS=OFF \
    -DPLOVIT_BUILD_EXAMPLES=OFF >"$BUILD/configure.log" 2>&1; then
    cat "$BUILD/configure.log"
    echo "== fuzz: configure FAILED"
    exit 1
fi
if ! cmake --build "$BUILD" -j"$(nproc 2>/dev/null || echo 2)" --target plovit_fuzzers \
    >"$BUILD/build.log" 2>&1; then
    grep -v -E '^\[ *[0-9]+%\]' "$BUILD/build.log"
    echo "== fuzz: build FAILED (log: $BUILD/build.log)"
    exit 1
fi
if grep -q 'warning:' "$BUILD/build.log"; then
    grep -A3 'warning:' "$BUILD/build.log"
fi

SEEDS="$BUILD/seeds"
rm -rf "$SEEDS"
if ! python3 "$HERE/make_seeds.py" "$SEEDS"; then
    echo "== fuzz: seed generation FAILED"
    exit 1
fi

# Entry names go through the locale's codec.
export LANG=${LANG:-C.UTF-8}
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

status=0
for target in "${targets[@]}"; do
    binary="$BUILD/tests/fuzz/$target"
    if [ ! -x "$binary" ]; then
        echo "unknown fuzz target: $target" >&2
        status=1
        continue
    fi
    corpus="$BUILD/corpus/$target"
    findings="$BUILD/findings/$target"
    mkdir -p "$corpus" "$findings"
    if [ "$target" = fuzz_roundtrip ]; then
        cp -n "$SEEDS/roundtrip/"* "$corpus/"
    elif [ "$target" = fuzz_inflate_differential ]; then
        cp -n "$SEEDS/deflate/"* "$corpus/"
    elif [ "$target" = fuzz_segments ]; then
        cp -n "$SEEDS/segments/"* "$corpus/"
    else
        cp -n "$SEEDS/archives/"* "$corpus/"
    fi
    dict=()
    case "$target" in
    fuzz_roundtrip | fuzz_inflate_differential | fuzz_segments) ;;
    *) dict=(-dict="$HERE/zip.dict") ;;
    esac
    # Separate processes rather than -jobs: each writes its own log here.
    pids=()
    for job in $(seq 1 "$JOBS"); do
        "$binary" -max_total_time="$SECONDS_PER_TARGET" -timeout=30 -rss_limit_mb=2048 \
            -malloc_limit_mb=64 -print_final_stats=1 "${dict[@]}" \
            -artifact_prefix="$findings/" "$corpus" >"$findings/job$job.log" 2>&1 &
        pids+=($!)
    done
    failed=0
    for pid in "${pids[@]}"; do
        wait "$pid" || failed=1
    done
    runs=$(grep -h '^stat::number_of_executed_units' "$findings"/job*.log |
        awk '{ total += $2 } END { print total + 0 }')
    if [ $failed -ne 0 ] || ls "$findings" | grep -q -E '^(crash|leak|timeout|oom|slow-unit)-'; then
        for log in "$findings"/job*.log; do
            grep -v -E '^(#[0-9]+|INFO:)' "$log" | head -60
        done
        echo "== fuzz: $target FAILED after $runs executions (findings in $findings)"
        status=1
    else
        echo "== fuzz: $target: $runs executions, nothing found"
    fi
done
exit $status
