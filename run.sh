#!/usr/bin/env bash
# Builds the plovit tool and runs it.
#
#   ./run.sh                 round trip over the repository's own sources:
#                            zip, list, test, unzip, compare, summary
#   ./run.sh COMMAND ARGS    run the tool, e.g. ./run.sh list some.zip
#
# PLOVIT_TOOL=/path/to/plovit uses an already built tool and skips the
# install and build steps.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$root/build/run"
packages=(cmake g++ qtbase5-dev qt6-base-dev qt6-5compat-dev zlib1g-dev libssl-dev pkg-config
    libbz2-dev liblzma-dev libzstd-dev)

say() { printf '%s\n' "$*" >&2; }
die() { say "run.sh: $*"; exit 1; }

install_missing() {
    command -v dpkg-query >/dev/null 2>&1 || return 0 # not Debian: trust the machine
    local missing=() p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null 2>&1 ||
            die "missing packages: ${missing[*]}; install them as root"
        sudo=(sudo)
    fi
    say "run.sh: installing ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null ||
        die "apt-get update failed"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
        die "apt-get install ${missing[*]} failed"
}

build_tool() {
    say "run.sh: building the tool in ${build#"$root"/}"
    mkdir -p "$build"
    local log="$build/build.log"
    if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
        -DPLOVIT_BUILD_TESTS=OFF -DPLOVIT_BUILD_EXAMPLES=ON &&
        cmake --build "$build" --target plovit_tool -j "$(nproc 2>/dev/null || echo 2)"; } \
        >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        die "build failed; the whole log is in $log"
    fi
    tool="$build/examples/plovit"
}

if [ -n "${PLOVIT_TOOL:-}" ]; then
    tool="$PLOVIT_TOOL"
    [ -x "$tool" ] || die "PLOVIT_TOOL=$tool is not an executable"
else
    install_missing
    build_tool
fi

if [ $# -gt 0 ]; then
    exec "$tool" "$@"
fi

# The main job: a round trip over the library's own sources.
now() { date +%s.%N; }
work="$(mktemp -d "${TMPDIR:-/tmp}/plovit-run.XXXXXX")"
# A run that passed leaves nothing behind; one that failed keeps its files
# and says where they are.
finish() {
    local status=$?
    if [ "$status" -eq 0 ]; then
        rm -rf "$work"
    else
        say "run.sh: the archive, the unzipped tree and the tool's output are kept in $work"
    fi
}
trap finish EXIT
# The work directory is gone once the run passed: show names inside it.
shown() { local text="$1"; printf '%s' "${text//"$work"\//}"; }
archive="$work/sources.zip"
sample=(plovit tests examples)

cd "$root"
say "run.sh: round trip over ${sample[*]}"
start="$(now)"
"$tool" zip "$archive" "${sample[@]}" >"$work/zip.out" || die "zip failed"
"$tool" list "$archive" >"$work/list.out" || die "list failed"
"$tool" test "$archive" >"$work/test.out" || die "test failed"
"$tool" unzip -d "$work/out" "$archive" >"$work/unzip.out" || die "unzip failed"
end="$(now)"

for d in "${sample[@]}"; do
    diff -r "$d" "$work/out/$d" >"$work/diff.out" 2>&1 || {
        head -n 20 "$work/diff.out" >&2
        die "the unzipped $d differs from the original"
    }
done

entries="$(awk 'NR > 3 && /^--------/ { exit } NR > 3 { n++ } END { print n + 0 }' "$work/list.out")"
bytes_in="$(find "${sample[@]}" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')"
bytes_out="$(stat -c %s "$archive")"
seconds="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')"

printf 'zip:    %s\n' "$(shown "$(cat "$work/zip.out")")"
printf 'list:   %s\n' "$(tail -n 1 "$work/list.out" | sed 's/^ *//; s/  */ /g')"
printf 'test:   %s\n' "$(shown "$(cat "$work/test.out")")"
printf 'unzip:  %s\n' "$(shown "$(cat "$work/unzip.out")")"
printf 'diff:   the unzipped tree is identical to %s\n' "${sample[*]}"
printf 'summary: %s entries, %s bytes in, %s bytes out, %s s\n' \
    "$entries" "$bytes_in" "$bytes_out" "$seconds"
