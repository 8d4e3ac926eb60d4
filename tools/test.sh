#!/usr/bin/env bash
# Installs, builds and runs every test headless (offscreen Qt platform).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh build
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j2 --timeout 600
