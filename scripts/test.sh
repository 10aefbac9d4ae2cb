#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a plain build, once under AddressSanitizer +
# UndefinedBehaviorSanitizer, and the tests of the shared state once under ThreadSanitizer. In the sanitizer run
# every fuzz target runs on its seed corpus and then a few seconds on mutations of it (label fuzz, built with the
# same compiler as the rest); fuzz/run.sh is the coverage-guided search with clang and libFuzzer.
# QUORVEX_SKIP_SANITIZERS=1 runs only the plain build (for a quick local check).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/deps.sh

# ccache across clones: paths inside the tree are hashed relative to it.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
jobs=$(nproc)

build() {  # build DIR SANITIZE [targets...]
  local dir=$1 san=$2
  shift 2
  # The same configuration as the demo's (scripts/configure.sh), so the two share the plain build.
  bash scripts/configure.sh "$dir" "$san"
  if [ $# -gt 0 ]; then
    cmake --build "$dir" -j "$jobs" --target "$@"
  else
    cmake --build "$dir" -j "$jobs"
  fi
}

run_tests() {  # run_tests DIR [ctest args]
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@"
}

echo "== plain build"
build build ""
run_tests build

if [ "${QUORVEX_SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  build build-asan address
  run_tests build-asan

  echo "== ThreadSanitizer (shared state)"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"
  build build-tsan thread test_models test_varmq test_broker test_setting test_app
  run_tests build-tsan -L '^(models|varmq|broker|setting|app)$'
fi

# The arm64 cross build with its tests under qemu (slow: kept out of the default run).
if [ "${QUORVEX_ARM64:-0}" = 1 ]; then
  bash scripts/test-arm64.sh
fi
