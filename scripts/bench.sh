#!/usr/bin/env bash
# Builds the benchmarks and runs the side-by-side harness; its table goes to docs/performance.md.
# When the harness wrote its file, bench_delay (transfers through a delaying relay) appends a
# section for each round trip of BENCH_DELAYS (default "20 50", the round trips the targets are
# stated for), with the harness's --mb and --transfer-reps if given and BENCH_DELAY_OPTS after
# them; then bench_commands (100 short commands over one connection) adds its section.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target bench_harness bench_sftp bench_forward bench_delay bench_commands >/dev/null
./build/bench/bench/bench_harness "$@"

out=docs/performance.md
delay_args=()
only=0
while [ $# -ge 2 ]; do
  case "$1" in
    --out) out=$2 ;;
    --only) only=1 ;;
    --mb | --transfer-reps) delay_args+=("$1" "$2") ;;
  esac
  shift 2
done
if [ "$only" = 0 ] && [ "$out" != - ]; then
  # shellcheck disable=SC2206
  extra=(${BENCH_DELAY_OPTS:-})
  for delay in ${BENCH_DELAYS:-20 50}; do
    ./build/bench/bench/bench_delay "${delay_args[@]}" --delay-ms "$delay" "${extra[@]}" --append "$out"
  done
  ./build/bench/bench/bench_commands --append "$out"
fi
