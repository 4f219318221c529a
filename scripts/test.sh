#!/usr/bin/env bash
# Builds Quorvel and passes every test, from a fresh Debian machine:
#   1. installs the packages that are missing (apt-get, as root or through sudo),
#      and checks that the tracked C++ sources are as clang-format writes them;
#   2. configures, builds and tests three trees: build (plain), build-asan
#      (AddressSanitizer + UndefinedBehaviorSanitizer) and build-tsan
#      (ThreadSanitizer). The sanitizer trees leave out the tests labelled slow
#      (among them a three-minute soak and the floods; scripts/soak.sh runs the
#      hour-long soak);
#   3. cross-builds the service, the client and the unit tests for arm64 (the
#      board) in build-arm64 with Debian's cross toolchain, runs the unit tests
#      under qemu-user, and builds and checks the arm64 Debian package;
#   4. builds the libFuzzer targets with clang and runs each for a bounded time.
# Each tree is one of CMakePresets.json (cmake --preset plain, asan, tsan,
# arm64, fuzz), and treats warnings as errors (QUORVEL_WERROR); the plain one
# is also run through clang-tidy (.clang-tidy). Exits non-zero on the first
# failure. End-to-end tests run inside
# tests/e2e/sandbox.sh, so they need root (or user namespaces).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

packages=(
    build-essential cmake ninja-build pkg-config git
    libasound2-dev libmpg123-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-dev clang-format clang-tidy
    alsa-utils sox lame mpg123 python3 gdb
    iproute2 util-linux procps
    libfuse3-dev fuse3 e2fsprogs
    dpkg-dev gnupg gpgv systemd lintian
    libboost-dev chromium chromium-driver python3-selenium
)
source "$root/scripts/packages.sh"
install_missing "${packages[@]}"

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== format (clang-format --dry-run over the tracked C++ sources)"
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

# One tree of CMakePresets.json: configure, build, test (the sanitizer trees
# leave out the tests labelled slow: their test presets say so).
run_tree() {
    local preset=$1 dir=$2 sanitize=$3
    echo "== $dir (sanitizer: ${sanitize:-none})"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
}

run_tree plain build ""
echo "== clang-tidy (the plain tree)"
run-clang-tidy -p build -j "$jobs" -quiet >build/clang-tidy.log 2>&1 ||
    { grep -E '(warning|error):' build/clang-tidy.log; echo "clang-tidy found the above"; exit 1; }
run_tree asan build-asan address
run_tree tsan build-tsan thread

# The arm64 cross build. A machine whose package sources offer no arm64
# packages cannot run it: that is said loudly, and in CI it fails the run.
arm64_note=""
arm64_unavailable() {
    echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"
    echo "!! arm64 cross build: $1"
    echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"
    if [[ "${CI:-}" == true ]]; then
        exit 1
    fi
    arm64_note=" (but: arm64 $1)"
}
arm64_install() {
    [[ -n $(missing_packages "$@") ]] || return 0
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        as_root dpkg --add-architecture arm64 || return 1
    fi
    install_missing "$@"
}
echo "== build-arm64 (cross: aarch64-linux-gnu)"
if arm64_install g++-aarch64-linux-gnu libasound2-dev:arm64 libmpg123-dev:arm64 libstdc++6:arm64 \
    libboost-dev:arm64; then
    arm64_tests=ON
    if ! arm64_install libgtest-dev:arm64; then
        arm64_unavailable "libgtest-dev:arm64 cannot be installed: unit tests NOT BUILT for arm64"
        arm64_tests=OFF
    fi
    arm64_install qemu-user-static || arm64_unavailable "qemu-user-static cannot be installed"
    cmake --preset arm64 -DQUORVEL_BUILD_TESTS=$arm64_tests >/dev/null
    cmake --build --preset arm64 -j "$jobs"
    for bin in build-arm64/src/quorvel build-arm64/tools/ctl/quorvel-ctl build-arm64/tools/web/quorvel-web; do
        readelf -h "$bin" | grep -q 'Machine:.*AArch64' || { echo "$bin is not an arm64 binary"; exit 1; }
    done
    if [[ $arm64_tests == ON ]]; then
        if command -v qemu-aarch64-static >/dev/null || command -v qemu-aarch64 >/dev/null; then
            # Death tests are left to the native trees: gtest starts them by
            # executing the test binary again, which this kernel cannot do
            # for arm64 without binfmt, and they limit the address space,
            # which qemu itself needs. Name death test suites *DeathTest
            # (the arm64 test preset leaves them out).
            ctest --preset arm64 -j "$jobs"
        else
            arm64_unavailable "no qemu-aarch64: the arm64 unit tests were built but NOT RUN"
        fi
    fi
else
    arm64_unavailable "the cross toolchain or the arm64 libraries cannot be installed: NOT BUILT"
fi

echo "== build-fuzz (clang, libFuzzer with ASan+UBSan)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$jobs"
echo "== all tests passed$arm64_note"
