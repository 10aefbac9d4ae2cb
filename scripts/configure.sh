#!/usr/bin/env bash
# Configures a build folder the one way every script of this project does (tests, demo, soak, peers), so that
# they share what they build: whichever runs second builds nothing the first has built already.
# Usage: scripts/configure.sh DIR [address|thread]
#   plain:     optimised, no debug info, benchmarks on
#   sanitizer: light debug info for readable reports, benchmarks off
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: configure.sh DIR [address|thread]}
san=${2:-}
flags="-O2"
bench=ON
if [ -n "$san" ]; then
  flags="-O1 -g1"
  bench=OFF
fi
gen=()
# The generator of an existing folder stays (cmake refuses to change it); a new one is Ninja.
[ -f "$dir/CMakeCache.txt" ] || gen=(-G Ninja)
cmake -S "$ROOT" -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DQUORVEX_SANITIZE="$san" -DQUORVEX_BENCH="$bench" >/dev/null
