#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTZSSH_WERROR=ON >/dev/null
cmake --build build/ci -j "$jobs"
ctest --test-dir build/ci --output-on-failure -j "$jobs"

# ThreadSanitizer over the tests where threads meet one libssh2 session (shell reader, caller,
# disconnect): the channel and session binaries only, to keep the stage short.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DTZSSH_WERROR=ON -DTZSSH_SANITIZE=thread \
  -DTZSSH_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target tzssh_integration_channel tzssh_integration_session
TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
  ctest --test-dir build/tsan --output-on-failure -j 2 -R '^integration\.(channel|session)$'
