#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and the address and undefined-behaviour
# sanitizers, then runs each for a bounded time (as many side by side as there are CPUs) on a
# fresh copy of its seed corpus and prints its executions and coverage. Fails when any target
# finds a crash, a leak, a time-out or runs out of memory; the input that did it is kept under
# the build folder.
#
# Usage: scripts/fuzz.sh [seconds per target] [target...]
#   seconds: default $FUZZ_SECONDS, else 60. Targets: the names of tests/fuzz/*.cpp (all by
#   default). FUZZ_BUILD_DIR (default build/fuzz) and FUZZ_JOBS (default nproc) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${FUZZ_SECONDS:-60}}"
if (($# > 0)); then shift; fi
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: seconds must be a positive whole number, not '$seconds'" >&2
  exit 2
fi
build="${FUZZ_BUILD_DIR:-build/fuzz}"
jobs="${FUZZ_JOBS:-$(nproc)}"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in tests/fuzz/*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi
for name in "${targets[@]}"; do
  if [ ! -f "tests/fuzz/$name.cpp" ]; then
    echo "fuzz.sh: no fuzz target '$name' (tests/fuzz/$name.cpp)" >&2
    exit 2
  fi
done

if ! grep -q 'TZSSH_BUILD_FUZZERS' CMakeLists.txt; then
  echo "fuzz.sh: CMakeLists.txt does not add tests/fuzz (option TZSSH_BUILD_FUZZERS)" >&2
  exit 2
fi

cmake -S . -B "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTZSSH_SANITIZE=address -DTZSSH_BUILD_FUZZERS=ON -DTZSSH_WERROR=ON \
  -DTZSSH_BUILD_TESTS=OFF -DTZSSH_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target tzssh_fuzzers >/dev/null

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

# Each libFuzzer run is one process on one CPU: up to $jobs of them run at once, each for the
# full time.
fuzz_one() {  # name
  local name=$1 work="$build/run/$1"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "tests/fuzz/corpus/$name" ]; then
    cp -R "tests/fuzz/corpus/$name/." "$work/corpus/"
  fi
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$work/artifacts/")
  if [ -f "tests/fuzz/$name.dict" ]; then
    options+=(-dict="tests/fuzz/$name.dict")
  fi
  local status=ok
  "$build/tests/fuzz/tzssh_fuzz_$name" "${options[@]}" "$work/corpus" >"$work/log" 2>&1 || status="FAILED (exit $?)"
  echo "$status" >"$work/status"
}

running=0
for name in "${targets[@]}"; do
  echo "fuzzing $name for ${seconds}s"
  fuzz_one "$name" &
  if ((++running >= jobs)); then
    wait -n || true
    ((running--))
  fi
done
wait || true

failed=()
summary=()
for name in "${targets[@]}"; do
  work="$build/run/$name"
  status=$(cat "$work/status" 2>/dev/null || echo "FAILED (no status)")
  if [ "$status" != ok ]; then
    failed+=("$name")
  fi

  # libFuzzer's last status line ("#N DONE cov: C ft: F corp: ...") and its final statistics.
  last=$(grep -E '^#[0-9]+.*cov: ' "$work/log" | tail -n 1 || true)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  runs=${runs:-$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$last")}
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  corp=$(sed -nE 's/.* corp: ([0-9]+\/[0-9a-zA-Z]+).*/\1/p' <<<"$last")
  summary+=("$(printf '%-16s %-18s execs %-10s cov %-6s ft %-7s corpus %s' \
    "$name" "$status" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}")")
  if [ "$status" != ok ]; then
    echo "---- $name: end of $work/log"
    tail -n 40 "$work/log"
    echo "---- inputs kept in $work/artifacts:"
    ls -1 "$work/artifacts"
  fi
done

echo
echo "fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzz.sh: failing targets: ${failed[*]}" >&2
  exit 1
fi
