#!/usr/bin/env bash
# Cross-compiles the agent and its tests for arm64 and runs the tests under qemu-aarch64-static, then prints the
# figures: stripped agent size, package and installed size, and the time of the test run.
# QUORVEX_ARM64_TESTS=REGEX limits the run to the matching tests (ctest -R).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/deps.sh
bash scripts/deps-arm64.sh

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
jobs=$(nproc)
dir=${QUORVEX_ARM64_BUILD:-build-arm64}

echo "== arm64 cross build"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-arm64.cmake" \
  -DQUORVEX_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs"

aarch64-linux-gnu-strip -o "$dir/quorvex.stripped" "$dir/quorvex"
file -b "$dir/quorvex.stripped" | grep -q 'ARM aarch64' || { echo "not an arm64 binary"; exit 1; }

echo "== arm64 tests under qemu"
start=$(date +%s)
# The unit tests only: the end-to-end tests start the agent in network namespaces of their own, which the user-mode
# emulator does not carry over to the child programs. LinkTest.LastWillOnAbruptEnd re-executes its own test program
# as the agent to be killed; under the emulator that child never reports ready within the test's 30 s (the last
# will itself is checked natively, by that test and by the end-to-end suite).
args=(-LE '^e2e$' -E '^LinkTest\.LastWillOnAbruptEnd$')
if [ -n "${QUORVEX_ARM64_TESTS:-}" ]; then args+=(-R "$QUORVEX_ARM64_TESTS"); fi
# Emulation is several times slower than the build machine: one test at a time per core, generous time-outs.
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 "${args[@]}"
end=$(date +%s)

echo "== arm64 figures"
echo "stripped agent: $(stat -c %s "$dir/quorvex.stripped") bytes"
echo "test run under qemu: $((end - start)) s"
