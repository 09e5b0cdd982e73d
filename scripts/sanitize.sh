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

configure() {  # dir sanitizer [target...]
  local dir=$1 sanitizer=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DTZSSH_WERROR=ON -DTZSSH_SANITIZE="$sanitizer" \
    -DTZSSH_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" ${1:+--target "$@"}
}

# A test binary that a sanitizer stops leaves its servers (sshd, the scripted server,
# ssh-agent) behind, and they keep ctest's output pipe open until the test's time-out. Every
# test of this run keeps its files under the run's own TMPDIR: stop the processes that lost
# their parent and still use that folder.
reap_orphans() {
  local pid
  for pid in $(ps -eo pid=,ppid= | awk '$2 == 1 {print $1}'); do
    if grep -qsF -- "$TMPDIR" "/proc/$pid/cmdline" || ls -l "/proc/$pid/fd" 2>/dev/null | grep -qF -- "$TMPDIR"; then
      kill "$pid" 2>/dev/null || true
    fi
  done
}

# Runs a command with the reaper watching.
with_reaper() {
  (while sleep 5; do reap_orphans; done) &
  local reaper=$! status=0
  "$@" || status=$?
  kill "$reaper" 2>/dev/null || true
  wait "$reaper" 2>/dev/null || true
  reap_orphans
  return $status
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
  # Leaks inside libssh2 1.10 itself (docs/decisions.md, Authentication and Reliability): the
  # method list that each further libssh2_userauth_list drops, and OpenSSL numbers of ecdsa key
  # logins. Each entry names the libssh2 call on the leak's allocation stack; the stacks are
  # unwound in full (fast_unwind_on_malloc=0: libssh2 has no frame pointers), so a leak of the
  # library's own making, or a libssh2 handle it never frees, still fails.
  printf '%s\n' 'leak:libssh2_userauth_list' 'leak:libssh2_userauth_publickey_fromfile_ex' \
    'leak:libssh2_userauth_publickey_frommemory' >"$dir/lsan.supp"
  local status=0
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:fast_unwind_on_malloc=0:detect_stack_use_after_return=1:log_path=$reports/asan" \
  LSAN_OPTIONS="suppressions=$PWD/$dir/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
  TZSSH_CYCLES="${TZSSH_CYCLES:-500}" \
    with_reaper ctest --test-dir "$dir" -E '^install\.' --output-on-failure -j "$jobs" || status=$?
  check_reports "$reports" "ASan+UBSan" || status=1
  return $status
}

# The binaries where threads share a logger, a session, a shell reader or a forward (the
# tunnels of a configuration's jump hosts too), and the reliability tests (64 sessions on 64
# threads, servers dying under a shell reader). Their cycle test has no threads of its own and
# is left to the ASan stage.
tsan_tests=(unit.logging unit.logger_first unit.session integration.session integration.channel
            integration.sftp integration.forwarding integration.parallel integration.reliability
            integration.config)

run_tsan() {
  local dir="$root/tsan" t targets=() pattern
  for t in "${tsan_tests[@]}"; do targets+=("tzssh_${t/./_}"); done
  pattern="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
  pattern=${pattern//./\\.}
  configure "$dir" thread "${targets[@]}"
  local reports="$PWD/$dir/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  local status=0
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
  GTEST_FILTER='-Cycles.*' with_reaper ctest --test-dir "$dir" -R "$pattern" \
    --output-on-failure -j "$jobs" || status=$?
  check_reports "$reports" "TSan" || status=1
  return $status
}

# The run's own temporary folder (see reap_orphans).
TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/tzssh-sanitize-XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

status=0
if [[ $stage == asan || $stage == all ]]; then run_asan || status=1; fi
if [[ $stage == tsan || $stage == all ]]; then run_tsan || status=1; fi
exit $status
