#!/usr/bin/env bash
# Builds the benchmark in release mode and runs every case; rewrites
# bench/RESULTS.md. Arguments go to bench/run.py (for example --runs 7, or
# --scale 0.05 for a quick trial that leaves RESULTS.md alone with
# --results /tmp/trial.md, or --only compress-a-par to time chosen cases,
# which writes a report only where --results names one; --data and --work
# put the corpora and the cases' outputs elsewhere).
# BUILD_DIR picks another build directory, BENCH_JOBS the parallel build jobs.
# --baseline REV also builds the benchmark of git revision REV and times its
# calls beside the library's single-core rows (see RESULTS.md).
# The peers and anchors the cases run are installed from Debian when missing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-release}"

# Package: the program the cases run from it.
TOOLS=(zip:zip unzip:unzip libarchive-tools:bsdtar 7zip:7zz pigz:pigz python3:python3
       bzip2:bzip2 xz-utils:xz zstd:zstd pkg-config:pkg-config)

install_missing_tools() {
    local missing=() entry
    for entry in "${TOOLS[@]}"; do
        command -v "${entry#*:}" >/dev/null 2>&1 || missing+=("${entry%%:*}")
    done
    # The libdeflate reference rows link libdeflate, which CMake finds through pkg-config.
    if ! command -v pkg-config >/dev/null 2>&1 || ! pkg-config --exists libdeflate; then
        missing+=(libdeflate-dev)
    fi
    [ ${#missing[@]} -eq 0 ] && return 0
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "missing, and no apt-get to install them: ${missing[*]}" >&2
        return 1
    fi
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            echo "missing packages and neither root nor sudo: ${missing[*]}" >&2
            return 1
        fi
        sudo=(sudo)
    fi
    echo "== installing: ${missing[*]}"
    mkdir -p "$root/build"
    local log="$root/build/bench-apt.log"
    if ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update >"$log" 2>&1 ||
        ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >>"$log" 2>&1; then
        cat "$log" >&2
        echo "package installation failed" >&2
        return 1
    fi
}

# Builds the benchmark driver of revision $1 from a fresh export of it and
# prints the driver's path.
build_baseline() {
    local sha base="$root/build/bench-baseline"
    sha="$(git -C "$root" rev-parse --verify "$1^{commit}")"
    if [ "$(cat "$base/revision" 2>/dev/null)" != "$sha" ]; then
        rm -rf "$base"
        mkdir -p "$base/src"
        git -C "$root" archive "$sha" | tar -x -C "$base/src"
        echo "$sha" >"$base/revision"
    fi
    cmake -S "$base/src" -B "$base/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$base/build" --target plovit_bench -j "${BENCH_JOBS:-$(nproc)}" >/dev/null
    echo "$base/build/bench/plovit_bench"
}

args=()
baseline=()
while [ $# -gt 0 ]; do
    if [ "$1" = --baseline ]; then
        [ $# -ge 2 ] || { echo "--baseline needs a git revision" >&2; exit 2; }
        driver="$(build_baseline "$2")"
        baseline=(--baseline "$driver" --baseline-name "revision $(git -C "$root" rev-parse --short "$2^{commit}")")
        shift 2
    else
        args+=("$1")
        shift
    fi
done

install_missing_tools
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target plovit_bench bench_launch plovit_tool -j "${BENCH_JOBS:-$(nproc)}" >/dev/null
exec python3 "$root/bench/run.py" --bench "$build/bench/plovit_bench" "${baseline[@]}" "${args[@]}"
