#!/usr/bin/env bash
# Builds the benchmark in release mode and runs every case; rewrites
# bench/RESULTS.md. Arguments go to bench/run.py (for example --runs 7, or
# --scale 0.05 for a quick trial that leaves RESULTS.md alone with
# --results /tmp/trial.md). BUILD_DIR picks another build directory.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-release}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target plovit_bench bench_launch -j "$(nproc)" >/dev/null
exec python3 "$root/bench/run.py" --bench "$build/bench/plovit_bench" "$@"
