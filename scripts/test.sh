#!/usr/bin/env bash
# Builds Quorvel and passes every test, from a fresh Debian machine:
#   1. installs the packages that are missing (apt-get, as root or through sudo);
#   2. configures, builds and tests three trees: build (plain), build-asan
#      (AddressSanitizer + UndefinedBehaviorSanitizer) and build-tsan
#      (ThreadSanitizer). The sanitizer trees leave out the tests labelled slow;
#   3. builds the libFuzzer targets with clang and runs each for a bounded time.
# Exits non-zero on the first failure. End-to-end tests run inside
# tests/e2e/sandbox.sh, so they need root (or user namespaces).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

packages=(
    build-essential cmake ninja-build pkg-config git
    libasound2-dev libmpg123-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-dev
    alsa-utils sox lame mpg123
    iproute2 util-linux procps
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_tree() {
    local dir=$1 sanitize=$2
    shift 2
    echo "== $dir (sanitizer: ${sanitize:-none})"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE="$sanitize" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

run_tree build ""
run_tree build-asan address -LE slow
run_tree build-tsan thread -LE slow

echo "== build-fuzz (clang, libFuzzer with ASan+UBSan)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVEL_BUILD_FUZZ=ON -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
echo "== all tests passed"
