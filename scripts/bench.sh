#!/usr/bin/env bash
# Builds the benchmarks and runs the side-by-side harness; its table goes to docs/performance.md.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench -j "$(nproc)" --target bench_harness bench_sftp bench_forward >/dev/null
exec ./build/bench/bench/bench_harness "$@"
