#!/usr/bin/env bash
# Builds the library and its tests under AddressSanitizer + UndefinedBehaviorSanitizer (leak
# checking on) and runs the whole suite, then under ThreadSanitizer and runs the tests where
# threads meet. Any sanitizer report fails the script, also one from a process whose exit
# status would not show it: every report is written to a file, and any file is a failure.
#
#   scripts/sanitize.sh [asan|tsan|all]      (default all)
#
# Environment: TZSSH_SANITIZE_BUILD_DIR (default build: build/asan, build/tsan), TZSSH_JOBS
# (default nproc), CC/CXX to choose the compiler (gcc or clang).
set -euo pipefail
cd "$(dirname "$0")/.."

stage=${1:-all}
root=${TZSSH_SANITIZE_BUILD_DIR:-build}
jobs=${TZSSH_JOBS:-$(nproc)}

case "$stage" in
  asan|tsan|all) ;;
  *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac

configure() {  # dir sanitizer
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=Debug -DTZSSH_WERROR=ON -DTZSSH_SANITIZE="$2" \
    -DTZSSH_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$1" -j "$jobs"
}

# Fails when the run left any report file; prints them.
check_reports() {  # report dir, stage name
  shopt -s nullglob
  local reports=("$1"/*)
  shopt -u nullglob
  if ((${#reports[@]})); then
    echo "== $2: ${#reports[@]} sanitizer report(s):" >&2
    for r in "${reports[@]}"; do
      echo "---- $r" >&2
      cat "$r" >&2
    done
    return 1
  fi
  echo "== $2: no sanitizer reports"
}

run_asan() {
  local dir="$root/asan"
  configure "$dir" address
  local reports="$PWD/$dir/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  # Leaks that LeakSanitizer finds inside libssh2 1.10 itself (see docs/decisions.md,
  # Authentication and Reliability); each entry names a libssh2 function on the leak's
  # allocation stack, so a leak of the library's own making still fails.
  cat >"$dir/lsan.supp" <<'EOF'
leak:libssh2_userauth_list
leak:_libssh2_ecdsa_new_private
leak:_libssh2_ecdsa_new_private_frommemory
leak:_libssh2_ecdsa_curve_name_with_octal_new
EOF
  local status=0
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:log_path=$reports/asan" \
  LSAN_OPTIONS="suppressions=$PWD/$dir/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
  TZSSH_CYCLES="${TZSSH_CYCLES:-500}" \
    ctest --test-dir "$dir" -E '^install\.' --output-on-failure -j "$jobs" || status=$?
  check_reports "$reports" "ASan+UBSan" || status=1
  return $status
}

run_tsan() {
  local dir="$root/tsan"
  configure "$dir" thread
  local reports="$PWD/$dir/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  local status=0
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
  # The binaries where threads share a logger, a session or a shell reader. The cycle test of
  # the reliability binary has no threads of its own and is left to the ASan stage.
  ctest --test-dir "$dir" -R '^(unit\.(logging|logger_first|session)|integration\.(session|channel|sftp|forwarding))$' \
    --output-on-failure -j "$jobs" || status=$?
  if [[ -x "$dir/tests/tzssh_integration_reliability" ]]; then
    "$dir/tests/tzssh_integration_reliability" --gtest_color=no --gtest_filter='-Cycles.*' >"$dir/reliability.log" 2>&1 ||
      { status=$?; tail -n 200 "$dir/reliability.log" >&2; }
  fi
  check_reports "$reports" "TSan" || status=1
  return $status
}

status=0
if [[ $stage == asan || $stage == all ]]; then run_asan || status=1; fi
if [[ $stage == tsan || $stage == all ]]; then run_tsan || status=1; fi
exit $status
