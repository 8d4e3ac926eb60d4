#!/usr/bin/env bash
# Builds the benchmark (Release, in build-bench/, without tests and window) and runs it.
# Arguments go to kesto-bench: --quick, --json, --boxes 1,10, --reps 5, --help, ...
set -euo pipefail
cd "$(dirname "$0")/.."
# The build's own output goes to stderr: stdout carries the table (or the JSON) alone.
tools/setup.sh build-bench -DCMAKE_BUILD_TYPE=Release -DKESTO_BUILD_TESTS=OFF -DKESTO_WIDGETS=OFF >&2
exec ./build-bench/kesto-bench "$@"
