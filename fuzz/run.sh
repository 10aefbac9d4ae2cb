#!/usr/bin/env bash
# Builds the line-protocol fuzz target with clang (libFuzzer, AddressSanitizer with leak checks, UBSan) and runs
# it for QUORVEX_FUZZ_SECONDS (60 by default). Exit status non-zero on a crash, a leak or a cap violation.
# Usage: bash fuzz/run.sh (from anywhere; builds in build-fuzz/ at the top of the tree)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out="$root/build-fuzz"  # ignored like every build folder
mkdir -p "$out/corpus"

CXX=${FUZZ_CXX:-clang++}
if ! command -v "$CXX" >/dev/null; then
  echo "fuzz: $CXX not found (Debian: clang, libclang-rt-14-dev)" >&2
  exit 1
fi

srcs=(
  fuzz/fuzz_reassembly.cpp
  src/pack_serial/line_protocol.cpp
  src/pack_ups/decode.cpp
  src/pack_ups/report.cpp
  src/models/global_var.cpp
  src/helpers/log.cpp
  src/helpers/clock.cpp
)
# shellcheck disable=SC2046
"$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "${srcs[@]/#/$root/}" $(pkg-config --cflags --libs re2 fmt) -pthread -o "$out/fuzz_reassembly"

# A few seeds with the line forms the microcontroller sends.
printf '\x07SENSOR#TEMP#27.5\xc2\xb0C\r\nSENSOR#HUMI#61.2%%\r\n' >"$out/corpus/sensors"
printf '\x21UPS#Q1#(229.0 229.0 230.0 012 50.0 2.25 31.0 00001001\r\nUPS#F##230.0 004 24.00 50.0\r\n' >"$out/corpus/ups"
printf '\x03UPS#I##ACME LINE-1000 V1.2\r\nUPS#?#NAK\r\nATM#INFO-ELSE\r\n' >"$out/corpus/other"

ASAN_OPTIONS=detect_leaks=1 "$out/fuzz_reassembly" "$out/corpus" -max_total_time="${QUORVEX_FUZZ_SECONDS:-60}" \
  -rss_limit_mb=512 -max_len=65536 -close_fd_mask=1 -print_final_stats=1 2>&1 | tail -n 25
exit "${PIPESTATUS[0]}"
