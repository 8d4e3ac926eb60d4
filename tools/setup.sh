#!/usr/bin/env bash
# Installs what the build needs (Debian packages) and builds the programs and tests.
# Usage: tools/setup.sh [build-dir] [extra cmake options...]
# KESTO_TARGETS (space-separated) builds only those targets instead of everything.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh build

build_dir="${1:-build}"
shift || true
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
if [ -n "${KESTO_TARGETS:-}" ]; then
  # shellcheck disable=SC2086 # one word per target
  cmake --build "$build_dir" --target $KESTO_TARGETS
else
  cmake --build "$build_dir"
fi
