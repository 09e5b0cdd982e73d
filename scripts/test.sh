#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite: the sanitizer builds
# (AddressSanitizer + UndefinedBehaviorSanitizer over every test, ThreadSanitizer over the
# tests where threads meet), the fuzz targets for a bounded time, and last the plain build with
# warnings as errors and its ctest run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)

TZSSH_JOBS="$jobs" ./scripts/sanitize.sh all
FUZZ_JOBS="$jobs" ./scripts/fuzz.sh "${FUZZ_SECONDS:-60}"

cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTZSSH_WERROR=ON >/dev/null
cmake --build build/ci -j "$jobs"
ctest --test-dir build/ci --output-on-failure -j "$jobs"
