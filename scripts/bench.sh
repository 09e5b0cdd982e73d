#!/usr/bin/env bash
# Builds the benchmarks and runs the side-by-side harness; its table goes to docs/performance.md.
# When the harness wrote its file, bench_delay (SFTP through a delaying relay) appends its section
# to it, with the harness's --mb and --transfer-reps if given and BENCH_DELAY_OPTS after them
# (for example BENCH_DELAY_OPTS="--delay-ms 40").
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench -j "$(nproc)" --target bench_harness bench_sftp bench_forward bench_delay >/dev/null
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
  ./build/bench/bench/bench_delay "${delay_args[@]}" "${extra[@]}" --append "$out"
fi
