#!/usr/bin/env bash
# Builds every fuzz target (fuzz/fuzz_*.cpp) with clang in build-fuzz/ (libFuzzer, AddressSanitizer with leak
# checks, UndefinedBehaviorSanitizer) and runs each, one after the other, for QUORVEX_FUZZ_SECONDS (600 by default)
# on a fresh copy of its seed corpus. Prints per target: runs, exec/s, coverage (cov/ft), peak RSS, new corpus
# entries. Exit status non-zero when any target found a crash, a leak, a time-out or a broken property; the input
# is kept in build-fuzz/artifacts/ and the target's output in build-fuzz/logs/.
# Usage: bash fuzz/run.sh [target...]   (default: every target; names like fuzz_cron)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out="$root/build-fuzz"  # ignored like every build folder
seconds=${QUORVEX_FUZZ_SECONDS:-600}
jobs=${QUORVEX_FUZZ_JOBS:-$(nproc)}

bash scripts/deps.sh fuzz
for tool in clang clang++; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz: $tool not found (Debian: clang, libclang-rt-14-dev; scripts/deps.sh fuzz installs them)" >&2
    exit 1
  fi
done

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
gen=()
[ -f "$out/CMakeCache.txt" ] || gen=(-G Ninja)
cmake -S "$root" -B "$out" "${gen[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_C_FLAGS=-O1 -DQUORVEX_FUZZ=ON -DQUORVEX_BENCH=OFF -DQUORVEX_SANITIZE= >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in "$root"/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi
cmake --build "$out" -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$out/logs" "$out/artifacts"
failed=()
printf '%-22s %7s %11s %8s %15s %9s %5s  %s\n' target seconds runs exec/s cov/ft peak_rss new result
for t in "${targets[@]}"; do
  corpus="$out/corpus/$t"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  if [ -d "$root/fuzz/corpus/$t" ]; then
    cp "$root/fuzz/corpus/$t"/* "$corpus"/ 2>/dev/null || true
  fi
  before=$(find "$corpus" -type f | wc -l)
  log="$out/logs/$t.log"
  start=$(date +%s)
  rc=0
  # stdout is closed (-close_fd_mask=1): what the agent prints goes nowhere; libFuzzer reports on stderr.
  "$out/$t" "$corpus" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=1024 -max_len=16384 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" >"$log" 2>&1 || rc=$?
  took=$(($(date +%s) - start))
  after=$(find "$corpus" -type f | wc -l)
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -n 1; }
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 | awk '{print $2 "/" $4}' || true)
  result=ok
  if [ "$rc" -ne 0 ]; then
    result="FAILED (exit $rc, see $log)"
    failed+=("$t")
  fi
  printf '%-22s %7s %11s %8s %15s %9s %5s  %s\n' "$t" "$took" "$(stat number_of_executed_units)" \
    "$(stat average_exec_per_sec)" "${cov:-?}" "$(stat peak_rss_mb)MB" "$((after - before))" "$result"
  if [ "$rc" -ne 0 ]; then
    grep -E 'ERROR|property broken|runtime error|SUMMARY|Test unit written' "$log" | head -n 8 >&2 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
